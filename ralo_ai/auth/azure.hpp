#pragma once

// Credentials of the provider "azure-openai-responses": an API key, a bearer
// token, or a Microsoft Entra token from the default credential chain.

#include <optional>
#include <string>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/auth/credential.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth::azure {

// None for the Entra marker; an OAuth entry's "access" as a bearer token;
// any other key as an API key.
std::optional<ResolvedCredential> resolve_entry_local(const AuthEntry& entry);

// Stored entry, AZURE_OPENAI_API_KEY, AZURE_OPENAI_AUTH_TOKEN (bearer), the
// configured key ("$NAME" names a variable); no network.
std::optional<ResolvedCredential> resolve_local(const ConfiguredKeys& configured_keys);

// As resolve_local, except that a stored Entra marker gives an Entra token.
ralo_runtime::Task<std::optional<ResolvedCredential>> resolve_async(ConfiguredKeys configured_keys);

// A Microsoft Entra token for Azure AI services from the process-wide
// default credential chain, created on first success.
ralo_runtime::Task<std::string> access_token();

}  // namespace ralo_ai::auth::azure
