#pragma once

namespace ralo_runtime {

// Initialises OpenSSL once per process, without its clean-up at exit: engine
// threads may still hash, sign or read random bytes while the process exits,
// and OpenSSL freeing its global state under them would crash. Called before
// the engine's first use of OpenSSL (thread pools, random bytes, TLS set-up);
// when the host initialised OpenSSL earlier, its settings stand.
void init_openssl();

}  // namespace ralo_runtime
