#pragma once

// Environment references ("${NAME}") in an MCP server's settings, and how
// what the settings name is shown.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ralo_mcp/entry.hpp"
#include "ralo_runtime/error.hpp"

namespace ralo_mcp::manager {

// The variable's value; none when it is unset or not UTF-8.
std::optional<std::string> env_value(const std::string& name);

// Replaces each "${NAME}" with the variable's value (nothing when it is unset
// or not UTF-8); an unterminated "${" stays as written; inserted values are
// not scanned again.
std::string expand_env(std::string_view text);

// A server's settings as every message about the server shows them: as the
// configuration writes them, never with what a reference expanded to (often
// a key or a token taken from the environment). A message of our own names
// the configured text itself; this puts the written form back into what
// others wrote from the expanded one (the system, the HTTP library, the
// server, which may echo what it was given).
class AsWritten {
public:
    // Shows every text as it is.
    AsWritten() = default;
    // The values the entry's references expand to now, each with its
    // reference; `bearerTokenEnv` counts as a reference to its variable.
    explicit AsWritten(const config::ServerEntry& entry);

    // `text` with each of those values put back as its reference, the
    // longest first where they overlap. A value shorter than
    // `kShortestShown` bytes stays: it is too short to tell from ordinary
    // text.
    std::string text(std::string_view text) const;
    // Each message of the chain so.
    ralo_runtime::Error error(const ralo_runtime::Error& error) const;

    static constexpr std::size_t kShortestShown = 8;

private:
    std::vector<std::pair<std::string, std::string>> values_;  // value, "${NAME}"
};

}  // namespace ralo_mcp::manager
