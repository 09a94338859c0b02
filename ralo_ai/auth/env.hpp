#pragma once

// Per-provider environment variables: which variables may hold a provider's
// credential, and provider settings taken from the environment or from the
// env map stored with the provider's key in the credential file.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ralo_ai::auth {

// The variables that may hold `provider`'s credential, in the order they are
// tried; empty for a provider id that has none (ids match exactly).
std::span<const std::string_view> env_var_names(std::string_view provider);

// A provider setting: the environment variable `name` when it is set, valid
// Unicode and not blank (returned untrimmed); else the same name in the env
// map stored with `provider`'s key when that value is not blank; else none.
// Never fails.
std::optional<std::string> provider_env(std::string_view provider, std::string_view name);

// A copy of the env map stored with `provider`'s key; empty when the provider
// has no entry or its entry is not a key with settings.
std::map<std::string, std::string> stored_credential_env(std::string_view provider);

// The value of environment variable `name` when it is set and valid UTF-8
// (it may be empty); none otherwise.
std::optional<std::string> env_var(std::string_view name);

}  // namespace ralo_ai::auth
