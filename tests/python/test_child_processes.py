"""The engine's child processes and the session's lifetime: exit statuses
that the host's SIGCHLD handling cannot take, the work of a dropped session,
and MCP stdio servers that end with their session."""

import asyncio
import gc
import json
import os
import signal
import sys
import textwrap
import time

import pytest

from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import Session
from test_shutdown import prelude, process_gone, run_script


def wait_gone(pids):
    """True once every process is gone, polled within a bound."""
    for _ in range(1000):
        if all(process_gone(pid) for pid in pids):
            return True
        time.sleep(0.01)
    return all(process_gone(pid) for pid in pids)


async def all_end(pids):
    """True once every process is gone (polled within a bound); leaves
    nothing running behind a failure."""
    try:
        return await asyncio.to_thread(wait_gone, pids)
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def read_pid(path):
    for _ in range(1000):
        if os.path.exists(path):
            with open(path) as written:
                return int(written.read())
        time.sleep(0.01)
    raise AssertionError(f"{path} never written")


# The exit status of a failing command, in a host that ignores SIGCHLD (the
# kernel then reaps children on its own) or reaps every child itself.
HOSTS = {
    "sigchld_ignored": "signal.signal(signal.SIGCHLD, signal.SIG_IGN)",
    "sigchld_reaper": textwrap.dedent("""
        def reap(signum, frame):
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass
        signal.signal(signal.SIGCHLD, reap)
    """),
}

STATUS_SCRIPT = """
import signal
{host}
async def main():
    script = [[{{"toolCall": {{"id": "c1", "name": "bash", "arguments": {{"command": "echo out; exit 3"}}}}}}],
              [{{"text": "done"}}]]
    provider = await start_mock(os.path.join(home, "mock"), script)
    session = await Session.create(mock_options(provider, os.path.join(home, "w")))
    direct = await session.execute({{"type": "bash", "command": "exit 3"}})
    stream = session.events()
    await session.prompt("run it")
    while True:
        event = await next_event(stream)
        if event["type"] == "tool_execution_end":
            break
    print(json.dumps({{"direct": direct["data"]["exitCode"], "isError": event["isError"],
                      "text": event["result"]["content"][0]["text"]}}), flush=True)
asyncio.run(main())
"""


@pytest.mark.parametrize("host", sorted(HOSTS))
def test_exit_status_survives_the_hosts_sigchld_handling(host, tmp_path):
    done = run_script(prelude() + STATUS_SCRIPT.format(host=HOSTS[host]), tmp_path)
    seen = json.loads(done.stdout)
    assert seen["direct"] == 3
    assert seen["isError"] is True
    assert seen["text"] == "out\n\n\nCommand exited with code 3"


def test_dropping_a_busy_session_stops_its_work(tmp_path):
    # The bash command blocks opening a FIFO that nobody writes to: only a
    # kill ends it.
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    shell_pid = tmp_path / "shell"
    command = f"echo $$ > {shell_pid}.tmp && mv {shell_pid}.tmp {shell_pid}; read x < {fifo}"
    script = [[{"toolCall": {"id": "c1", "name": "bash", "arguments": {"command": command}}}],
              [{"text": "after the command"}], [{"text": "after the follow-up"}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        session.prompt_detached("start")
        while (await next_event(stream))["type"] != "tool_execution_start":
            pass
        shell = await asyncio.to_thread(read_pid, shell_pid)
        await session.prompt("and then", streaming_behavior="follow_up")
        del session
        gc.collect()
        gone = await all_end([shell])
        events = await events_until(stream)
        return provider, gone, events

    provider, gone, events = run(main())
    assert gone
    end = next(e for e in events if e["type"] == "tool_execution_end")
    assert end["isError"] is True
    # No follow-up went to the model: only the call that asked for the command.
    assert len(provider.requests()) == 1


# An MCP server that answers the handshake and listings, records its pid and
# stays until it is ended (it ignores the end of its input).
MCP_SERVER = """
import json, os, sys, signal
open(sys.argv[1] + ".tmp", "w").write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
signal.signal(signal.SIGTERM, signal.SIG_IGN)
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "held", "version": "1"}}
    else:
        result = {"tools": []}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
signal.pause()
"""


@pytest.mark.parametrize("end", ["close", "drop"])
def test_mcp_stdio_servers_end_with_their_session(end, tmp_path):
    server = tmp_path / "server.py"
    server.write_text(MCP_SERVER)
    pid_file = tmp_path / "server.pid"
    config = tmp_path / "home" / ".ralo" / "agent" / "mcp.json"
    config.parent.mkdir(parents=True)
    config.write_text(json.dumps({"mcpServers": {"held": {"command": sys.executable,
                                                          "args": [str(server), str(pid_file)]}}}))
    script = [[{"toolCall": {"id": "c1", "name": "mcp", "arguments": {"action": "list", "server": "held"}}}],
              [{"text": "listed"}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        await session.prompt("list")
        events = await events_until(stream)
        server_pid = int(pid_file.read_text())
        if end == "close":
            session.close()
        else:
            del session
            gc.collect()
        gone = await all_end([server_pid])
        return events, gone

    events, gone = run(main())
    listed = next(e for e in events if e["type"] == "tool_execution_end")
    assert listed["isError"] is False, listed
    assert gone
