#pragma once

// What one model call sends to its provider, and the keys the user's models
// file configures per provider.

#include <map>
#include <string>

namespace ralo_ai::auth {

// The text sent to the provider and whether it goes as a bearer token.
struct ResolvedCredential {
    std::string secret;
    bool bearer = false;

    bool operator==(const ResolvedCredential&) const = default;
};

// Provider id to the configured key text; a text starting with "$" names an
// environment variable.
using ConfiguredKeys = std::map<std::string, std::string>;

}  // namespace ralo_ai::auth
