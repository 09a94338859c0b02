#pragma once

// The records of a session file: the header line, the ten kinds of entry
// lines that follow it, their compact JSON forms and strict readers, and the
// generators of entry ids, session ids and timestamps.

#include "ralo_agent/message.hpp"
#include "ralo_coding/session/short_text.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_coding::session::entry {

using Json = ralo_runtime::json::Value;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::ThinkingLevel;
using ralo_ai::types::UserContent;
using UsageRecord = ralo_ai::types::Usage;

// The first line of a session file. Keys the record does not define are
// kept in `extra` (first-appearance order) and written after its own keys.
struct SessionHeader {
    std::string type = "session";
    std::uint32_t version = 3;
    std::string id;
    std::string timestamp;
    std::string cwd;
    // The file path (or "session:{id}") of the session this one came from.
    std::optional<std::string> parent_session;
    Json extra = Json::object();

    Json to_json() const;
    std::string to_line() const;  // compact JSON, no line feed
    // Throws json::ReadError; every error carries its position in the line.
    static SessionHeader parse_line(std::string_view line);

    friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

// "id", "parentId" and "timestamp", which every entry carries.
struct EntryBase {
    std::string id;
    std::optional<std::string> parent_id;  // none: a root
    ShortText timestamp;                   // `iso_now` form; read as plain text
    friend bool operator==(const EntryBase&, const EntryBase&) = default;
};

struct MessageEntry {
    AgentMessage message;
    friend bool operator==(const MessageEntry&, const MessageEntry&) = default;
};

struct ModelChangeEntry {
    std::string provider;
    std::string model_id;
    friend bool operator==(const ModelChangeEntry&, const ModelChangeEntry&) = default;
};

struct ThinkingLevelChangeEntry {
    ThinkingLevel thinking_level;
    friend bool operator==(const ThinkingLevelChangeEntry&, const ThinkingLevelChangeEntry&) = default;
};

struct UsageEntry {
    std::string kind;  // "cache_warm" from the engine
    std::string provider;
    std::string model;
    UsageRecord usage;
    std::optional<std::string> note;
    friend bool operator==(const UsageEntry&, const UsageEntry&) = default;
};

struct CompactionEntry {
    std::string summary;
    std::uint64_t tokens_before = 0;
    std::optional<std::string> first_kept_entry_id;
    // Present and empty differs from absent.
    std::optional<std::vector<AgentMessage>> retained_tail;
    std::optional<UsageRecord> usage;
    std::optional<Json> details;
    friend bool operator==(const CompactionEntry&, const CompactionEntry&) = default;
};

struct BranchSummaryEntry {
    std::string from_id;
    std::string summary;
    std::optional<UsageRecord> usage;
    std::optional<Json> details;
    friend bool operator==(const BranchSummaryEntry&, const BranchSummaryEntry&) = default;
};

struct CustomEntry {
    std::string custom_type;
    std::optional<Json> data;
    friend bool operator==(const CustomEntry&, const CustomEntry&) = default;
};

struct CustomMessageEntry {
    std::string custom_type;
    UserContent content;
    bool display = false;
    std::optional<Json> details;
    friend bool operator==(const CustomMessageEntry&, const CustomMessageEntry&) = default;
};

struct LabelEntry {
    std::string target_id;
    std::optional<std::string> label;  // none: the target has no label
    friend bool operator==(const LabelEntry&, const LabelEntry&) = default;
};

struct SessionInfoEntry {
    std::optional<std::string> name;
    friend bool operator==(const SessionInfoEntry&, const SessionInfoEntry&) = default;
};

// An entry kind held apart from the entry: all but a message and a thinking
// level change, which few entries have and most of which are large beside a
// message's, so that a session's many message entries stay small (every
// entry takes the room of its largest kind). Made from the kind itself; its
// copies share it (ralo_ai/shared_value.hpp).
template <class T>
struct Apart : ralo_ai::types::Shared<T> {
    Apart(T value) : ralo_ai::types::Shared<T>(std::move(value)) {}  // NOLINT: stands for the kind
};

template <class T>
const T& kind_value(const T& k) noexcept {
    return k;
}
template <class T>
const T& kind_value(const Apart<T>& k) noexcept {
    return k.get();
}

// One line after the header, tagged by "type".
struct SessionEntry {
    using Message = MessageEntry;
    using ModelChange = ModelChangeEntry;
    using ThinkingLevelChange = ThinkingLevelChangeEntry;
    using Usage = UsageEntry;
    using Compaction = CompactionEntry;
    using BranchSummary = BranchSummaryEntry;
    using Custom = CustomEntry;
    using CustomMessage = CustomMessageEntry;
    using Label = LabelEntry;
    using SessionInfo = SessionInfoEntry;
    // In declaration order, which is the order of `type_names()`.
    using Kind = std::variant<Message, Apart<ModelChange>, ThinkingLevelChange, Apart<Usage>, Apart<Compaction>,
                              Apart<BranchSummary>, Apart<Custom>, Apart<CustomMessage>, Apart<Label>,
                              Apart<SessionInfo>>;

    EntryBase base;
    Kind kind;
    // Keys the record does not define, in line order: an object, or null
    // for none (which nearly every entry has, and which allocates nothing);
    // the two read, write and compare alike.
    Json extra;

    const std::string& id() const noexcept { return base.id; }
    const std::optional<std::string>& parent_id() const noexcept { return base.parent_id; }
    std::string_view timestamp() const noexcept { return base.timestamp; }

    template <class T>
    const T* get_if() const noexcept {
        if constexpr (held_apart<T>) {
            const auto* apart = std::get_if<Apart<T>>(&kind);
            return apart != nullptr ? &apart->get() : nullptr;
        } else {
            return std::get_if<T>(&kind);
        }
    }
    template <class T>
    bool is() const noexcept {
        if constexpr (held_apart<T>) {
            return std::holds_alternative<Apart<T>>(kind);
        } else {
            return std::holds_alternative<T>(kind);
        }
    }
    // Calls `f` with the kind (const).
    template <class F>
    decltype(auto) visit_kind(F&& f) const {
        return std::visit([&](const auto& k) -> decltype(auto) { return f(kind_value(k)); }, kind);
    }

    // "message", "model_change", ..., "session_info".
    std::string_view type() const noexcept;
    static const std::array<std::string_view, 10>& type_names() noexcept;

    // "type", the base keys ("parentId" null for a root), the kind's keys
    // (absent optional ones left out), then the extra keys.
    Json to_json() const;
    std::string to_line() const;  // the same as compact JSON, no line feed
    void append_line(std::string& out) const;

    // Throws json::ReadError. Problems of the line's JSON and of its "type"
    // carry the position in the line; problems of the kind's keys, the base
    // keys or an array's content carry none.
    static SessionEntry parse_line(std::string_view line);

    // Every field; extra keys none alike, null or empty.
    friend bool operator==(const SessionEntry& a, const SessionEntry& b);

private:
    template <class T>
    static constexpr bool held_apart = !std::is_same_v<T, Message> && !std::is_same_v<T, ThinkingLevelChange>;
};

// A JSON array of the entries' objects, in order.
Json to_json(std::span<const SessionEntry> entries);

// 8 lower-case hexadecimal digits of a random 32-bit number.
std::string new_entry_id();
// A random UUID version 4, lower-case and hyphenated.
std::string new_session_id();
// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated).
std::string iso_now();
// An RFC 3339 time with any offset as Unix milliseconds (rounded down);
// none when the text is not one.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace ralo_coding::session::entry
