#pragma once

// The HTTP library is loaded on the first request, and loading it (with the
// two dozen libraries it pulls in) takes tens of milliseconds. A caller that
// knows requests will follow, such as a new session, starts that load early
// on a background thread, so the first request does not wait for all of it.

namespace ralo_runtime {

// Starts loading the HTTP library in the background; only the first call
// does anything. A failure is not reported here: the first request meets
// it again and reports it as it always did.
//
// A fork without exec while the load runs leaves the child a half-loaded
// list of libraries. The load is not made to finish first through a fork
// handler: fork runs those handlers under the lock that registering one
// takes, and libraries the load pulls in (GnuTLS, p11-kit) register fork
// handlers from their constructors, so the fork and the load would wait for
// each other. Callers therefore start the load only where the engine's own
// threads start, after which a fork without exec is unsafe anyway.
void preload_http_library() noexcept;

}  // namespace ralo_runtime
