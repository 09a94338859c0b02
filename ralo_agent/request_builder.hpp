#pragma once

// The request context of each model call of one run. With the default
// conversion and no transform hook, the provider messages made for earlier
// calls are kept and only the agent messages the run appended since are
// converted, into the same context object when no call holds it any more:
// the cost of a call does not grow with the conversation. The result equals
// converting the whole list: the conversion is message by message, except
// for a failed reply, which depends on what follows it and is converted
// anew when that changes its fate.
//
// A builder may outlive its run (RequestCarry): the next run of the same
// conversation starts from a context rebuilt from the session, and the
// builder goes on with its lineage when that context begins with the very
// messages it converted (the same shared records), so a later prompt's
// requests convert, fit and write only what is new, as the first prompt's do;
// on a branch that shares only a start of them, it goes on from that start.

#include "ralo_agent/config.hpp"

#include "ralo_ai/request_memo.hpp"
#include "ralo_ai/types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ralo_agent::agent_loop {

class RequestBuilder {
public:
    // The request for the context's messages, or for `transformed` (this
    // call only) when the transform hook gave a list.
    std::shared_ptr<const ralo_ai::types::Context> build(const config::AgentContext& context,
                                                         const config::AgentLoopConfig& config,
                                                         const std::vector<message::AgentMessage>* transformed);

    // The run's context was replaced as a whole: nothing converted from the
    // old one is reused.
    void forget() noexcept;

    // A run starts on `context`, or its context was replaced by it: what was
    // converted is kept as far as the context's messages begin with the
    // messages converted so far, each the same record (one comparison of
    // identity per message, no content read). A record changed in place is
    // a new record (see ralo_ai/shared_value.hpp), so a message edited,
    // cut, replaced by a compaction or left on another branch ends the
    // lineage there. When only a start of them is the context's (a branch
    // that leaves the last prompts behind), the requests go on from the
    // conversion of that start in a new lineage whose ledger names the old
    // one as its base, so a memo of the old one keeps the texts of that
    // start; the conversions left behind are read once, to take them off
    // the sums. Nothing is kept of a start that ends with a failed reply
    // (its conversion depends on what follows) or whose messages left
    // behind hold a refused prompt.
    void follow(const config::AgentContext& context);

private:
    // Keeps the conversion of converted_'s first `kept` messages, as
    // follow() says; false, changing nothing, where it may not.
    bool go_on_from(std::size_t kept);

    std::shared_ptr<ralo_ai::types::Context> request_;  // the last call's request
    // The context's messages behind request_->messages, held so that their
    // records stay theirs (an address is not reused while held).
    std::vector<message::AgentMessage> converted_;
    // Those messages end with a failed reply whose conversion depends on
    // what comes next (see message::convert_to_llm).
    bool unanswered_ = false;
    // The requests since the last forget() form one lineage: each one's
    // messages continue the last one's unchanged. `bytes_` is the sum of
    // their request bytes and `images_` the tally of their images (the
    // requests' ledger).
    std::uint64_t lineage_ = 0;
    // The lineage this one went on from, and the request messages of it
    // kept (go_on_from); 0 when it began anew.
    std::uint64_t base_ = 0;
    std::size_t base_count_ = 0;
    std::uint64_t bytes_ = 0;
    ralo_ai::types::ImageTally images_;
};

// What the runs of one conversation hand on to each other: the request
// builder and request memo of the last run that ended, so that the next
// run's requests go on from them, and that run's context messages as it
// ended, which the next run's context may go on from instead of copying
// every message again. One run holds them at a time; a run that finds them
// taken (another run of the same conversation at once) starts its own, and
// whichever ends last leaves its own behind.
class RequestCarry {
public:
    struct Held {
        RequestBuilder builder;
        std::shared_ptr<ralo_ai::stream::RequestMemo> memo;
        std::vector<message::AgentMessage> messages;
    };

    // What the last run left, or a new builder and memo.
    Held take();
    // The context messages the last run left (none when none are left or a
    // run holds them), leaving the builder and memo.
    std::vector<message::AgentMessage> take_messages();
    // Left for the next run: only by a run that ended normally, whose
    // builder is in step with what it built.
    void leave(Held held);
    // Drops what the last run left, chiefly the memo's copy of the whole
    // conversation's request text: a session that is closed keeps it no
    // longer, and a later run starts a builder and memo anew.
    void forget();

private:
    std::mutex mu_;
    std::optional<Held> held_;
};

}  // namespace ralo_agent::agent_loop
