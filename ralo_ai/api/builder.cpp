#include "ralo_ai/api/builder.hpp"

#include "ralo_ai/api/cost.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/json_salvage.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace ralo_ai::api {

using event::AssistantEvent;
using types::ContentBlock;

PartialBuilder::PartialBuilder(const model::Model& model, event::EventSink sink)
    : model_(model), message_(types::AssistantMessage::empty(model.api, model.provider, model.id)),
      sink_(std::move(sink)) {}

PartialBuilder::PartialBuilder(PartialBuilder&& other) noexcept
    : model_(std::move(other.model_)),
      message_(std::move(other.message_)),
      buffers_(std::move(other.buffers_)),
      shown_(std::move(other.shown_)),
      sink_(std::exchange(other.sink_, std::nullopt)),
      multiplier_(other.multiplier_),
      started_(other.started_),
      reply_bytes_(other.reply_bytes_),
      max_reply_bytes_(other.max_reply_bytes_) {}

PartialBuilder& PartialBuilder::operator=(PartialBuilder&& other) noexcept {
    if (this != &other) {
        model_ = std::move(other.model_);
        message_ = std::move(other.message_);
        buffers_ = std::move(other.buffers_);
        shown_ = std::move(other.shown_);
        sink_ = std::exchange(other.sink_, std::nullopt);
        multiplier_ = other.multiplier_;
        started_ = other.started_;
        reply_bytes_ = other.reply_bytes_;
        max_reply_bytes_ = other.max_reply_bytes_;
    }
    return *this;
}

void PartialBuilder::grow(std::size_t bytes) {
    reply_bytes_ += bytes;
    if (reply_bytes_ <= max_reply_bytes_) return;
    constexpr std::size_t kMiB = 1024 * 1024;
    std::string text = max_reply_bytes_ % kMiB == 0
                           ? fmt::format("model reply larger than {} MiB", max_reply_bytes_ / kMiB)
                           : fmt::format("model reply larger than {} bytes", max_reply_bytes_);
    // The call ends here with this text, whatever the adapter makes of the
    // exception that unwinds it (a builder that has ended sends nothing).
    if (sink_) {
        const model::Model model = model_;
        std::move(*this).fail(text, false, model);
    }
    throw ralo_runtime::Error(std::move(text));
}

void PartialBuilder::send(AssistantEvent event) {
    if (sink_) sink_->send(std::move(event));
}

void PartialBuilder::start() {
    if (started_) return;
    started_ = true;
    send(AssistantEvent::Start{message_});
}

std::size_t PartialBuilder::begin_text() {
    start();
    message_.content.emplace_back(ContentBlock::Text{});
    const std::size_t index = message_.content.size() - 1;
    send(AssistantEvent::TextStart{index});
    return index;
}

std::string PartialBuilder::shown_part(std::size_t index, std::string_view delta) {
    last_shown_ = index;
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) { return s.index == index; });
    if (it == shown_.end()) {
        if (!sink_ || sink_->hidden().empty()) return std::string(delta);
        shown_.push_back(Shown{index, ralo_runtime::SecretStream(sink_->hidden())});
        it = shown_.end() - 1;
    }
    return it->stream.feed(delta);
}

void PartialBuilder::add_shown(std::size_t index, const std::string& text) {
    if (index < message_.content.size()) {
        if (auto* t = message_.content[index].get_if<ContentBlock::Text>()) {
            t->text.append(text);
        } else if (auto* k = message_.content[index].get_if<ContentBlock::Thinking>()) {
            k->thinking.append(text);
            send(AssistantEvent::ThinkingDelta{index, text});
            return;
        }
    }
    send(AssistantEvent::TextDelta{index, text});
}

void PartialBuilder::flush_shown(std::size_t index) {
    const auto it = std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) { return s.index == index; });
    if (it == shown_.end()) return;
    const std::string rest = it->stream.finish();
    shown_.erase(it);
    if (!rest.empty()) add_shown(index, rest);
}

void PartialBuilder::flush_all_shown() {
    while (!shown_.empty()) flush_shown(shown_.front().index);
}

void PartialBuilder::append_text(std::size_t index, std::string_view delta) {
    grow(delta.size());
    const std::string shown = shown_part(index, delta);
    // Held back whole, for now: nothing to send.
    if (shown.empty() && !delta.empty()) return;
    if (index < message_.content.size()) {
        if (auto* t = message_.content[index].get_if<ContentBlock::Text>()) t->text.append(shown);
    }
    send(AssistantEvent::TextDelta{index, shown});
}

void PartialBuilder::end_text(std::size_t index) {
    flush_shown(index);
    std::string content;
    if (index < message_.content.size()) {
        if (const auto* t = message_.content[index].get_if<ContentBlock::Text>()) content = t->text;
    }
    send(AssistantEvent::TextEnd{index, std::move(content)});
}

std::size_t PartialBuilder::begin_thinking() {
    start();
    message_.content.emplace_back(ContentBlock::Thinking{});
    const std::size_t index = message_.content.size() - 1;
    send(AssistantEvent::ThinkingStart{index});
    return index;
}

void PartialBuilder::append_thinking(std::size_t index, std::string_view delta) {
    grow(delta.size());
    const std::string shown = shown_part(index, delta);
    if (shown.empty() && !delta.empty()) return;
    if (index < message_.content.size()) {
        if (auto* t = message_.content[index].get_if<ContentBlock::Thinking>()) t->thinking.append(shown);
    }
    send(AssistantEvent::ThinkingDelta{index, shown});
}

void PartialBuilder::end_thinking(std::size_t index) {
    flush_shown(index);
    std::string content;
    if (index < message_.content.size()) {
        if (const auto* t = message_.content[index].get_if<ContentBlock::Thinking>()) content = t->thinking;
    }
    send(AssistantEvent::ThinkingEnd{index, std::move(content)});
}

std::size_t PartialBuilder::begin_tool_call(std::string id, std::string name) {
    start();
    types::ToolCall call;
    // The call's result is stored, sent and paired under its id: a call that
    // came without one (some servers send none), or under the id of another
    // call of this reply, gets an id of its own.
    const bool taken = std::any_of(message_.content.begin(), message_.content.end(), [&](const ContentBlock& b) {
        const auto* other = b.get_if<types::ToolCall>();
        return other != nullptr && other->id == id;
    });
    call.id = id.empty() || taken ? "call_" + ralo_runtime::random_hex(12) : std::move(id);
    call.name = std::move(name);
    call.arguments = types::Json::object();
    message_.content.emplace_back(call);
    const std::size_t index = message_.content.size() - 1;
    buffers_.push_back(ArgBuffer{index, {}, false});
    send(AssistantEvent::ToolCallStart{index, std::move(call)});
    return index;
}

PartialBuilder::ArgBuffer* PartialBuilder::buffer_for(std::size_t index) noexcept {
    // Buffers are added with growing content indexes, so they stay sorted.
    const auto it = std::lower_bound(buffers_.begin(), buffers_.end(), index,
                                     [](const ArgBuffer& b, std::size_t i) { return b.index < i; });
    return it != buffers_.end() && it->index == index ? &*it : nullptr;
}

void PartialBuilder::append_tool_args(std::size_t index, std::string_view delta) {
    grow(delta.size());
    if (auto* b = buffer_for(index)) b->text.append(delta);
    send(AssistantEvent::ToolCallDelta{index, std::string(delta)});
}

void PartialBuilder::end_tool_call(std::size_t index, std::optional<types::Json> arguments) {
    finish_tool_call(index, std::move(arguments), std::nullopt);
}

void PartialBuilder::end_tool_call_from_text(std::size_t index, std::string_view text) {
    finish_tool_call(index, std::nullopt, text);
}

void PartialBuilder::finish_tool_call(std::size_t index, std::optional<types::Json> arguments,
                                      std::optional<std::string_view> text) {
    if (index >= message_.content.size()) return;
    auto* call = message_.content[index].get_if<types::ToolCall>();
    if (call == nullptr) return;
    ArgBuffer* buffer = buffer_for(index);
    // One toolcall_end per tool call, however often an adapter or the
    // closing step asks.
    if (buffer != nullptr) {
        if (buffer->ended) return;
        buffer->ended = true;
    }
    // Arguments deeper than every stored record could read back are not
    // taken, whichever way the provider sent them; the call says so rather
    // than run on empty arguments.
    // Argument text that is not one whole JSON value (cut off, or never
    // JSON) is kept as far as the repair reads it, but the call does not
    // run on a guess: a file half written is worse than a call refused. A
    // value given with streamed text (a relay that repaired the text itself)
    // is judged by that text.
    if (!text && buffer != nullptr && (!arguments || !buffer->text.empty())) text = buffer->text;
    json_salvage::Reading reading;
    std::optional<types::Json> parsed;
    if (text) parsed = json_salvage::parse_salvage(*text, &reading);
    if (arguments) {
        if (json_salvage::nests_too_deeply(*arguments)) reading.too_deep = true;
        call->arguments = reading.too_deep ? types::Json::object() : std::move(*arguments);
    } else {
        call->arguments = parsed && !reading.too_deep ? std::move(*parsed) : types::Json::object();
    }
    if (reading.too_deep) {
        call->arguments_error = json_salvage::too_deep_reason();
    } else if (!reading.whole) {
        call->arguments_error = json_salvage::broken_reason(parsed.has_value());
    }
    send(AssistantEvent::ToolCallEnd{index, *call});
}

void PartialBuilder::set_text_signature(std::size_t index, std::string signature) {
    if (index >= message_.content.size()) return;
    if (auto* t = message_.content[index].get_if<ContentBlock::Text>()) t->text_signature = std::move(signature);
}

void PartialBuilder::set_thinking_signature(std::size_t index, std::string signature) {
    if (index >= message_.content.size()) return;
    if (auto* t = message_.content[index].get_if<ContentBlock::Thinking>()) {
        t->thinking_signature = std::move(signature);
    }
}

void PartialBuilder::set_service_tier(std::string_view tier) {
    if (message_.provider != "openai" && message_.provider != "openai-codex") return;
    if (tier == "flex") {
        multiplier_ = 0.5;
    } else if (tier == "priority" || tier == "fast") {
        multiplier_ = message_.model == "gpt-5.5" ? 2.5 : 2.0;
    } else {
        multiplier_ = 1.0;
    }
}

void PartialBuilder::close_open_blocks() {
    std::vector<std::size_t> open;
    for (const auto& b : buffers_) {
        if (!b.ended && b.index < message_.content.size() && message_.content[b.index].is<types::ToolCall>()) {
            open.push_back(b.index);
        }
    }
    for (std::size_t index : open) end_tool_call(index);
}

void PartialBuilder::price(const model::Model& model) {
    auto& usage = message_.usage;
    finalize_cost(usage, model);
    auto& c = usage.cost;
    c.input *= multiplier_;
    c.output *= multiplier_;
    c.cache_read *= multiplier_;
    c.cache_write *= multiplier_;
    c.total = ((c.input + c.output) + c.cache_read) + c.cache_write;
}

void PartialBuilder::release() {
    sink_.reset();
    buffers_.clear();
    shown_.clear();
}

void PartialBuilder::finish(types::StopReason reason, const model::Model& model) && {
    if (!sink_) return;
    start();
    flush_all_shown();
    close_open_blocks();
    message_.stop_reason = reason;
    price(model);
    if (reason == types::StopReason::Stop) {
        for (const auto& b : message_.content) {
            if (b.is<types::ToolCall>()) {
                message_.stop_reason = types::StopReason::ToolUse;
                break;
            }
        }
    }
    const types::StopReason final_reason = message_.stop_reason;
    send(AssistantEvent::Done{final_reason, std::move(message_)});
    release();
}

void PartialBuilder::fail(std::string text, bool aborted, const model::Model& model) && {
    if (!sink_) return;
    start();
    // What a block held back is shown before the failure's text. A secret
    // the last block's text was spelling may run on into that text: both of
    // its parts are hidden.
    const auto last =
        std::find_if(shown_.begin(), shown_.end(), [&](const Shown& s) { return s.index == last_shown_; });
    if (last != shown_.end()) {
        const std::size_t index = last->index;
        auto junction = last->stream.finish_before(text);
        shown_.erase(last);
        if (!junction.rest.empty()) add_shown(index, junction.rest);
        if (junction.hidden_of_next > 0) {
            text = std::string(ralo_runtime::SecretMask::kRedacted) + text.substr(junction.hidden_of_next);
        }
    }
    flush_all_shown();
    close_open_blocks();
    const types::StopReason reason = aborted ? types::StopReason::Aborted : types::StopReason::Error;
    message_.stop_reason = reason;
    if (model.provider == "openai" && text.find("subscription_sharing_usage_limit_exceeded") != std::string::npos) {
        text += "\nCheck your ChatGPT usage: ";
        text += hosts::CHATGPT_BACKEND;
        text += "/settings/usage";
    }
    message_.error_message = std::move(text);
    price(model);
    send(AssistantEvent::Error{reason, std::move(message_)});
    release();
}

void PartialBuilder::fail_transient(std::string text, const model::Model& model) && {
    if (!sink_) return;
    message_.transient_failure = true;
    std::move(*this).fail(std::move(text), false, model);
}

}  // namespace ralo_ai::api
