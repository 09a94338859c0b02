#pragma once

// Questions about a provider's credential that need no network and never
// fail: the credential a provider has right now, the kind of entry stored,
// the models a stored account may use, and how a token is sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_ai/auth/credential.hpp"

namespace ralo_ai::auth {

enum class StoredAuthKind { ApiKey, AzureEntraId, OAuth };

// The marker stored (or resolved locally) for Google application default
// credentials, and the one stored for Microsoft Entra ID.
inline constexpr std::string_view kGoogleAdcMarker = "google-application-default-credentials";
inline constexpr std::string_view kAzureEntraMarker = "azure-entra-id";

// Providers whose key or token always goes as a bearer token.
bool is_bearer_provider(std::string_view provider);

// The credential `provider` has now, without network or refresh: the stored
// entry, the provider's environment variables, Google application default
// credentials (as the marker text), the configured key ("$NAME" is looked up
// in the environment). None when there is nothing.
std::optional<ResolvedCredential> resolve_credential_local(std::string_view provider,
                                                           const ConfiguredKeys& configured_keys);

// The kind of `provider`'s stored entry; none when nothing is stored.
std::optional<StoredAuthKind> stored_auth_kind(std::string_view provider);

// The "availableModelIds" of `provider`'s stored OAuth credential, in stored
// order (possibly empty); none without such a list.
std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider);

// Whether `token` is `provider`'s OAuth access token (the stored one, or the
// token variable of "cursor" and "anthropic").
bool is_oauth_access_token(std::string_view provider, std::string_view token);

// Whether `token` goes to `provider` as a bearer token.
bool is_bearer_access_token(std::string_view provider, std::string_view token);

// Whether a Google Cloud project and location are set and an application
// default credentials file exists.
bool has_google_application_credentials();

// The value of the environment variable `name` when it is set, valid UTF-8
// and not empty.
std::optional<std::string> credential_var(std::string_view name);

}  // namespace ralo_ai::auth
