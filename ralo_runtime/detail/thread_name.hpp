#pragma once

// Names of the engine's threads, so that profilers and `top -H` tell the
// runtime's workers, the blocking pool and the HTTP driver apart. Linux keeps
// at most 15 bytes of a name; a name that cannot be set is left as it was.

#include <pthread.h>

#include <array>
#include <utility>

namespace ralo_runtime::detail {

inline constexpr const char* kWorkerThreadName = "ralo-worker";
inline constexpr const char* kBlockingThreadName = "ralo-blocking";
inline constexpr const char* kHttpThreadName = "ralo-http";
inline constexpr const char* kHttpLoadThreadName = "ralo-http-load";

inline void name_this_thread(const char* name) noexcept { (void)pthread_setname_np(pthread_self(), name); }

// Threads started while this lives take `name`: Linux gives a new thread the
// name of the thread that starts it. For threads whose start the engine does
// not write itself (the runtime's worker pool); the starting thread gets its
// own name back at the end.
class NameStartedThreads {
public:
    explicit NameStartedThreads(const char* name) noexcept {
        saved_ = pthread_getname_np(pthread_self(), previous_.data(), previous_.size()) == 0;
        if (saved_) name_this_thread(name);
    }
    ~NameStartedThreads() {
        if (saved_) name_this_thread(previous_.data());
    }
    NameStartedThreads(const NameStartedThreads&) = delete;
    NameStartedThreads& operator=(const NameStartedThreads&) = delete;

private:
    std::array<char, 16> previous_{};
    bool saved_ = false;
};

}  // namespace ralo_runtime::detail
