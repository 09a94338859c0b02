/*
 * Turns the text form of a session source into its variant, and supplies default options, where a
 * failed directory lookup is reported through an error code instead of an exception.
 */
#include "ralo_sdk/options.hpp"

#include <system_error>

namespace ralo_sdk::options {

std::optional<SessionSource> SessionSource::parse(std::string_view text) {
    if (text == "in-memory") return SessionSource{InMemory{}};
    if (text == "create") return SessionSource{Create{}};
    if (text == "continue") return SessionSource{Continue{}};
    // Both prefixes are five characters long, so "open:a/b" gives the path "a/b".
    if (text.starts_with("open:")) return SessionSource{Open{std::filesystem::path(std::string(text.substr(5)))}};
    if (text.starts_with("fork:")) return SessionSource{Fork{std::filesystem::path(std::string(text.substr(5)))}};
    return std::nullopt;
}

SessionOptions SessionOptions::make_default() {
    SessionOptions o;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    o.cwd = ec ? std::filesystem::path(".") : std::move(cwd);
    return o;
}

}  // namespace ralo_sdk::options
