// Under AddressSanitizer only: starting a command leaves no poisoned shadow
// behind. The child runs on a stack of its own in the engine's memory and
// never returns from its first frame, so whatever it poisons there stays in
// the shadow after the stack is unmapped, and the next mapping at that
// address reports "stack-buffer-underflow" in code that did nothing wrong.

#if defined(__SANITIZE_ADDRESS__)
#define RALO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RALO_TEST_ASAN 1
#endif
#endif

#ifdef RALO_TEST_ASAN

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstddef>
#include <functional>
#include <string>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"

namespace {

using ralo_runtime::block_on;
using ralo_runtime::Command;
using ralo_runtime::Stdio;
using ralo_runtime::Task;

// The size of the child's stack; fresh mappings of it land where the last
// one was unmapped.
constexpr std::size_t kRegion = 64 * 1024;

// The first poisoned byte among `count` fresh anonymous mappings of
// kRegion, or null when all are clean.
const void* first_poisoned_in_fresh_mappings(int count) {
    const void* found = nullptr;
    for (int i = 0; i < count && found == nullptr; ++i) {
        void* p = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return nullptr;
        }
        found = __asan_region_is_poisoned(p, kRegion);
        ::munmap(p, kRegion);
    }
    return found;
}

TEST(ProcessUnderAsan, StartsLeaveNoPoisonedMemory) {
    struct Case {
        const char* name;
        std::function<Command()> command;
        bool starts;
    };
    const Case cases[] = {
        {"program runs", [] { return Command("true"); }, true},
        {"program missing", [] { return Command("ralo-no-such-program-here"); }, false},
        {"working directory missing", [] { return Command("true").current_dir("/nonexistent/dir"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 30; ++round) {
            try {
                auto child = c.command().stdout_to(Stdio::null).spawn();
                EXPECT_TRUE(c.starts);
                EXPECT_TRUE(block_on([](ralo_runtime::Child ch) -> Task<bool> {
                                co_return (co_await ch.wait()).success();
                            }(std::move(child))));
            } catch (const ralo_runtime::Error&) {
                EXPECT_FALSE(c.starts);
            }
            const void* poisoned = first_poisoned_in_fresh_mappings(4);
            EXPECT_EQ(poisoned, nullptr) << "after start " << round;
            if (poisoned != nullptr) break;
        }
    }
}

}  // namespace

#endif
