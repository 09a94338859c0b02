#pragma once

// Questions about a provider's credential that need no network and never
// fail: the models a stored account may use, and how a token is sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::auth {

// The "availableModelIds" of `provider`'s stored OAuth credential, in stored
// order (possibly empty); none without such a list.
std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider);

// Providers whose key or token always goes as a bearer token.
bool is_bearer_provider(std::string_view provider);

// Whether `token` is `provider`'s OAuth access token (the stored one, or the
// token variable of "cursor" and "anthropic").
bool is_oauth_access_token(std::string_view provider, std::string_view token);

// Whether `token` goes to `provider` as a bearer token.
bool is_bearer_access_token(std::string_view provider, std::string_view token);

// The value of the environment variable `name` when it is set, valid UTF-8
// and not empty.
std::optional<std::string> credential_var(std::string_view name);

}  // namespace ralo_ai::auth
