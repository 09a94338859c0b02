// What an MCP server writes on its standard output, on any bytes: a child
// process writes the input and closes its output, and the client runs the
// handshake, a paged listing and a request against it. Each ends with a
// result or an Error, never a crash or a hang.

#include "mcp_conversation.hpp"

#include "ralo_mcp/client.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>

namespace {

namespace fs = std::filesystem;
using ralo_mcp::client::Session;

const fs::path& reply_file() {
    static const ralo_runtime::TempDir root = ralo_runtime::TempDir::create("ralo-fuzz-mcp-stdio-");
    static const fs::path path = root.path() / "replies";
    return path;
}

// The server: writes the replies, closes its output, then reads its input to
// the end so the client's writes never meet a closed pipe.
std::unique_ptr<Session> start_server() {
    ralo_runtime::Command command("/bin/sh");
    command.arg("-c")
        .arg(R"(cat "$0"; exec >&-; exec cat >/dev/null)")
        .arg(reply_file().string())
        .stdin_to(ralo_runtime::Stdio::pipe)
        .stdout_to(ralo_runtime::Stdio::pipe)
        .stderr_to(ralo_runtime::Stdio::null)
        .process_group()
        .kill_on_drop();
    return std::make_unique<Session>(ralo_mcp::client::stdio_transport(command.spawn()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(reply_file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto session = start_server();
    // The server ends its output, so every read ends; the bound turns a
    // fault that waits anyway into a finding.
    auto conversation = mcp_conversation::converse(session.get());
    const bool done =
        ralo_runtime::block_on(ralo_runtime::with_timeout(std::chrono::seconds(5), std::move(conversation)));
    if (!done) std::abort();
    return 0;
}
