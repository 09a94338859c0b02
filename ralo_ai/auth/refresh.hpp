#pragma once

// Refresh of expired stored OAuth credentials: one refresh at a time in the
// process (a FIFO asynchronous lock), a second look at the file once the
// lock is held, the provider's flow under an overall deadline, and the new
// credential written under the credential-file lock.

#include <string>
#include <string_view>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth {

// The nine providers whose stored OAuth credentials are refreshed.
bool is_refreshed_provider(std::string_view provider);

// The provider's flow with its default settings, under the overall
// deadline; the new credential or an error.
ralo_runtime::Task<OAuthCredential> run_refresh_flow(std::string provider, OAuthCredential credential);

// Refreshes `candidate` (the expired credential found for `provider`) unless
// the file holds something newer by the time the lock is held, stores the
// result and returns the access token (or the key found instead).
ralo_runtime::Task<std::string> refresh_stored(std::string provider, OAuthCredential candidate);

}  // namespace ralo_ai::auth
