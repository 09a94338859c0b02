#pragma once

// Counts the bytes the heap hands out through the global allocation
// functions: what the program holds now and the most it held since the
// peak was last reset. Include it in exactly one file of a benchmark
// program; it replaces `operator new` and `operator delete` for the whole
// program.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace heap_count {

inline std::atomic<std::size_t> now{0};
inline std::atomic<std::size_t> peak{0};

inline void note_allocation(void* p) {
    const std::size_t bytes = malloc_usable_size(p);
    const std::size_t held = now.fetch_add(bytes) + bytes;
    std::size_t highest = peak.load();
    while (held > highest && !peak.compare_exchange_weak(highest, held)) {
    }
}

// Starts a measurement: the bytes held now, from which the peak counts.
inline std::size_t reset_peak() {
    const std::size_t base = now.load();
    peak.store(base);
    return base;
}

inline double peak_mib_since(std::size_t base) { return static_cast<double>(peak.load() - base) / (1024.0 * 1024.0); }

}  // namespace heap_count

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    heap_count::note_allocation(p);
    return p;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    heap_count::now.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
