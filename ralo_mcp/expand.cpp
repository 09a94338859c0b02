#include "ralo_mcp/expand.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <cstdlib>

namespace ralo_mcp::manager {

std::optional<std::string> env_value(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    std::string text(value);
    if (!ralo_runtime::json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::string expand_env(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
        const auto start = text.find("${", i);
        if (start == std::string_view::npos) {
            out.append(text.substr(i));
            return out;
        }
        out.append(text.substr(i, start - i));
        const auto end = text.find('}', start + 2);
        if (end == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        if (auto value = env_value(std::string(text.substr(start + 2, end - start - 2)))) out += *value;
        i = end + 1;
    }
}

}  // namespace ralo_mcp::manager
