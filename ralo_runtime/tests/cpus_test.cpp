#include "ralo_runtime/cpus.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

namespace ralo_runtime::cpus_test {
namespace {

// A thread pinned to fewer CPUs than the machine has (as taskset or a
// container's cpuset does) sees only those.
TEST(Cpus, AvailableParallelismFollowsTheAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    }
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(available_parallelism(), allowed.size());

    for (std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
        if (keep > allowed.size()) continue;
        unsigned seen = 0;
        std::thread pinned([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < keep; ++i) CPU_SET(allowed[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = available_parallelism();
        });
        pinned.join();
        EXPECT_EQ(seen, keep);
    }
}

}  // namespace
}  // namespace ralo_runtime::cpus_test
