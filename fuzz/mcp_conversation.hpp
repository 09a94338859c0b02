#pragma once

// The exchange both MCP reply targets run against their server: the
// handshake, a paged listing and a request, each allowed to fail with an
// Error, then the close.

#include "ralo_mcp/client.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/task.hpp"

namespace mcp_conversation {

template <class Step>
ralo_runtime::Task<void> step(Step run) {
    try {
        co_await run();
    } catch (const ralo_runtime::Error&) {
    }
}

inline ralo_runtime::Task<void> converse(ralo_mcp::client::Session* session) {
    using ralo_runtime::Task;
    const auto initialize = [session]() -> Task<void> { co_await session->initialize(); };
    co_await step(initialize);
    const auto list = [session]() -> Task<void> { (void)co_await session->list_all("tools/list", "tools"); };
    co_await step(list);
    const auto ping = [session]() -> Task<void> { (void)co_await session->request("ping", nullptr); };
    co_await step(ping);
    co_await session->close();
}

}  // namespace mcp_conversation
