/*
 * Builds loop configurations around one shared default conversion object, so a run can recognise
 * it.
 */
#include "ralo_agent/config.hpp"

namespace ralo_agent::config {

const ConvertToLlmFn& default_convert_to_llm() {
    // The cast selects the one-argument overload; the bare name would be ambiguous.
    static const ConvertToLlmFn conversion =
        static_cast<std::vector<Message> (*)(std::span<const AgentMessage>)>(message::convert_to_llm);
    return conversion;
}

AgentLoopConfig AgentLoopConfig::with_stream(Model model, StreamFn stream_fn) {
    AgentLoopConfig config;
    config.model = std::move(model);
    config.stream_fn = std::move(stream_fn);
    return config;
}

}  // namespace ralo_agent::config
