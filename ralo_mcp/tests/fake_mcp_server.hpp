#pragma once

// A fake MCP server for the tests: a Python script written into a temporary
// directory, run by /usr/bin/python3 over standard input and output. It
// counts its starts in a file beside it, writes a line to standard error,
// pings the client before its first answer, pages its tool list, and offers
// a tool that never answers ("hang", whose calls it marks in a file "hung"
// beside it once they have arrived), one whose result covers every content
// kind ("kinds") and one answered by a line over the message limit ("flood").
// Each start appends its pid to "pids".

#include <filesystem>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"

namespace ralo_mcp::testing {

inline constexpr const char* kFakeMcpServerScript = R"PY(
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "starts"), "a") as f:
    f.write("x")
with open(os.path.join(here, "pids"), "a") as f:
    f.write("%d\n" % os.getpid())
sys.stderr.write("fake server stderr line\n")
sys.stderr.flush()
TOOLS = [
    {"name": "alpha", "title": "Alpha", "description": "First tool", "inputSchema": {"type": "object"}},
    {"name": "beta", "description": "Second", "inputSchema": {"type": "object", "properties": {"x": {"type": "string"}}}},
    {"name": "gamma", "inputSchema": {"type": "object"}},
    {"name": "hang", "inputSchema": {"type": "object"}},
    {"name": "kinds", "inputSchema": {"type": "object"}},
]
PAGES = [TOOLS[0:2], TOOLS[2:4], TOOLS[4:]]
pinged = False
def send(m):
    sys.stdout.write(json.dumps(m) + "\n")
    sys.stdout.flush()
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    mid = msg.get("id")
    if method is None or mid is None:
        continue
    if not pinged:
        pinged = True
        sys.stdout.write("not json noise\n")
        send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
        reply = json.loads(sys.stdin.readline())
        assert reply.get("id") == "srv-1" and reply.get("result") == {}, reply
    p = msg.get("params") or {}
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": p.get("protocolVersion"),
              "capabilities": {"tools": {}}, "serverInfo": {"name": "fake", "version": "1"},
              "instructions": json.dumps(p.get("clientInfo"))}})
    elif method == "tools/list":
        page = int(p.get("cursor", "0"))
        result = {"tools": PAGES[page]}
        if page + 1 < len(PAGES):
            result["nextCursor"] = str(page + 1)
        send({"jsonrpc": "2.0", "id": mid, "result": result})
    elif method == "prompts/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"prompts": [
            {"name": "plain"},
            {"name": "review", "title": "Review", "arguments": [{"name": "file"}, {"name": "depth", "required": False}]}]}})
    elif method == "resources/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"resources": [
            {"uri": "file:///a", "name": "a", "title": "dropped", "mimeType": "text/plain"}]}})
    elif method == "resources/read":
        send({"jsonrpc": "2.0", "id": mid, "result": {"contents": [
            {"uri": p["uri"], "mimeType": "text/plain", "text": "hello", "extra": 1}], "unknown": True}})
    elif method == "prompts/get":
        send({"jsonrpc": "2.0", "id": mid, "result": {"description": "d", "messages": [
            {"role": "user", "content": {"type": "text", "text": json.dumps(p.get("arguments"))}},
            {"role": "assistant", "content": {"type": "image", "data": "AAAA", "mimeType": "image/png"}}]}})
    elif method == "tools/call":
        name = p.get("name")
        if name == "hang":
            with open(os.path.join(here, "hung"), "a") as f:
                f.write("x")
            continue
        if name == "flood":
            sys.stdout.write("x" * (64 * 1024 * 1024 + 16) + "\n")
            sys.stdout.flush()
            continue
        if name == "kinds":
            send({"jsonrpc": "2.0", "id": mid, "result": {"isError": True, "structuredContent": {"k": 1}, "content": [
                {"type": "text", "text": "t", "annotations": {"priority": 1}},
                {"type": "image", "data": "QUJD", "mimeType": "image/png"},
                {"type": "audio", "data": "QUJDREVGR0hJSktM", "mimeType": "audio/wav"},
                {"type": "resource", "resource": {"uri": "file:///r", "text": "body"}, "annotations": {"audience": ["user"]}},
                {"type": "resource_link", "uri": "file:///l", "name": "link", "title": "ignored"}]}})
            continue
        if name == "missing":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool: missing"}})
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [],
              "structuredContent": {"args": p.get("arguments"), "env": os.environ.get("FAKE_VALUE"),
                                    "cwd": os.getcwd(), "argv": sys.argv[1:]}}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
)PY";

// Writes the script into `dir` and returns its path.
inline std::filesystem::path write_fake_mcp_server(const std::filesystem::path& dir) {
    const auto path = dir / "fake_mcp_server.py";
    write_text_file(path, kFakeMcpServerScript);
    return path;
}

// The pids of the script's starts in `dir`, in order.
inline std::vector<int> fake_server_pids(const std::filesystem::path& dir) {
    std::vector<int> pids;
    const std::string text = read_text_file(dir / "pids");
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        pids.push_back(std::stoi(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return pids;
}

// How often the script in `dir` was started.
inline std::size_t fake_server_starts(const std::filesystem::path& dir) {
    return read_text_file(dir / "starts").size();
}

}  // namespace ralo_mcp::testing
