#pragma once

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace ralo_runtime::testing {

// A generous watchdog: a hung primitive fails the test instead of hanging it.
inline constexpr std::chrono::seconds kWatchdog{60};

// Runs a test coroutine on the shared pool and waits for it.
template <class T>
T run(Task<T> task) {
    auto result = block_on(with_timeout(kWatchdog, std::move(task)));
    if (!result) throw std::runtime_error("test coroutine hung (watchdog)");
    return std::move(*result);
}

inline void run(Task<void> task) {
    if (!block_on(with_timeout(kWatchdog, std::move(task)))) throw std::runtime_error("test coroutine hung (watchdog)");
}

// Threads a sanitizer's runtime adds once the process has started one of
// its own (ThreadSanitizer's background thread).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr std::size_t kSanitizerThreads = 1;
#else
inline constexpr std::size_t kSanitizerThreads = 0;
#endif
#else
inline constexpr std::size_t kSanitizerThreads = 0;
#endif

// The threads the process runs now, the calling one included.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace ralo_runtime::testing
