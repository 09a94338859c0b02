"""One MCP server that cannot be used hides no other server: listing and
searching over every server answer with the tools of those that work and
name each that failed with its reason; an action on a broken server names
it; a configuration error names its file, server and key."""

import json
import textwrap

import pytest

from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import RaloError, Session

# Answers initialize and lists one tool, "echo".
GOOD_SERVER = textwrap.dedent("""
    import json, sys
    for line in sys.stdin:
        message = json.loads(line)
        method, mid = message.get("method"), message.get("id")
        if mid is None:
            continue
        if method == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "good", "version": "1"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "echo", "description": "Echoes its text",
                                 "inputSchema": {"type": "object"}}]}
        else:
            sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid,
                                         "error": {"code": -32601, "message": "no such method"}}) + "\\n")
            sys.stdout.flush()
            continue
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": result}) + "\\n")
        sys.stdout.flush()
""")

# Each broken server with the reasons its failure may give (a server that
# exits is found out by reading its closed output or by writing to it).
BROKEN = {
    "missing": ({"command": "/nonexistent/ralo-no-such-server"}, ("No such file or directory",)),
    "exits": ({"command": "/usr/bin/python3", "args": ["-c", "import sys; sys.exit(3)"]},
              ("closed its output", "send to MCP server")),
    # A working directory that is not there: the folder is named.
    "no_folder": ({"command": "/usr/bin/python3", "cwd": "/nonexistent/ralo-no-such-folder"},
                  ("working directory /nonexistent/ralo-no-such-folder: No such file or directory",)),
}


def names_with_reason(text, name):
    return f"`{name}`" in text and any(reason in text for reason in BROKEN[name][1])

CONFIGURATIONS = {
    "one broken": ["good", "missing"],
    "two broken": ["good", "missing", "exits"],
    "all broken": ["missing", "exits"],
    "a missing folder": ["good", "no_folder"],
}


def write_config(tmp_path, servers):
    script = tmp_path / "good_server.py"
    script.write_text(GOOD_SERVER)
    entries = {name: BROKEN[name][0] if name in BROKEN else {"command": "/usr/bin/python3", "args": [str(script)]}
               for name in servers}
    config = tmp_path / "home" / ".ralo" / "agent" / "mcp.json"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(json.dumps({"mcpServers": entries}))
    return config


def mcp_call(number, **arguments):
    return [{"toolCall": {"id": f"c{number}", "name": "mcp", "arguments": arguments}}]


def run_actions(tmp_path, actions):
    """The tool_execution_end events of `actions`, one model turn each."""
    script = [mcp_call(n, **action) for n, action in enumerate(actions)] + [[{"text": "done"}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        session.prompt_detached("use the servers")
        events = await events_until(stream, timeout=60)
        session.close()
        provider.stop()
        return [e for e in events if e["type"] == "tool_execution_end"]

    return run(main(), timeout=90)


def texts(end):
    return [block["text"] for block in end["result"]["content"]]


@pytest.mark.parametrize("configuration", list(CONFIGURATIONS))
def test_every_action_answers_for_the_servers_that_work_and_names_those_that_failed(tmp_path, configuration):
    servers = CONFIGURATIONS[configuration]
    broken = [name for name in servers if name in BROKEN]
    working = [name for name in servers if name not in BROKEN]
    write_config(tmp_path, servers)
    actions = [{"action": "list"}, {"action": "search", "query": "echo"}]
    actions += [{"action": "describe", "server": name, "name": "echo"} for name in servers]
    actions += [{"action": "status"}]
    ends = run_actions(tmp_path, actions)
    assert len(ends) == len(actions)
    listed, searched, *described, status = ends

    for end in (listed, searched):
        text = "\n".join(texts(end))
        for name in broken:
            assert names_with_reason(text, name), (end["toolName"], text)
        if working:
            assert end["isError"] is False, text
            tools = json.loads(texts(end)[0])
            assert [(t["server"], t["name"]) for t in tools] == [("good", "echo")]
        else:
            assert end["isError"] is True, text
            assert "every MCP server failed" in text

    for name, end in zip(servers, described):
        text = "\n".join(texts(end))
        if name in BROKEN:
            assert end["isError"] is True
            assert names_with_reason(text, name) and f"MCP server `{name}`" in text, text
        else:
            assert end["isError"] is False, text
            assert json.loads(texts(end)[0])["name"] == "echo"

    rows = {row["name"]: row for row in json.loads(texts(status)[0])}
    assert sorted(rows) == sorted(servers)
    for name in broken:
        assert rows[name]["state"] == "failed" and rows[name]["error"], rows[name]
    for name in working:
        assert rows[name]["state"] != "failed" and rows[name]["tools"] == 1, rows[name]


@pytest.mark.parametrize("entries,named", [
    # One server with a value of the wrong type among working ones.
    ({"good": {"command": "/usr/bin/python3"}, "slow": {"command": "/usr/bin/python3", "requestTimeoutMs": "soon"}},
     ("slow", "requestTimeoutMs")),
    # Two wrong: the first in name order is named.
    ({"a": {"command": "/usr/bin/python3", "args": "-V"}, "b": {"command": "x", "disabled": "yes"}},
     ("a", "args")),
    # A name the configuration does not allow.
    ({"bad name": {"command": "/usr/bin/python3"}}, ("bad name", None)),
])
def test_a_configuration_error_names_the_file_the_server_and_the_key(tmp_path, entries, named):
    config = tmp_path / "home" / ".ralo" / "agent" / "mcp.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"mcpServers": entries}))

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        try:
            with pytest.raises(RaloError) as raised:
                await Session.create(mock_options(provider, tmp_path / "w"))
        finally:
            provider.stop()
        return str(raised.value)

    message = run(main())
    server, key = named
    assert str(config) in message and f"server `{server}`" in message, message
    if key:
        assert f"key `{key}`" in message, message
