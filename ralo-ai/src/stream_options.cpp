/*
 * Turns a tool choice into its OpenAI chat JSON and picks the secret out of a call's options.
 */
#include "ralo_ai/stream_options.hpp"

namespace ralo_ai::stream {

types::Json ToolChoice::openai_chat_value() const {
    switch (kind) {
    case Auto: return types::Json("auto");
    case None: return types::Json("none");
    case Required: return types::Json("required");
    // Only a named function needs an object, so this case leaves the switch to build one.
    case Function: break;
    }
    types::Json out = types::Json::object();
    out["type"] = "function";
    types::Json fn = types::Json::object();
    fn["name"] = function_name;
    out["function"] = std::move(fn);
    return out;
}

std::optional<std::string> call_secret(const StreamOptions& options) {
    if (!options.credential) return std::nullopt;
    return options.credential->secret;
}

}  // namespace ralo_ai::stream
