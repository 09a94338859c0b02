"""MCP results nested near the JSON reader's limit: a session that stored
them opens again with its whole context, and where a part was too deep to
keep the model is told which."""

import json
import os
import textwrap

from conftest import mock_options, run, start_mock
from ralo_sdk import Session

# Answers initialize, lists one tool, and answers a call of it, or a
# resource read, with values nested as deep as the request asks.
SERVER = textwrap.dedent("""
    import json, sys
    def nested(levels):
        value = 1
        for _ in range(levels):
            value = {"a": value}
        return value
    def send(message):
        sys.stdout.write(json.dumps(message) + "\\n")
        sys.stdout.flush()
    for line in sys.stdin:
        message = json.loads(line)
        method, mid = message.get("method"), message.get("id")
        if mid is None:
            continue
        params = message.get("params") or {}
        if method == "initialize":
            result = {"protocolVersion": params.get("protocolVersion"), "capabilities": {"tools": {}, "resources": {}},
                      "serverInfo": {"name": "deep", "version": "1"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "deep", "inputSchema": {"type": "object"}}]}
        elif method == "tools/call":
            levels = params["arguments"]["levels"]
            result = {"content": [{"type": "text", "text": "called %d" % levels}],
                      "structuredContent": nested(levels), "_meta": nested(levels)}
        elif method == "resources/read":
            levels = int(params["uri"].rsplit("/", 1)[1])
            result = {"contents": [{"uri": params["uri"], "text": "read %d" % levels}], "_meta": nested(levels)}
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no such method"}})
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": result})
""")

CALL_LEVELS = [123, 124, 125, 126, 130]
READ_LEVELS = [123, 124, 125, 126]


def depth(value):
    """Levels of objects and arrays, the outermost being the first."""
    if isinstance(value, dict):
        return 1 + max((depth(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((depth(v) for v in value), default=0)
    return 0


def test_a_deep_mcp_result_leaves_the_reopened_context_whole(tmp_path, capfd):
    server = tmp_path / "deep_server.py"
    server.write_text(SERVER)
    config = tmp_path / "home" / ".ralo" / "agent" / "mcp.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"mcpServers": {"deep": {"command": "/usr/bin/python3", "args": [str(server)]}}}))
    calls = [{"toolCall": {"id": f"call{n}", "name": "mcp",
                           "arguments": {"action": "call", "server": "deep", "name": "deep",
                                         "arguments": {"levels": n}}}} for n in CALL_LEVELS]
    reads = [{"toolCall": {"id": f"read{n}", "name": "mcp",
                           "arguments": {"action": "read_resource", "server": "deep", "uri": f"deep://r/{n}"}}}
             for n in READ_LEVELS]
    sessions = tmp_path / "sessions"

    async def main():
        provider = await start_mock(tmp_path / "mock", [calls + reads, [{"text": "after the tools"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w", session="create",
                                                    session_dir=str(sessions)))
        await session.prompt("first prompt")
        live = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        (path,) = sessions.rglob("*.jsonl")
        reopened = await Session.create(mock_options(provider, tmp_path / "w", session="open:" + str(path)))
        stored = (await reopened.execute({"type": "get_messages"}))["data"]["messages"]
        return path, live, stored

    path, live, stored = run(main())
    assert "skipping malformed session line" not in capfd.readouterr().err
    for line in path.read_bytes().splitlines():
        assert depth(json.loads(line)) <= 127

    roles = [m["role"] for m in stored]
    assert roles == ["user", "assistant"] + ["toolResult"] * (len(calls) + len(reads)) + ["assistant"]
    assert stored[0]["content"] == "first prompt"
    assert stored[-1]["content"][0]["text"] == "after the tools"
    results = {m["toolCallId"]: m for m in stored if m["role"] == "toolResult"}
    live_results = {m["toolCallId"]: m for m in live if m["role"] == "toolResult"}
    assert results == live_results

    def texts(result):
        return [b["text"] for b in result["content"] if b["type"] == "text"]

    # Within the bound: kept whole, nothing said.
    within = results["call123"]
    assert not within["isError"] and texts(within) == ["called 123"]
    assert depth(within["details"]["structuredContent"]) == 123
    assert depth(within["details"]["meta"]) == 123
    # Past it, up to what the MCP reader takes: cut to the bound, and said.
    for n in (124, 125):
        result = results[f"call{n}"]
        assert not result["isError"]
        assert texts(result) == [
            f"called {n}",
            "[The MCP result's structuredContent is nested more than 123 levels deep: "
            "its deeper parts were replaced by \"[nested too deeply]\".]",
            "[The MCP result's _meta is nested more than 123 levels deep: "
            "its deeper parts were replaced by \"[nested too deeply]\".]",
        ]
        assert depth(result["details"]["structuredContent"]) == 123
    # Past the MCP reader's own limit the call fails with why.
    for n in (126, 130):
        assert results[f"call{n}"]["isError"]
        assert "nested too deeply" in texts(results[f"call{n}"])[0]

    assert depth(results["read123"]["details"]) == 124
    assert not any("nested more than" in t for t in texts(results["read123"]))
    for n in (124, 125):
        result = results[f"read{n}"]
        assert depth(result["details"]) == 124
        assert texts(result)[-1] == ("[The MCP result is nested more than 124 levels deep: "
                                     "its deeper parts were replaced by \"[nested too deeply]\".]")
    assert results["read126"]["isError"]
