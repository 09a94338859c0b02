#pragma once

// Tool calls and tool results go to a provider only in pairs. Every API
// refuses a request holding a call without its result or a result without
// its call, and a conversation can hold either: a reply stopped (aborted,
// or failed on a dropped connection) while it streamed a call, whose call
// never ran; a session file written before the run that answered it ended.
// The stream dispatch applies this to every model call, so every adapter
// sends the same pairs, whatever the conversation came from.

#include "ralo_ai/types.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ralo_ai::api {

// The context with every call and result that has no partner left out, or
// nothing when every one has. A call has one when a result with its id is
// among the tool results that directly follow its reply (whatever the
// reply's stop reason: a call of a stopped reply that has a result ran); a
// result has one when it is the first such result of such a call. The
// rest of each message (a stopped reply's text and thinking) is kept, and
// the stored conversation is not changed. A message other than a result
// that came while a reply's calls were still being answered (a shell
// command the user ran meanwhile) is sent after those results, so the
// calls keep theirs.
std::optional<types::Context> paired_tool_calls(const types::Context& context);

// What the pairing reads of one message: the reply or the tool result it
// is, or neither (any other message).
struct PairingItem {
    const types::AssistantMessage* reply = nullptr;
    const types::ToolResultMessage* result = nullptr;
};

// What the pairing leaves out: results by message index, calls by
// (message, block), in that order; and, when messages move, the order to
// send them in.
struct PairingPlan {
    std::vector<std::size_t> results;
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    std::vector<std::size_t> order;  // empty: as they stand
    bool empty() const noexcept { return results.empty() && calls.empty() && order.empty(); }
};

// Reads a conversation message by message as the pairing does, so that one
// kept from request to request of a growing conversation reads only the
// messages that are new. It keeps no pointer into the messages.
class PairingPlanner {
public:
    // Without `keep_order` the order is only checked, not kept: finish()
    // then gives no order.
    explicit PairingPlanner(bool keep_order);

    // The next message.
    void add(const PairingItem& item);
    // Whether the plan of the messages so far, were they all, leaves out
    // and moves nothing.
    bool pairs_all() const;
    PairingPlan finish() &&;

private:
    // A call of the reply the tool results after it may answer.
    struct OpenCall {
        std::string id;
        std::size_t block;
        bool answered = false;
    };
    bool awaiting_results() const;
    void push_order(std::size_t i);
    void close_reply();

    bool keep_order_;
    std::size_t count_ = 0;  // messages read
    std::vector<std::size_t> results_;
    std::vector<std::pair<std::size_t, std::size_t>> calls_;
    std::vector<OpenCall> open_;
    std::size_t reply_ = 0;
    bool after_reply_ = false;  // only tool results (and moved messages) since the last reply
    std::vector<std::size_t> moved_;
    std::vector<std::size_t> order_;  // with keep_order
    std::size_t seen_ = 0;            // indexes placed in the order
    std::size_t last_ = 0;            // the largest of them
    bool sorted_ = true;              // placed in increasing order
};

// The order `paired_tool_calls` sends messages in, as indexes of `items`,
// each once (the results it leaves out stay where they stand): in it every
// reply's answered calls are directly followed by their results.
std::vector<std::size_t> request_order(std::span<const PairingItem> items);

}  // namespace ralo_ai::api
