#include "ralo_runtime/detail/curl_library.hpp"
#include "ralo_runtime/detail/start_threads.hpp"
#include "ralo_runtime/detail/thread_name.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_preload.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace ralo_runtime::detail {
namespace {

// The soname of the libcurl ABI the headers describe.
constexpr const char* kCurlSoname = "libcurl.so.4";

struct CurlLoader {
    std::mutex mu;
    std::atomic<const CurlLibrary*> ready{nullptr};
    CurlLibrary library{};
};

CurlLoader& curl_loader() {
    // Never destroyed: transfers may still call into libcurl while the
    // process exits.
    static CurlLoader& loader = *new CurlLoader();
    return loader;
}

std::string dl_error_text() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

template <class Fn>
void bind_curl(void* handle, const char* name, Fn& slot) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) throw Error("cannot load libcurl: missing " + std::string(name));
    slot = reinterpret_cast<Fn>(symbol);
}

CurlLibrary load_curl() {
    // RTLD_LOCAL keeps libcurl's symbols out of the global namespace of the
    // host process; the handle is kept for the life of the process.
    void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw Error("cannot load libcurl: " + dl_error_text());
    CurlLibrary lib{};
    bind_curl(handle, "curl_global_init", lib.global_init);
    bind_curl(handle, "curl_easy_init", lib.easy_init);
    bind_curl(handle, "curl_easy_cleanup", lib.easy_cleanup);
    bind_curl(handle, "curl_easy_setopt", lib.easy_setopt);
    bind_curl(handle, "curl_easy_getinfo", lib.easy_getinfo);
    bind_curl(handle, "curl_easy_pause", lib.easy_pause);
    bind_curl(handle, "curl_easy_strerror", lib.easy_strerror);
    bind_curl(handle, "curl_multi_init", lib.multi_init);
    bind_curl(handle, "curl_multi_add_handle", lib.multi_add_handle);
    bind_curl(handle, "curl_multi_remove_handle", lib.multi_remove_handle);
    bind_curl(handle, "curl_multi_perform", lib.multi_perform);
    bind_curl(handle, "curl_multi_poll", lib.multi_poll);
    bind_curl(handle, "curl_multi_wakeup", lib.multi_wakeup);
    bind_curl(handle, "curl_multi_info_read", lib.multi_info_read);
    bind_curl(handle, "curl_slist_append", lib.slist_append);
    bind_curl(handle, "curl_slist_free_all", lib.slist_free_all);
    bind_curl(handle, "curl_url", lib.url);
    bind_curl(handle, "curl_url_cleanup", lib.url_cleanup);
    bind_curl(handle, "curl_url_set", lib.url_set);
    bind_curl(handle, "curl_url_get", lib.url_get);
    bind_curl(handle, "curl_free", lib.free);
    // Found among libcurl's own dependencies when it converts names itself.
    void* lookup = dlsym(handle, "idn2_lookup_ul");
    void* release = dlsym(handle, "idn2_free");
    if (lookup != nullptr && release != nullptr) {
        lib.idn2_lookup_ul = reinterpret_cast<decltype(lib.idn2_lookup_ul)>(lookup);
        lib.idn2_free = reinterpret_cast<decltype(lib.idn2_free)>(release);
    }
    return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
    CurlLoader& loader = curl_loader();
    if (const CurlLibrary* ready = loader.ready.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(loader.mu);
    if (loader.ready.load(std::memory_order_relaxed) == nullptr) {
        loader.library = load_curl();
        loader.ready.store(&loader.library, std::memory_order_release);
    }
    return loader.library;
}

}  // namespace ralo_runtime::detail

namespace ralo_runtime {

void preload_http_library() noexcept {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    try {
        // While the loader maps and relocates it holds the lock that
        // starting a thread takes, so a thread started meanwhile waits for
        // the whole load. The threads start-up needs next (the runtime's
        // workers, the blocking pool's first thread, which opening a session
        // uses) are started before it.
        detail::start_threads();
        std::thread([] {
            detail::name_this_thread(detail::kHttpLoadThreadName);
            try {
                (void)detail::curl_library();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the first request loads the library itself.
    }
}

}  // namespace ralo_runtime
