#include "ralo_ai/request_memo.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <bit>
#include <cstdint>

namespace ralo_ai::stream {
namespace {

using types::ContentBlock;
using types::Json;

// Type, order and bits: 1 and 1.0, 0.0 and -0.0, or {"a","b"} and {"b","a"}
// are written differently, so none of them is the same here.
bool same_json(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        auto j = b.items().begin();
        for (const auto& [key, value] : a.items()) {
            if (key != j.key() || !same_json(value, j.value())) return false;
            ++j;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_json(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) {
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    }
    return a == b;
}

bool same_blocks(const std::vector<ContentBlock>& a, const std::vector<ContentBlock>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto* x = a[i].get_if<ContentBlock::ToolCall>();
        const auto* y = b[i].get_if<ContentBlock::ToolCall>();
        if (x && y && !same_json(x->arguments, y->arguments)) return false;
    }
    return true;
}

// The room a new buffer gets for a body of `bytes`: the body and an eighth
// more, so that the next requests' new messages are written in place. A
// string that grows by appending doubles its room, which for a conversation
// of big tool results would hold up to a second copy of its whole text
// between requests; an eighth keeps that to a part of it, and a buffer of
// the room is made only after the body has grown by that much.
std::size_t room_for(std::size_t bytes) { return bytes + bytes / 8 + 4096; }

}  // namespace

bool same_message(const types::Message& a, const types::Message& b) {
    if (!(a == b)) return false;
    if (const auto* x = a.get_if<types::AssistantMessage>()) {
        return same_blocks(x->content, b.get_if<types::AssistantMessage>()->content);
    }
    if (const auto* x = a.get_if<types::ToolResultMessage>()) {
        const auto* y = b.get_if<types::ToolResultMessage>();
        if (x->details && !same_json(*x->details, *y->details)) return false;
        return same_blocks(x->content, y->content);
    }
    if (const auto* blocks = a.get_if<types::UserMessage>()->content.blocks_if()) {
        return same_blocks(*blocks, *b.get_if<types::UserMessage>()->content.blocks_if());
    }
    return true;
}

std::shared_ptr<const std::string> RequestMemo::compose(std::string_view head, bool after_item, std::string_view key,
                                                       std::span<const types::Message> messages,
                                                       const EntryWriter& write_entry,
                                                       const types::MessageLedger* ledger, std::string_view tail,
                                                       bool tail_item) {
#ifdef NDEBUG
    constexpr bool kCheck = false;
#else
    constexpr bool kCheck = true;
#endif
    std::lock_guard lock(mu_);
    if (ledger && ledger->count != messages.size()) ledger = nullptr;
    if (key_ != key) {
        key_ = std::string(key);
        lineage_ = 0;
        messages_.clear();
        ends_.clear();
    }
    std::size_t kept = 0;
    if (ledger && lineage_ != 0 && ledger->lineage == lineage_ && ends_.size() <= messages.size()) {
        // The same lineage: every earlier message is still the one its text
        // was made from.
        kept = ends_.size();
        if constexpr (kCheck) {
            assert(messages_.size() == kept);
            for (std::size_t i = 0; i < kept; ++i) assert(same_message(messages[i], messages_[i]));
        }
    } else if (ledger && lineage_ != 0 && ledger->base == lineage_ && ledger->base_count <= messages.size()) {
        // A lineage that went on from the start of the texts' own: the
        // texts of that start are still the messages'.
        kept = std::min(ledger->base_count, ends_.size());
        if constexpr (kCheck) {
            assert(messages_.size() == ends_.size());
            for (std::size_t i = 0; i < kept; ++i) assert(same_message(messages[i], messages_[i]));
        }
    } else {
        // Copies are kept in step with the texts, or not at all.
        const std::size_t limit = std::min(messages.size(), messages_.size());
        while (kept < limit && same_message(messages[kept], messages_[kept])) ++kept;
    }
    lineage_ = ledger ? ledger->lineage : 0;
    const bool keep_copies = !ledger || kCheck;
    if (keep_copies && messages_.size() != std::min(kept, messages_.size())) {
        messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(kept), messages_.end());
    }
    if (!keep_copies || messages_.size() != kept) {
        // Not kept (a lineage is followed), or out of step: no text is
        // reused from them later.
        messages_.clear();
    }
    ends_.resize(kept);
    const std::size_t kept_bytes = kept == 0 ? 0 : ends_.back();
    assert(kept == 0 || body_ != nullptr);

    // The texts of the new messages, each after a comma when an item comes
    // before it.
    std::string fresh;
    std::string item;
    try {
        for (std::size_t i = kept; i < messages.size(); ++i) {
            item.clear();
            write_entry(item, messages[i]);
            if (!item.empty()) {
                if (kept_bytes + fresh.size() != 0) fresh += ',';
                fresh += item;
            }
            if (keep_copies && messages_.size() == i) messages_.push_back(messages[i]);
            ends_.push_back(kept_bytes + fresh.size());
        }
    } catch (...) {
        // The texts recorded would point past the body kept: none is reused.
        key_.clear();
        lineage_ = 0;
        messages_.clear();
        ends_.clear();
        throw;
    }
    const std::size_t item_bytes = kept_bytes + fresh.size();
    const bool comma = after_item && item_bytes != 0;
    const std::size_t items_at = head.size() + (comma ? 1 : 0);
    // The tail's own item after the messages' (or the head's).
    const std::string_view tail_comma = tail_item && !tail.empty() && (after_item || item_bytes != 0) ? "," : "";

    bool in_place = body_ != nullptr && body_.use_count() == 1;
    if (in_place) {
        // The transfer that held it let go on another thread: see its last
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
        const std::string& last = *body_;
        in_place = last.size() >= head.size() && last.compare(0, head.size(), head) == 0 &&
                   (kept_bytes == 0 || (items_at_ == items_at && last.size() >= items_at + kept_bytes)) &&
                   items_at + item_bytes + tail_comma.size() + tail.size() <= last.capacity();
    }
    // The body as a new buffer would have it.
    const auto written_anew = [&](std::string& body) {
        body.reserve(room_for(items_at + item_bytes + tail_comma.size() + tail.size()));
        body.append(head);
        if (comma) body += ',';
        if (kept_bytes != 0) body.append(*body_, items_at_, kept_bytes);
        body += fresh;
        body += tail_comma;
        body += tail;
    };
    if (in_place) {
        std::string expected;
        if constexpr (kCheck) written_anew(expected);
        std::string& body = *body_;
        if (kept_bytes == 0) {
            body.resize(head.size());
            if (comma) body += ',';
        } else {
            body.resize(items_at + kept_bytes);
        }
        [[maybe_unused]] const std::size_t room = body.capacity();
        body += fresh;
        body += tail_comma;
        body += tail;
        assert(body.capacity() == room);
        assert(!kCheck || body == expected);
    } else {
        auto body = std::make_shared<std::string>();
        written_anew(*body);
        body_ = std::move(body);
    }
    items_at_ = items_at;
    return body_;
}

}  // namespace ralo_ai::stream
