#pragma once

// The reason an mcp tool action failed, as the suites compare it: the
// failure's message, below the outer layer that names the server the action
// was about ("MCP server `x`"), when there is one.

#include <string>

#include "ralo_runtime/error.hpp"

namespace ralo_mcp::test_reason {

inline std::string reason_of(const ralo_runtime::Error& e) {
    const std::string& m = e.message();
    const std::string head = "MCP server `";
    const bool naming_layer = e.cause() != nullptr && m.size() > head.size() + 1 && m.rfind(head, 0) == 0 &&
                              m.back() == '`' && m.find('`', head.size()) == m.size() - 1;
    return naming_layer ? e.cause()->message() : m;
}

}  // namespace ralo_mcp::test_reason
