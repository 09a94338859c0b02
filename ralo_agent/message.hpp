#pragma once

// The messages of the agent layer: the three conversation messages plus the
// agent's own records (a shell command the user ran, a custom message, the
// summaries of an abandoned branch and of compacted history), with the one
// JSON form that session files, events and the live-context file share, and
// their conversion into the messages a model is sent.

#include "ralo_ai/types.hpp"

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/scan.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_agent::message {

using Json = ralo_runtime::json::Value;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::Message;
using ralo_ai::types::ToolResultMessage;
using ralo_ai::types::UserContent;
using ralo_ai::types::UserMessage;

// A shell command the user ran directly, outside the model's tool calls.
struct BashExecutionMessage {
    std::string command;
    std::string output;  // possibly shortened, see `truncated`
    std::optional<std::int32_t> exit_code;
    bool cancelled = false;
    bool truncated = false;
    std::optional<std::string> full_output_path;
    bool exclude_from_context = false;  // kept in the session, never sent to the model
    std::int64_t timestamp = 0;

    Json to_json() const;
    friend bool operator==(const BashExecutionMessage&, const BashExecutionMessage&) = default;
};

// A message of a kind named by its producer; the model sees its content
// like a user message.
struct CustomMessage {
    std::string custom_type;
    UserContent content;
    bool display = false;
    std::optional<Json> details;
    std::int64_t timestamp = 0;

    Json to_json() const;
    // details compare as JSON values (member order ignored, 1 != 1.0).
    friend bool operator==(const CustomMessage& a, const CustomMessage& b);
};

// The summary of an abandoned conversation branch.
struct BranchSummaryMessage {
    std::string summary;
    std::string from_id;
    std::int64_t timestamp = 0;

    Json to_json() const;
    friend bool operator==(const BranchSummaryMessage&, const BranchSummaryMessage&) = default;
};

// The summary that stands for the history a compaction removed.
struct CompactionSummaryMessage {
    std::string summary;
    std::uint64_t tokens_before = 0;
    std::int64_t timestamp = 0;

    Json to_json() const;
    friend bool operator==(const CompactionSummaryMessage&, const CompactionSummaryMessage&) = default;
};

// One message of the agent layer, tagged by "role" in JSON. A plain value:
// copies share nothing; equality compares the variant and every field, the
// timestamp included.
class AgentMessage {
public:
    using User = UserMessage;
    using Assistant = AssistantMessage;
    using ToolResult = ToolResultMessage;
    using BashExecution = BashExecutionMessage;
    using Custom = CustomMessage;
    using BranchSummary = BranchSummaryMessage;
    using CompactionSummary = CompactionSummaryMessage;

    AgentMessage(User m) : v_(std::in_place_index<0>, std::move(m)) {}               // NOLINT: a message is its record
    AgentMessage(Assistant m) : v_(std::in_place_index<1>, std::move(m)) {}          // NOLINT
    AgentMessage(ToolResult m) : v_(std::in_place_index<2>, std::move(m)) {}         // NOLINT
    AgentMessage(BashExecution m) : v_(std::in_place_index<3>, std::move(m)) {}      // NOLINT
    AgentMessage(Custom m) : v_(std::in_place_index<4>, std::move(m)) {}             // NOLINT
    AgentMessage(BranchSummary m) : v_(std::in_place_index<5>, std::move(m)) {}      // NOLINT
    AgentMessage(CompactionSummary m) : v_(std::in_place_index<6>, std::move(m)) {}  // NOLINT

    // A user message with plain-text content.
    static AgentMessage user(std::string text, std::int64_t timestamp) {
        return User{UserContent(std::move(text)), timestamp};
    }

    // Calls `f` with the message as its record (const).
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& s) -> decltype(auto) { return f(s.get()); }, v_);
    }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<ralo_ai::types::Shared<T>>(v_);
    }
    template <class T>
    const T* get_if() const noexcept {
        const auto* s = std::get_if<ralo_ai::types::Shared<T>>(&v_);
        return s != nullptr ? &s->get() : nullptr;
    }
    // This copy's own record, to change before the message is handed on:
    // copies share it until then (see ralo_ai/shared_value.hpp).
    template <class T>
    T* edit_if() {
        auto* s = std::get_if<ralo_ai::types::Shared<T>>(&v_);
        return s != nullptr ? &s->mutate() : nullptr;
    }
    // The shared record itself, for a provider message that holds the same.
    template <class T>
    const ralo_ai::types::Shared<T>* shared_if() const noexcept {
        return std::get_if<ralo_ai::types::Shared<T>>(&v_);
    }

    // The record's count made by `make` (called with the record), kept
    // beside the record for every copy (see Shared::derived_count).
    template <class Make>
    std::uint64_t derived_count(Make&& make) const {
        return std::visit([&](const auto& s) { return s.derived_count(make); }, v_);
    }

    // Whether the two are copies of one record (the same kind, not changed
    // since): what one holds, the other holds; nothing is compared.
    bool same_record(const AgentMessage& other) const noexcept {
        return v_.index() == other.v_.index() &&
               std::visit([&](const auto& s) { return s.shares_with(std::get<std::decay_t<decltype(s)>>(other.v_)); },
                          v_);
    }

    // "user", "assistant", "toolResult", "bashExecution", "custom",
    // "branchSummary" or "compactionSummary".
    std::string_view role() const noexcept;
    static const std::array<std::string_view, 7>& roles() noexcept;

    std::int64_t timestamp() const noexcept;

    // "role" first, then the record's keys in their fixed order ("timestamp"
    // last); absent optional keys and a false "excludeFromContext" left out.
    Json to_json() const;

    friend bool operator==(const AgentMessage&, const AgentMessage&) = default;

private:
    template <class T>
    using S = ralo_ai::types::Shared<T>;
    std::variant<S<User>, S<Assistant>, S<ToolResult>, S<BashExecution>, S<Custom>, S<BranchSummary>,
                 S<CompactionSummary>>
        v_;
};

// The JSON array of the messages' objects, in list order.
Json to_json(std::span<const AgentMessage> messages);

// The deepest a message's JSON may nest (its own object being the first
// level) for every record that stores it whole to read back under the JSON
// reader's limit: a session entry holds a message at most two levels down
// (among a compaction's kept messages).
inline constexpr int kMaxStoredMessageDepth = ralo_runtime::json::kMaxDepth - 2;

// What stands in a stored value for a part nested deeper than its record
// can hold.
inline constexpr std::string_view kTooDeepStandIn = "[nested too deeply]";

// Replaces each part of `value` nested more than `levels` deep by
// kTooDeepStandIn; how many were replaced.
std::size_t cut_too_deep(Json& value, int levels);

// Appends the message's compact JSON text (no white space) to `out`.
void append_compact(std::string& out, const AgentMessage& message);
std::string to_compact(const AgentMessage& message);

// Reads a message from JSON text; errors are json::ReadError, with
// " at line {} column {}" in what().
AgentMessage from_json_text(std::string_view text);
// Reads a message from an in-memory value (errors carry no position).
AgentMessage from_json(const Json& value);

// An optional list of messages: absent or null gives nothing, an array its
// messages in order (the first bad element fails the whole list), anything
// else "invalid type: ..., expected a sequence".
std::optional<std::vector<AgentMessage>> read_optional_list(const std::optional<ralo_runtime::json::Node>& value);

// The messages a model is sent for `messages`, in order: user, assistant and
// tool-result messages as they are; a shell command as a user message
// telling the command, its output and a non-zero exit code (none when it is
// excluded from the context); a custom message as a user message with its
// content; the two summaries as user messages with a fixed lead-in. User
// messages whose text is blank are left out unless they hold an image.
// A failed reply (stop reason error) is sent only when a user message, or
// a result of one of its own calls (its tool ran), follows it before any
// other reply: one that a later reply follows was replaced by a retry, and
// one that nothing but the agent's own records follows would end the
// request as a reply for the model to continue (a retry is about to replace
// it). Session files, events and the caller's list keep it.
std::vector<Message> convert_to_llm(std::span<const AgentMessage> messages);
// The same for a part of a conversation; `after`, the messages that follow
// it, is read only to tell whether a failed reply near its end is sent.
std::vector<Message> convert_to_llm(std::span<const AgentMessage> messages, std::span<const AgentMessage> after);

// How the engine's own refusal of a prompt begins: a prompt that does not
// fit the model's window even alone is never sent, and its run ends with a
// failed reply in these words.
inline constexpr std::string_view kPromptRefusedLead = "The prompt is larger than the model's context window";

// The failed replies of `messages` that the conversion leaves out, by
// index (`after` as above): anything else that reads a conversation for a
// request skips the same replies. A prompt the engine refused (its failed
// reply begins with kPromptRefusedLead) is left out with that reply: it
// never weighs on a later request. Empty when `messages` holds no failed
// reply.
std::vector<bool> failed_replies_left_out(std::span<const AgentMessage> messages,
                                          std::span<const AgentMessage> after = {});

// Whether `message` is the failed reply that refused a prompt: the only
// message that changes how an earlier one converts (the prompt is left out
// with it).
bool refuses_prompt(const AgentMessage& message);

// Whether the last user or assistant message of `messages` is a failed
// reply: its conversion depends on what is added after it.
bool unanswered_failed_reply(std::span<const AgentMessage> messages);

}  // namespace ralo_agent::message

namespace ralo_runtime::json {

// The reader of one message: the object is scanned for "role" first, then
// the body is read as the role's record.
template <>
struct Decode<ralo_agent::message::AgentMessage> {
    static ralo_agent::message::AgentMessage read(const Node& n);
};

}  // namespace ralo_runtime::json
