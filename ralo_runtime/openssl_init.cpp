/*
 * Sets up OpenSSL behind a once flag; threads calling meanwhile wait until it finishes.
 */
#include "ralo_runtime/openssl_init.hpp"

#include <openssl/ssl.h>

#include <mutex>

namespace ralo_runtime {

void init_openssl() {
    static std::once_flag once;
    std::call_once(once, [] { (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace ralo_runtime
