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

std::shared_ptr<std::string> RequestMemo::body_buffer() {
    std::lock_guard lock(body_mu_);
    if (body_ && body_.use_count() == 1) {
        // The transfer that held it let go on another thread: see its last
        // reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
        body_->clear();
    } else {
        body_ = std::make_shared<std::string>();
    }
    return body_;
}

void RequestMemo::append_entries(std::string& out, bool after_item, std::string_view key,
                                 std::span<const types::Message> messages, const EntryWriter& write_entry,
                                 const types::MessageLedger* ledger, std::size_t room_after) {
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
        text_.clear();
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
    text_.resize(kept == 0 ? 0 : ends_.back());

    std::string item;
    for (std::size_t i = kept; i < messages.size(); ++i) {
        item.clear();
        write_entry(item, messages[i]);
        if (!item.empty()) {
            if (!text_.empty()) text_ += ',';
            text_ += item;
        }
        if (keep_copies && messages_.size() == i) messages_.push_back(messages[i]);
        ends_.push_back(text_.size());
    }
    if (text_.empty()) return;
    out.reserve(out.size() + 1 + text_.size() + room_after);
    if (after_item) out += ',';
    out += text_;
}

}  // namespace ralo_ai::stream
