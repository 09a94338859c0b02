#pragma once

// Environment references ("${NAME}") in an MCP server's settings, and how
// what the settings name is shown.

#include <optional>
#include <string>
#include <string_view>

#include "ralo_mcp/entry.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/secret_mask.hpp"

namespace ralo_mcp::manager {

// The variable's value; none when it is unset or not UTF-8.
std::optional<std::string> env_value(const std::string& name);

// Replaces each "${NAME}" with the variable's value (nothing when it is unset
// or not UTF-8); an unterminated "${" stays as written; inserted values are
// not scanned again.
std::string expand_env(std::string_view text);

// A server's settings as every message about the server shows them: as the
// configuration writes them, never with what a reference expanded to (often
// a key or a token taken from the environment), and never with a credential
// the connection sends (a header value or a bearer token written as it is,
// an OAuth token), which shows as "[redacted]". A message of our own names
// the configured text itself; this puts the written form back into what
// others wrote from the expanded one (the system, the HTTP library, the
// server, which may echo what it was given, as sent or escaped).
class AsWritten {
public:
    // Shows every text as it is.
    AsWritten() = default;
    // The values the entry's references expand to now, each with its
    // reference (`bearerTokenEnv` counts as a reference to its variable),
    // and the credentials the entry writes out: header values and the
    // bearer token without a reference, the password of the URL, the OAuth
    // client secret.
    explicit AsWritten(const config::ServerEntry& entry);

    // Also hides `secret` (a token the connection came to send).
    void hide(std::string_view secret);
    // Also hides what `mask` hides.
    void hide_all(const ralo_runtime::SecretMask& mask);
    const ralo_runtime::SecretMask& mask() const noexcept { return mask_; }

    // `text` with each of those values put back as its reference and each
    // credential hidden, the longest first where they overlap. A value
    // shorter than `kShortestShown` bytes stays: it is too short to tell
    // from ordinary text.
    std::string text(std::string_view text) const;
    // Each message of the chain so.
    ralo_runtime::Error error(const ralo_runtime::Error& error) const;

    static constexpr std::size_t kShortestShown = ralo_runtime::SecretMask::kShortest;

private:
    ralo_runtime::SecretMask mask_;
};

}  // namespace ralo_mcp::manager
