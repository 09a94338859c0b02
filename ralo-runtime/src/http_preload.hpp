#pragma once

// The HTTP library is loaded on the first request, and loading it (with the
// two dozen libraries it pulls in) takes tens of milliseconds. A caller that
// knows requests will follow, such as a new session, starts that load early
// on a background thread, so the first request does not wait for all of it.

namespace ralo_runtime {

// Starts loading the HTTP library in the background; only the first call
// does anything. A failure is not reported here: the first request meets
// it again and reports it as it always did.
void preload_http_library() noexcept;

}  // namespace ralo_runtime
