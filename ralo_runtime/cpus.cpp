/*
 * Counts the bits set in the scheduler's affinity mask, else asks the standard library.
 */
#include "ralo_runtime/cpus.hpp"

#include <sched.h>

#include <thread>

namespace ralo_runtime {

unsigned available_parallelism() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached, for example, when the kernel's CPU mask outgrows the fixed-size cpu_set_t.
    return std::thread::hardware_concurrency();
}

}  // namespace ralo_runtime
