#pragma once

// The credential of one model call: the stored entry (refreshed when it is
// an expired OAuth token of a refreshed provider, turned into a Google token
// for the application-default marker), the environment, another agent's
// credential imported when exactly one serves the provider, Google
// application default credentials, then the configured key.

#include <optional>
#include <string>

#include "ralo_ai/auth/credential.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth {

ralo_runtime::Task<std::optional<ResolvedCredential>> resolve_credential_async(std::string provider,
                                                                               ConfiguredKeys configured_keys);

// The text of resolve_credential_async, without its bearer flag.
ralo_runtime::Task<std::optional<std::string>> resolve_api_key_async(std::string provider,
                                                                     ConfiguredKeys configured_keys);

// Every provider but Azure goes through this.
ralo_runtime::Task<std::optional<std::string>> resolve_api_key_async_generic(std::string provider,
                                                                             ConfiguredKeys configured_keys);

}  // namespace ralo_ai::auth
