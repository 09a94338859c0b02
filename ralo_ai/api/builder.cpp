#include "ralo_ai/api/builder.hpp"

#include "ralo_ai/api/cost.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/json_salvage.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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
      stream_(std::move(other.stream_)),
      sent_thinking_(std::move(other.sent_thinking_)),
      pending_(std::move(other.pending_)),
      part_(other.part_),
      split_(other.split_),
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
        stream_ = std::move(other.stream_);
        sent_thinking_ = std::move(other.sent_thinking_);
        pending_ = std::move(other.pending_);
        part_ = other.part_;
        split_ = other.split_;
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

const ralo_runtime::SecretMask& PartialBuilder::hidden() const noexcept {
    static const ralo_runtime::SecretMask kNothing;
    return sink_ ? sink_->hidden() : kNothing;
}

void PartialBuilder::start() {
    if (started_) return;
    started_ = true;
    after_text(AssistantEvent::Start{message_});
}

void PartialBuilder::after_text(std::variant<AssistantEvent, EndBlock, EndCall> what) {
    if (pending_.empty() && (!stream_ || stream_->shown() == stream_->fed())) {
        run(what);
        return;
    }
    pending_.push_back(Pending{stream_->fed(), std::move(what)});
    // The text that comes next is shown after it: it starts a piece of its own.
    split_ = true;
}

void PartialBuilder::run(std::variant<AssistantEvent, EndBlock, EndCall>& what) {
    if (auto* event = std::get_if<AssistantEvent>(&what)) {
        send(std::move(*event));
    } else if (const auto* end = std::get_if<EndBlock>(&what)) {
        std::string content;
        if (end->index < message_.content.size()) {
            const auto& block = message_.content[end->index];
            if (const auto* t = block.get_if<ContentBlock::Text>(); t && !end->thinking) content = t->text;
            if (const auto* k = block.get_if<ContentBlock::Thinking>(); k && end->thinking) content = k->thinking;
        }
        if (end->thinking) {
            show_in_signature(end->index);
            send(AssistantEvent::ThinkingEnd{end->index, std::move(content)});
        } else {
            send(AssistantEvent::TextEnd{end->index, std::move(content)});
        }
    } else {
        finish_tool_call_now(std::get<EndCall>(what));
    }
}

void PartialBuilder::run_pending(std::uint64_t shown) {
    std::size_t n = 0;
    // Running one may not add another: each only sends.
    for (; n < pending_.size() && pending_[n].at <= shown; ++n) run(pending_[n].what);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void PartialBuilder::feed(std::size_t index, Part part, std::string_view delta) {
    if (!stream_) stream_.emplace(hidden());
    const std::size_t tag = index * 4 + static_cast<std::size_t>(part);
    if (tag != part_ || split_ || stream_->fed() == 0) {
        stream_->begin_part(tag);
        part_ = tag;
        split_ = false;
    }
    show(stream_->feed_parts(delta));
}

void PartialBuilder::show(ralo_runtime::SecretStream::Pieces pieces) {
    for (const auto& piece : pieces) {
        // What came before this text goes first.
        run_pending(piece.at);
        show_piece(piece);
    }
    run_pending(stream_ ? stream_->shown() : 0);
}

void PartialBuilder::show_piece(const ralo_runtime::SecretStream::Piece& piece) {
    const std::size_t index = piece.part / 4;
    const auto part = static_cast<Part>(piece.part % 4);
    ContentBlock* block = index < message_.content.size() ? &message_.content[index] : nullptr;
    switch (part) {
        case Part::Text:
            if (auto* t = block ? block->get_if<ContentBlock::Text>() : nullptr) t->text.append(piece.text);
            send(AssistantEvent::TextDelta{index, piece.text});
            break;
        case Part::Thinking:
            if (auto* t = block ? block->get_if<ContentBlock::Thinking>() : nullptr) t->thinking.append(piece.text);
            send(AssistantEvent::ThinkingDelta{index, piece.text});
            break;
    }
}

std::size_t PartialBuilder::begin_text() {
    start();
    message_.content.emplace_back(ContentBlock::Text{});
    const std::size_t index = message_.content.size() - 1;
    after_text(AssistantEvent::TextStart{index});
    return index;
}

void PartialBuilder::append_text(std::size_t index, std::string_view delta) {
    grow(delta.size());
    feed(index, Part::Text, delta);
}

void PartialBuilder::end_text(std::size_t index) { after_text(EndBlock{index, false}); }

std::size_t PartialBuilder::begin_thinking() {
    start();
    message_.content.emplace_back(ContentBlock::Thinking{});
    const std::size_t index = message_.content.size() - 1;
    after_text(AssistantEvent::ThinkingStart{index});
    return index;
}

void PartialBuilder::show_in_signature(std::size_t index) {
    const auto sent = std::find_if(sent_thinking_.begin(), sent_thinking_.end(),
                                   [&](const auto& s) { return s.first == index; });
    if (sent == sent_thinking_.end()) return;
    const std::string raw = std::move(sent->second);
    sent_thinking_.erase(sent);
    auto* block = index < message_.content.size() ? message_.content[index].get_if<ContentBlock::Thinking>() : nullptr;
    if (block == nullptr || !block->thinking_signature || block->thinking == raw) return;
    std::optional<types::Json> record;
    try {
        record = ralo_runtime::json::parse(*block->thinking_signature);
    } catch (const std::exception&) {
        // An opaque signature, over the words as the provider sent them:
        // sent back with the words as shown, the service would refuse the
        // request. Without it the block is unsigned thinking, which each
        // adapter leaves out (or sends as its service takes it).
        block->thinking_signature.reset();
        return;
    }
    // A secret the stream hid at the block's edge, cut by the boundary to
    // the next block, is too short a part for the one-shot mask: the
    // record's copy of the text is replaced by the text as shown.
    // (The record was masked as it was set.)
    const std::string masked = hidden().apply(raw);
    bool replaced = false;
    std::vector<types::Json*> pending{&*record};
    while (!pending.empty()) {
        types::Json* v = pending.back();
        pending.pop_back();
        if (v->is_string() && (v->get_ref<const std::string&>() == raw || v->get_ref<const std::string&>() == masked)) {
            *v = block->thinking;
            replaced = true;
        } else if (v->is_structured()) {
            for (auto& item : *v) pending.push_back(&item);
        }
    }
    if (replaced) block->thinking_signature = ralo_runtime::json::to_compact(*record);
}

void PartialBuilder::append_thinking(std::size_t index, std::string_view delta) {
    grow(delta.size());
    if (!hidden().empty()) {
        auto sent = std::find_if(sent_thinking_.begin(), sent_thinking_.end(),
                                 [&](const auto& s) { return s.first == index; });
        if (sent == sent_thinking_.end()) sent = sent_thinking_.insert(sent_thinking_.end(), {index, std::string()});
        sent->second.append(delta);
    }
    feed(index, Part::Thinking, delta);
}

void PartialBuilder::end_thinking(std::size_t index) { after_text(EndBlock{index, true}); }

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
    after_text(AssistantEvent::ToolCallStart{index, std::move(call)});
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
    // After the text before it, which may still be held back.
    after_text(AssistantEvent::ToolCallDelta{index, std::string(delta)});
}

void PartialBuilder::end_tool_call(std::size_t index, std::optional<types::Json> arguments) {
    finish_tool_call(index, std::move(arguments), std::nullopt);
}

void PartialBuilder::end_tool_call_from_text(std::size_t index, std::string_view text) {
    finish_tool_call(index, std::nullopt, text);
}

void PartialBuilder::finish_tool_call(std::size_t index, std::optional<types::Json> arguments,
                                      std::optional<std::string_view> text) {
    if (index >= message_.content.size() || !message_.content[index].is<types::ToolCall>()) return;
    ArgBuffer* buffer = buffer_for(index);
    // One toolcall_end per tool call, however often an adapter or the
    // closing step asks.
    if (buffer != nullptr) {
        if (buffer->ended) return;
        buffer->ended = true;
    }
    after_text(EndCall{index, std::move(arguments), text ? std::optional<std::string>(*text) : std::nullopt});
}

void PartialBuilder::finish_tool_call_now(EndCall& end) {
    auto* call = message_.content[end.index].get_if<types::ToolCall>();
    if (call == nullptr) return;
    ArgBuffer* buffer = buffer_for(end.index);
    std::optional<types::Json> arguments = std::move(end.arguments);
    std::optional<std::string> text = std::move(end.text);
    if (!text && buffer != nullptr && (!arguments || !buffer->text.empty())) text = buffer->text;
    // Arguments deeper than every stored record could read back are not
    // taken, whichever way the provider sent them; the call says so rather
    // than run on empty arguments.
    // Argument text that is not one whole JSON value (cut off, or never
    // JSON) is kept as far as the repair reads it, but the call does not
    // run on a guess: a file half written is worse than a call refused. A
    // value given with streamed text (a relay that repaired the text itself)
    // is judged by that text.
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
    send(AssistantEvent::ToolCallEnd{end.index, *call});
}

void PartialBuilder::set_text_signature(std::size_t index, std::string signature) {
    if (index >= message_.content.size()) return;
    if (auto* t = message_.content[index].get_if<ContentBlock::Text>()) t->text_signature = hidden().apply(signature);
}

void PartialBuilder::set_thinking_signature(std::size_t index, std::string signature) {
    if (index >= message_.content.size()) return;
    if (auto* t = message_.content[index].get_if<ContentBlock::Thinking>()) {
        t->thinking_signature = hidden().apply(signature);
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
    stream_.reset();
    sent_thinking_.clear();
    pending_.clear();
}

void PartialBuilder::finish(types::StopReason reason, const model::Model& model) && {
    if (!sink_) return;
    start();
    if (stream_) show(stream_->finish_parts());
    run_pending(std::numeric_limits<std::uint64_t>::max());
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
    // What the reply's text held back is shown before the failure's text.
    // A secret that text was spelling may run on into the failure's: both
    // of its parts are hidden.
    if (stream_) {
        auto junction = stream_->finish_parts_before(text);
        show(std::move(junction.rest));
        if (junction.hidden_of_next > 0) {
            text = std::string(ralo_runtime::SecretMask::kRedacted) + text.substr(junction.hidden_of_next);
        }
    }
    run_pending(std::numeric_limits<std::uint64_t>::max());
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
