/*
 * Rebuilds a reader error with its text shortened and its position kept; text without both markers
 * passes through unchanged.
 */
#include "ralo_mcp/read_error.hpp"

#include <string_view>

namespace ralo_mcp {

ralo_runtime::json::ReadError without_string_values(const ralo_runtime::json::ReadError& e) {
    std::string text = e.text();
    static constexpr std::string_view kFound = "invalid type: string ";
    const auto at = text.find(kFound);
    if (at != std::string::npos) {
        // Searched from the back, since the quoted value may itself contain this marker and its
        // tail would then stay.
        const auto end = text.rfind(", expected ");
        if (end != std::string::npos && end > at) text.replace(at, end - at, "invalid type: a string");
    }
    return ralo_runtime::json::ReadError(std::move(text), e.position());
}

}  // namespace ralo_mcp
