"""A stop ends every process that the command or tool call it stopped
started, whatever process group or session that process moved to:
`close()`, `abort()`, "abort_bash", `cancel()` of the awaitable and a
cancelled task, for direct shell commands and the bash tool's calls, on
asyncio's loop and on uvloop. Every await ends, and no process is left.

`close()` and dropping the session also end what the session's commands
and tool calls left running after they ended (background jobs, those that
stay in the command's group without the engine's mark included); `abort()`
and "abort_bash" stop only the work in progress and leave those alone.

Each started process writes its pid to a file the test reads; that a
process is gone is polled, within a bound."""

import asyncio
import gc
import os

import pytest
import uvloop

from conftest import mock_options, run, start_mock
from ralo_sdk import Session
from test_child_processes import all_end, read_pid
from test_shutdown import process_gone

LOOPS = {"asyncio": asyncio.SelectorEventLoop, "uvloop": uvloop.Loop}


def records(name):
    """Shell words that write the running shell's pid to the file `name`."""
    return f"echo $$ > {name}.tmp && mv {name}.tmp {name}"


def stays(name, ignore_term=False):
    """A process that records its pid in `name` and runs until killed."""
    trap = "trap \"\" TERM; " if ignore_term else ""
    return f"sh -c '{trap}{records(name)}; exec sleep 1000'"


# What a running command started, by the names of the files its processes
# record their pids in, as a command line; "{hold}" is a FIFO nobody writes
# to, which holds the command's shell until it is stopped.
RUNNING = {
    "child": lambda d, hold: f"{stays(d / 'p')}",
    "background_job": lambda d, hold: f"{stays(d / 'p')} >/dev/null 2>&1 & read x < {hold}",
    "setsid_waited": lambda d, hold: f"setsid -w {stays(d / 'p')}",
    "setsid_background": lambda d, hold: f"setsid {stays(d / 'p')} >/dev/null 2>&1 & read x < {hold}",
    "job_control": lambda d, hold: f"set -m; {stays(d / 'p')} & wait",
    "nohup": lambda d, hold: f"nohup {stays(d / 'p')} >/dev/null 2>&1 & read x < {hold}",
    "ignores_sigterm": lambda d, hold: f"{stays(d / 'p', ignore_term=True)}",
}

# What a command that has returned left running in the background.
LEFT_BEHIND = {
    "background_job": lambda d: f"{stays(d / 'p')} >/dev/null 2>&1 &",
    "subshell_job": lambda d: f"({stays(d / 'p')} >/dev/null 2>&1 &)",
    "setsid_background": lambda d: f"setsid {stays(d / 'p')} >/dev/null 2>&1 &",
    "nohup": lambda d: f"nohup {stays(d / 'p')} >/dev/null 2>&1 &",
    # Jobs that stay in the command's group without the engine's mark.
    "env_cleared": lambda d: f"env -i PATH=/usr/bin:/bin {stays(d / 'p')} >/dev/null 2>&1 &",
    "mark_removed": lambda d: (f"env -u \"$(env | sed -n 's/^\\(RALO_PROCESS_TREE_[0-9a-f]*\\)=.*/\\1/p')\" "
                               f"{stays(d / 'p')} >/dev/null 2>&1 &"),
}


def command_line(d, body):
    """The whole command: its shell records its own pid, then runs `body`."""
    return f"{records(d / 'shell')}; {body}"


async def pids_of(d):
    return [await asyncio.to_thread(read_pid, d / name) for name in ("shell", "p")]


def tool_call_script(command):
    return [[{"toolCall": {"id": "c1", "name": "bash", "arguments": {"command": command}}}], [{"text": "done"}]]


# Each stop, and what it answered.
async def by_close(session, pending):
    session.close()
    return "answer"


async def by_abort(session, pending):
    session.abort()
    return "answer"


async def by_abort_bash(session, pending):
    answer = await asyncio.wait_for(session.execute({"type": "abort_bash"}), 30)
    assert answer["success"] is True
    return "answer"


async def by_cancel(session, pending):
    # True: given up before it took effect; False: it took effect (a run
    # that began), and is stopped as an abort would stop it.
    return "withdrawn" if pending.cancel() else "taken"


async def by_cancelled_task(session, pending):
    pending.cancel()
    return "task cancelled"


STOPS = {"close": by_close, "abort": by_abort, "abort_bash": by_abort_bash, "cancel": by_cancel,
         "cancelled_task": by_cancelled_task}
# "abort_bash" stops direct commands only.
TOOL_STOPS = sorted(set(STOPS) - {"abort_bash"})


async def how_it_ends(pending):
    try:
        return await asyncio.wait_for(pending, 30)
    except asyncio.CancelledError:
        return "cancelled"


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("started", sorted(RUNNING))
@pytest.mark.parametrize("stop", sorted(STOPS))
def test_a_stopped_direct_command_leaves_no_process(stop, started, loop, tmp_path):
    hold = tmp_path / "hold"
    os.mkfifo(hold)
    d = tmp_path / "pids"
    d.mkdir()

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        command = command_line(d, RUNNING[started](d, hold))
        pending = session.execute({"type": "bash", "command": command})
        if stop == "cancelled_task":
            pending = asyncio.ensure_future(pending)
        pids = await pids_of(d)
        expected = await STOPS[stop](session, pending)
        ended = await how_it_ends(pending)
        gone = await all_end(pids)
        return expected, ended, gone

    expected, ended, gone = run(main(), loop_factory=LOOPS[loop])
    # A direct command's output is stored only when it ends: given up while
    # it runs, it leaves no trace.
    if stop.startswith("cancel"):
        assert expected in ("withdrawn", "task cancelled")
        assert ended == "cancelled"
    else:
        assert ended["data"]["cancelled"] is True
    assert gone


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("started", sorted(RUNNING))
@pytest.mark.parametrize("stop", TOOL_STOPS)
def test_a_stopped_tool_call_leaves_no_process(stop, started, loop, tmp_path):
    hold = tmp_path / "hold"
    os.mkfifo(hold)
    d = tmp_path / "pids"
    d.mkdir()

    async def main():
        script = tool_call_script(command_line(d, RUNNING[started](d, hold)))
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        pending = session.prompt("run it")
        if stop == "cancelled_task":
            pending = asyncio.ensure_future(pending)
        pids = await pids_of(d)
        await STOPS[stop](session, pending)
        ended = await how_it_ends(pending)
        gone = await all_end(pids)
        return ended, gone

    ended, gone = run(main(), loop_factory=LOOPS[loop])
    # A run given up ends with CancelledError once it has wound down, also
    # when cancel() answered False because it had begun.
    assert ended == ("cancelled" if stop.startswith("cancel") else None)
    assert gone


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("left", sorted(LEFT_BEHIND))
@pytest.mark.parametrize("source", ["direct", "tool"])
@pytest.mark.parametrize("end", ["close", "drop"])
def test_close_ends_what_ended_commands_left_running(end, source, left, loop, tmp_path):
    d = tmp_path / "pids"
    d.mkdir()
    command = command_line(d, LEFT_BEHIND[left](d))

    async def main():
        provider = await start_mock(tmp_path / "mock", tool_call_script(command) if source == "tool" else [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        if source == "direct":
            answer = await asyncio.wait_for(session.execute({"type": "bash", "command": command}), 30)
            assert answer["data"]["exitCode"] == 0
        else:
            await asyncio.wait_for(session.prompt("run it"), 30)
        shell, job = await pids_of(d)
        # Stops of the work in progress leave it alone: it is no command's
        # work any more.
        session.abort()
        answer = await asyncio.wait_for(session.execute({"type": "abort_bash"}), 30)
        assert answer["success"] is True
        left_alone = not process_gone(job)
        if end == "close":
            session.close()
        else:
            del session
            gc.collect()
        gone = await all_end([shell, job])
        return left_alone, gone

    left_alone, gone = run(main(), loop_factory=LOOPS[loop])
    assert left_alone
    assert gone
