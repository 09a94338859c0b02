#pragma once

// Token estimates of messages and contexts (no tokenizer: UTF-8 bytes / 4,
// rounded up) and the planning of where a compaction cuts the conversation.

#include "ralo_agent/message.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ralo_coding::compaction {

using ralo_agent::message::AgentMessage;

// The cut of one compaction. `to_summarize`, `turn_prefix` and `kept`, in
// that order, are exactly the planned list in the order requests send it
// (a message stored while a reply's calls were being answered comes after
// their results).
struct CompactionPlan {
    std::vector<AgentMessage> to_summarize;
    std::vector<AgentMessage> turn_prefix;  // the split turn's early part
    std::vector<AgentMessage> kept;
    std::uint64_t tokens_before = 0;
    bool split_turn = false;
};

std::uint64_t estimate_message_tokens(const AgentMessage& message);

// Whether a reply's reported usage measures the context it was sent with:
// not a reply that failed or was stopped (a refusal reports nothing, so its
// zero would make the largest context look empty) nor one that reported
// no usage.
bool usage_measures_context(const AgentMessage::Assistant& reply);

// The reported usage (input, output, cache read and write) of the last
// reply whose usage measures its context, its output counted at least at
// the reply's own estimate, plus the estimates of the messages after it; with no such reply, the sum of all estimates. A reply
// older than the latest compaction summary in the list measured the
// context before that compaction and is not used either.
std::uint64_t estimate_context_tokens(std::span<const AgentMessage> messages);
// The same with the estimates of the messages after that reply (or of all
// of them, with none) summed and scaled by `ratio`, the conversation's
// learned ratio of its service's count to the estimate (taken as at least
// 1): what the service will count for them.
std::uint64_t estimate_context_tokens(std::span<const AgentMessage> messages, double ratio);

// estimate_context_tokens of a list read one message at a time, for a list
// that only grows at its end: each message is read once, so counting a long
// conversation after every turn costs only what is new to it (a server that
// reports no usage leaves every message after the first to count). A list
// holding a compaction summary is not one it counts, as the summary's time
// decides which replies count: exact() is then false and the caller counts
// the list whole.
class ContextTally {
public:
    void add(const AgentMessage& message);
    bool exact() const noexcept { return !summary_; }
    // estimate_context_tokens(the messages added, ratio) while exact().
    std::uint64_t tokens(double ratio) const;

private:
    std::uint64_t reported_ = 0;  // the usage of the last reply that measures its context
    std::uint64_t after_ = 0;     // the estimates of the messages after it, but `prompt_`
    // The estimate of the latest user message since the latest reply, held
    // apart: a refusal of that prompt that follows takes it out with itself.
    std::optional<std::uint64_t> prompt_;
    bool summary_ = false;
};

// Keeps the longest tail that fits `keep_recent_tokens` and begins at a
// valid cut point (never a tool result or a compaction summary), judged on
// the order requests send the messages in, so that no cut separates a
// reply's calls from their results.
CompactionPlan plan_compaction(std::span<const AgentMessage> messages, std::uint64_t keep_recent_tokens);

// The kept tail cut until its estimate is at most `limit` tokens: oldest
// first, the texts of tool results, the long text values of tool-call
// arguments (an object stays an object) and the texts of user messages
// keep their beginning and say how many characters were cut. Every message
// stays, so every call keeps its result. A tail that fits is unchanged.
// The message at `spare` is neither cut nor counted.
std::vector<AgentMessage> fit_kept(std::vector<AgentMessage> kept, std::uint64_t limit,
                                   std::optional<std::size_t> spare = std::nullopt);

// The index of the latest user message, which a compaction keeps.
std::optional<std::size_t> latest_prompt(std::span<const AgentMessage> messages);

// A user message cut until its estimate is at most `limit` tokens: its
// texts keep their beginning and a note says how many characters were cut.
// False when it fits already.
bool fit_prompt(AgentMessage& prompt, std::uint64_t limit);

}  // namespace ralo_coding::compaction
