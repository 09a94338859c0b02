/*
 * Builds a loop configuration from a model and a stream function, leaving other fields at their
 * defaults.
 */
#include "ralo_agent/config.hpp"

namespace ralo_agent::config {

AgentLoopConfig AgentLoopConfig::with_stream(Model model, StreamFn stream_fn) {
    AgentLoopConfig config;
    config.model = std::move(model);
    config.stream_fn = std::move(stream_fn);
    return config;
}

}  // namespace ralo_agent::config
