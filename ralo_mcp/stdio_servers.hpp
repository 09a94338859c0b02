#pragma once

// The MCP servers this process runs as children over standard streams, kept
// on one process-wide list so that the module's exit can end every one of
// them, whoever owns their sessions.

#include "ralo_runtime/process.hpp"

namespace ralo_mcp::client {

// Ends every MCP stdio server the process still runs: SIGTERM to each
// server's process group, a short grace period for them to end, then SIGKILL
// to every group (also the groups of servers that have already ended). Waits
// a bounded time for the servers to end; their handles reap them (or the
// system does, when the process ends). Servers started afterwards are killed
// as they start. For the module's exit hook: callable from any thread,
// without the runtime's threads.
void stop_stdio_servers() noexcept;
// Lets servers start again after stop_stdio_servers, for tests that run on in
// the same process.
void allow_stdio_servers_for_testing() noexcept;

// Keeps a running server on the list while it lives. `child` must outlive
// the registration.
class StdioServerRegistration {
public:
    explicit StdioServerRegistration(ralo_runtime::Child& child);
    StdioServerRegistration(const StdioServerRegistration&) = delete;
    StdioServerRegistration& operator=(const StdioServerRegistration&) = delete;
    ~StdioServerRegistration();

private:
    ralo_runtime::Child& child_;
};

}  // namespace ralo_mcp::client
