#include "ralo_mcp/stdio_servers.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace ralo_mcp::client {

namespace stdio_servers_detail {

using Clock = std::chrono::steady_clock;

// How long the servers get to end after SIGTERM, and after SIGKILL.
constexpr auto kGrace = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(10);

struct Registry {
    std::mutex mu;
    std::vector<ralo_runtime::Child*> children;
    bool stopped = false;
};

Registry& registry() {
    // Never destroyed: runtime threads may drop sessions while statics are
    // destroyed at exit.
    static Registry* r = new Registry();
    return *r;
}

// Waits until every listed child has ended or `limit` has passed.
void wait_for_ends(Registry& r, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(r.mu);
            const bool all_ended =
                std::all_of(r.children.begin(), r.children.end(), [](ralo_runtime::Child* c) { return c->try_wait().has_value(); });
            if (all_ended) return;
        }
        if (Clock::now() >= deadline) return;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace stdio_servers_detail

using namespace stdio_servers_detail;

StdioServerRegistration::StdioServerRegistration(ralo_runtime::Child& child) : child_(child) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.children.push_back(&child_);
    if (r.stopped) child_.kill();
}

StdioServerRegistration::~StdioServerRegistration() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.children, &child_);
}

void stop_stdio_servers() noexcept {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mu);
        r.stopped = true;
        for (ralo_runtime::Child* child : r.children) {
            // Through its pidfd: what has taken its number since is never
            // reached.
            if (child->try_wait()) continue;
            child->signal(SIGTERM);
        }
    }
    wait_for_ends(r, kGrace);
    {
        std::lock_guard lock(r.mu);
        for (ralo_runtime::Child* child : r.children) child->kill();
    }
    wait_for_ends(r, kGrace);
}

void allow_stdio_servers_for_testing() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.stopped = false;
}

}  // namespace ralo_mcp::client
