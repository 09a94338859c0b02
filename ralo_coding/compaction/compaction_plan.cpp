#include "ralo_coding/compaction/compaction.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/token_guess.hpp"
#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

namespace ralo_coding::compaction {

namespace {

using ralo_ai::types::ContentBlock;
using ralo_ai::types::saturating_add;

using ralo_ai::api::text_token_quarters;

// An image as the service that counts it highest would (image_tokens.hpp):
// a message does not know which service it goes to.
std::uint64_t image_quarters(const ContentBlock::Image& image) {
    return 4 * ralo_ai::api::image_tokens(ralo_ai::api::ImageRule::Largest, ralo_ai::api::image_size(image.data));
}

// Each part of a message is guessed in quarter tokens (token_guess.hpp):
// four bytes a token for plain letters, more for dense text; an image by
// its pixels.
std::uint64_t block_bytes(const ContentBlock& block) {
    return std::visit(
        [](const auto& b) -> std::uint64_t {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, ContentBlock::Text>) {
                return text_token_quarters(b.text);
            } else if constexpr (std::is_same_v<T, ContentBlock::Thinking>) {
                return text_token_quarters(b.thinking);
            } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
                return image_quarters(b);
            } else {
                return text_token_quarters(b.name) + text_token_quarters(ralo_runtime::json::to_compact(b.arguments));
            }
        },
        block.variant());
}

// A tool result counts its texts and an image for anything else.
std::uint64_t result_block_bytes(const ContentBlock& block) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) return text_token_quarters(t->text);
    if (const auto* i = block.get_if<ContentBlock::Image>()) return image_quarters(*i);
    return 4 * ralo_ai::api::kUnreadImageTokens;
}

// The images of a user message's blocks.
std::uint64_t user_image_quarters(const ralo_ai::types::UserContent& content) {
    std::uint64_t n = 0;
    if (const auto* blocks = content.blocks_if()) {
        for (const auto& b : *blocks) {
            if (const auto* i = b.get_if<ContentBlock::Image>()) n = saturating_add(n, image_quarters(*i));
        }
    }
    return n;
}

std::uint64_t message_bytes(const AgentMessage& message) {
    return message.visit(
        [](const auto& m) -> std::uint64_t {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, AgentMessage::User> || std::is_same_v<T, AgentMessage::Custom>) {
                return saturating_add(text_token_quarters(m.content.as_text()), user_image_quarters(m.content));
            } else if constexpr (std::is_same_v<T, AgentMessage::Assistant>) {
                std::uint64_t n = 0;
                for (const auto& b : m.content) n += block_bytes(b);
                return n;
            } else if constexpr (std::is_same_v<T, AgentMessage::ToolResult>) {
                std::uint64_t n = 0;
                for (const auto& b : m.content) n += result_block_bytes(b);
                return n;
            } else if constexpr (std::is_same_v<T, AgentMessage::BashExecution>) {
                return text_token_quarters(m.command) + text_token_quarters(m.output);
            } else {
                return text_token_quarters(m.summary);
            }
        });
}

// The estimate read from the message itself (estimate_message_tokens keeps it).
std::uint64_t whole_message_tokens(const AgentMessage& message) {
    return ralo_ai::api::tokens_of_quarters(message_bytes(message));
}

bool is_valid_cut_point(const AgentMessage& m) {
    return !m.is<AgentMessage::ToolResult>() && !m.is<AgentMessage::CompactionSummary>();
}

bool is_turn_start(const AgentMessage& m) {
    return m.is<AgentMessage::User>() || m.is<AgentMessage::BashExecution>() || m.is<AgentMessage::Custom>();
}

std::vector<AgentMessage> copy_range(std::span<const AgentMessage> all, std::size_t from, std::size_t to) {
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The messages in the order requests send them, or nothing when that is
// the order they stand in: a message stored while a reply's calls were
// being answered (a shell command the user ran meanwhile) follows their
// results.
std::optional<std::vector<AgentMessage>> request_ordered(std::span<const AgentMessage> messages) {
    std::vector<ralo_ai::api::PairingItem> items;
    items.reserve(messages.size());
    for (const auto& m : messages) {
        items.push_back({m.get_if<AgentMessage::Assistant>(), m.get_if<AgentMessage::ToolResult>()});
    }
    const std::vector<std::size_t> order = ralo_ai::api::request_order(items);
    if (std::is_sorted(order.begin(), order.end())) return std::nullopt;
    std::vector<AgentMessage> out;
    out.reserve(order.size());
    for (const std::size_t i : order) out.push_back(messages[i]);
    return out;
}

// Texts longer than this are cut by fit_kept, to this length.
constexpr std::size_t kKeptHead = 1000;

// `text` cut to about kKeptHead bytes at a character boundary, saying so;
// false when it is short enough already.
bool cut_kept_text(std::string& text) {
    if (text.size() <= kKeptHead + 100) return false;
    std::size_t end = kKeptHead;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::size_t removed = 0;
    for (std::size_t i = end; i < text.size(); ++i) removed += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    text.resize(end);
    text += fmt::format("\n[... {} characters cut to fit the context window]", removed);
    return true;
}

// Every long text value inside a tool call's arguments.
bool cut_kept_value(ralo_runtime::json::Value& value) {
    if (value.is_string()) return cut_kept_text(value.get_ref<std::string&>());
    bool cut = false;
    if (value.is_object() || value.is_array()) {
        for (auto& item : value) cut = cut_kept_value(item) || cut;
    }
    return cut;
}

// One message's long texts cut; false when none was.
bool cut_kept_message(AgentMessage& message) {
    bool cut = false;
    if (auto* result = message.edit_if<AgentMessage::ToolResult>()) {
        for (auto& block : result->content) {
            if (auto* t = block.get_if<ContentBlock::Text>()) cut = cut_kept_text(t->text) || cut;
        }
    } else if (auto* reply = message.edit_if<AgentMessage::Assistant>()) {
        for (auto& block : reply->content) {
            if (auto* call = block.get_if<ContentBlock::ToolCall>()) cut = cut_kept_value(call->arguments) || cut;
        }
    } else if (auto* user = message.edit_if<AgentMessage::User>()) {
        if (const std::string* text = user->content.text_if()) {
            std::string copy = *text;
            if (cut_kept_text(copy)) {
                user->content = ralo_ai::types::UserContent(std::move(copy));
                cut = true;
            }
        } else if (const auto* blocks = user->content.blocks_if()) {
            auto copy = *blocks;
            for (auto& block : copy) {
                if (auto* t = block.get_if<ContentBlock::Text>()) cut = cut_kept_text(t->text) || cut;
            }
            if (cut) user->content = ralo_ai::types::UserContent(std::move(copy));
        }
    }
    return cut;
}

}  // namespace

std::vector<AgentMessage> fit_kept(std::vector<AgentMessage> kept, std::uint64_t limit,
                                   std::optional<std::size_t> spare) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i != spare) total = saturating_add(total, estimate_message_tokens(kept[i]));
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (total <= limit) break;
        if (i == spare) continue;
        auto& m = kept[i];
        const std::uint64_t before = estimate_message_tokens(m);
        if (!cut_kept_message(m)) continue;
        total -= before - std::min(before, estimate_message_tokens(m));
    }
    return kept;
}

std::optional<std::size_t> latest_prompt(std::span<const AgentMessage> messages) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].is<AgentMessage::User>()) return i;
    }
    return std::nullopt;
}

bool fit_prompt(AgentMessage& prompt, std::uint64_t limit) {
    auto* user = prompt.edit_if<AgentMessage::User>();
    if (!user || estimate_message_tokens(prompt) <= limit) return false;
    // Its texts keep their beginning, together no more than the limit
    // allows (the note included); the first text cut says how much of the
    // prompt was.
    // Room in quarter tokens, as the estimate counts.
    constexpr std::uint64_t kNoteBytes = 240;
    const std::uint64_t quarters = limit * 4;
    std::uint64_t room = quarters > kNoteBytes ? quarters - kNoteBytes : 0;
    // Its images stay, and take their part of the limit.
    const std::uint64_t images = user_image_quarters(user->content);
    room = room > images ? room - images : 0;
    std::uint64_t removed = 0;
    std::size_t noted = 0;
    std::size_t index = 0;
    const auto cut = [&](std::string& text) {
        ++index;
        const std::uint64_t weight = text_token_quarters(text);
        if (weight <= room) {
            room -= weight;
            return;
        }
        const std::size_t end = ralo_ai::api::prefix_within_quarters(text, room);
        for (std::size_t i = end; i < text.size(); ++i) removed += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        text.resize(end);
        room = 0;
        if (noted == 0) noted = index;
    };
    const auto note = [&] {
        return fmt::format(
            "\n[... the rest of this prompt, {} characters, was cut: the whole of it does not fit the model's "
            "context window]",
            removed);
    };
    if (const std::string* text = user->content.text_if()) {
        std::string copy = *text;
        cut(copy);
        if (noted == 0) return false;
        copy += note();
        user->content = ralo_ai::types::UserContent(std::move(copy));
        return true;
    }
    const auto* blocks = user->content.blocks_if();
    if (!blocks) return false;
    auto copy = *blocks;
    std::vector<std::string*> texts;
    for (auto& block : copy) {
        if (auto* t = block.get_if<ContentBlock::Text>()) {
            cut(t->text);
            texts.push_back(&t->text);
        }
    }
    if (noted == 0) return false;
    *texts[noted - 1] += note();
    user->content = ralo_ai::types::UserContent(std::move(copy));
    return true;
}

// The one per-message estimate: a pure function of the message's content,
// so that it may be kept beside the message; a conversation's learned
// ratio is applied to sums of it, never inside it.
std::uint64_t estimate_message_tokens(const AgentMessage& message) {
    // Every turn's checks estimate the whole branch again when no reply
    // reports usage: each record is read once, and its estimate is kept.
    const std::uint64_t kept = message.derived_count([&](const auto&) { return whole_message_tokens(message); });
    assert(kept == whole_message_tokens(message));
    return kept;
}

bool usage_measures_context(const AgentMessage::Assistant& reply) {
    if (reply.stop_reason == ralo_ai::types::StopReason::Error || reply.stop_reason == ralo_ai::types::StopReason::Aborted)
        return false;
    const auto& u = reply.usage;
    return u.input != 0 || u.output != 0 || u.cache_read != 0 || u.cache_write != 0;
}

std::uint64_t estimate_context_tokens(std::span<const AgentMessage> messages) {
    return estimate_context_tokens(messages, 1.0);
}

std::uint64_t estimate_context_tokens(std::span<const AgentMessage> messages, double ratio) {
    std::int64_t compacted_at = std::numeric_limits<std::int64_t>::min();
    for (const auto& m : messages) {
        if (const auto* s = m.get_if<AgentMessage::CompactionSummary>()) compacted_at = std::max(compacted_at, s->timestamp);
    }
    std::size_t start = 0;
    std::uint64_t total = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (const auto* a = messages[i].get_if<AgentMessage::Assistant>()) {
            if (!usage_measures_context(*a) || a->timestamp < compacted_at) continue;
            // The reply itself is sent with the next request: it counts at
            // least its estimate, whatever output its service reported.
            const auto& u = a->usage;
            const std::uint64_t output = std::max(u.output, estimate_message_tokens(messages[i]));
            total = saturating_add(saturating_add(u.input, output), saturating_add(u.cache_read, u.cache_write));
            start = i + 1;
            break;
        }
    }
    // What no request carries (a prompt the engine refused) weighs nothing.
    const auto left_out = ralo_agent::message::failed_replies_left_out(messages.subspan(start));
    std::uint64_t after = 0;
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!left_out.empty() && left_out[i - start] &&
            (messages[i].is<AgentMessage::User>() ||
             messages[i].get_if<AgentMessage::Assistant>()->error_message.value_or("").starts_with(
                 ralo_agent::message::kPromptRefusedLead)))
            continue;
        after = saturating_add(after, estimate_message_tokens(messages[i]));
    }
    if (ratio > 1.0) {
        const double scaled = std::ceil(static_cast<double>(after) * ratio);
        after = scaled >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    }
    return saturating_add(total, after);
}

void ContextTally::add(const AgentMessage& message) {
    if (message.is<AgentMessage::CompactionSummary>()) summary_ = true;
    if (summary_) return;
    // Folded as estimate_context_tokens reads the list: from the last reply
    // whose usage measures its context on, leaving out a prompt the engine
    // refused with its refusal (the latest user message before the refusal
    // and after the reply before it).
    const auto settle_prompt = [&] {
        if (prompt_) after_ = saturating_add(after_, *prompt_);
        prompt_.reset();
    };
    if (const auto* reply = message.get_if<AgentMessage::Assistant>()) {
        if (usage_measures_context(*reply)) {
            const auto& u = reply->usage;
            const std::uint64_t output = std::max(u.output, estimate_message_tokens(message));
            reported_ = saturating_add(saturating_add(u.input, output), saturating_add(u.cache_read, u.cache_write));
            after_ = 0;
            prompt_.reset();
        } else if (ralo_agent::message::refuses_prompt(message)) {
            prompt_.reset();
        } else {
            settle_prompt();
            after_ = saturating_add(after_, estimate_message_tokens(message));
        }
    } else if (message.is<AgentMessage::User>()) {
        settle_prompt();
        prompt_ = estimate_message_tokens(message);
    } else {
        after_ = saturating_add(after_, estimate_message_tokens(message));
    }
}

std::uint64_t ContextTally::tokens(double ratio) const {
    std::uint64_t after = prompt_ ? saturating_add(after_, *prompt_) : after_;
    if (ratio > 1.0) {
        const double scaled = std::ceil(static_cast<double>(after) * ratio);
        after = scaled >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
    }
    return saturating_add(reported_, after);
}

CompactionPlan plan_compaction(std::span<const AgentMessage> stored, std::uint64_t keep) {
    CompactionPlan plan;
    plan.tokens_before = estimate_context_tokens(stored);
    // Cut points are judged on the order requests send the messages in: in
    // it a reply's answered calls are directly followed by their results,
    // and no result is a cut point, so no cut separates them.
    const auto ordered = request_ordered(stored);
    const std::span<const AgentMessage> messages = ordered ? std::span<const AgentMessage>(*ordered) : stored;
    const std::size_t n = messages.size();

    std::size_t cut = n;
    std::uint64_t sum = 0;
    for (std::size_t i = n; i-- > 0;) {
        sum = saturating_add(sum, estimate_message_tokens(messages[i]));
        if (sum > keep) break;
        if (is_valid_cut_point(messages[i])) cut = i;
    }
    if (cut == n) {
        cut = 0;
        for (std::size_t i = n > 0 ? n - 1 : 0; i >= 1; --i) {
            if (is_valid_cut_point(messages[i])) {
                cut = i;
                break;
            }
        }
    }
    plan.kept = copy_range(messages, cut, n);

    std::optional<std::size_t> turn;
    for (std::size_t t = cut; t-- > 0;) {
        if (is_turn_start(messages[t])) {
            turn = t;
            break;
        }
    }
    // A turn start before the cut means cut > 0, and the fallback keeps cut < n.
    if (turn && is_turn_start(messages[cut])) {
        plan.to_summarize = copy_range(messages, 0, cut);
    } else if (turn) {
        plan.to_summarize = copy_range(messages, 0, *turn);
        plan.turn_prefix = copy_range(messages, *turn, cut);
        plan.split_turn = true;
    } else {
        plan.turn_prefix = copy_range(messages, 0, cut);
        plan.split_turn = cut > 0;
    }
    return plan;
}

}  // namespace ralo_coding::compaction
