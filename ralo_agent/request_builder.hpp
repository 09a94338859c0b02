#pragma once

// The request context of each model call of one run. With the default
// conversion and no transform hook, the provider messages made for earlier
// calls are kept and only the agent messages the run appended since are
// converted, into the same context object when no call holds it any more:
// the cost of a call does not grow with the conversation. The result equals
// converting the whole list: the conversion is message by message, except
// for a failed reply, which depends on what follows it and is converted
// anew when that changes its fate.

#include "ralo_agent/config.hpp"

#include "ralo_ai/types.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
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

private:
    std::shared_ptr<ralo_ai::types::Context> request_;  // the last call's request
    std::size_t converted_ = 0;  // the context's messages behind request_->messages
    // Those messages end with a failed reply whose conversion depends on
    // what comes next (see message::convert_to_llm).
    bool unanswered_ = false;
    // The requests since the last forget() form one lineage: each one's
    // messages continue the last one's unchanged. `bytes_` is the sum of
    // their request bytes (the requests' ledger).
    std::uint64_t lineage_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace ralo_agent::agent_loop
