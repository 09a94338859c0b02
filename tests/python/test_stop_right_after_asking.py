"""A stop asked right after a command reaches it: a direct shell command or
a compaction belongs to the session from the moment `execute()` returns, so
`close()`, `abort()`, the "abort_bash" command, `cancel()` of its await and
a cancelled task each stop it, in the same loop turn, a few turns later or
while it runs, on asyncio's loop and on uvloop. Every await ends, no process
is left, what `cancel()` answered is what took effect, and a command given
up leaves no spill file behind."""

import asyncio
import json
import os

import pytest
import uvloop

from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import Session
from test_child_processes import all_end, read_pid
from test_execute_cancel import session_through_proxy

LOOPS = {"asyncio": asyncio.SelectorEventLoop, "uvloop": uvloop.new_event_loop}

# Loop turns between asking the command and asking the stop; None: once the
# command runs (its process started, its model call arrived).
WHENS = {"same turn": 0, "one turn later": 1, "three turns later": 3, "while it runs": None}

TRIES = 2


async def awaiting(awaitable):
    return await awaitable


async def ask(session, stop, command):
    """Asks `command`: the awaitable its result comes through."""
    if stop != "cancelled task":
        return session.execute(command)
    task = asyncio.create_task(awaiting(session.execute(command)))
    # The task asks the command in its first step, in this same loop turn.
    await asyncio.sleep(0)
    return task


async def stop_work(session, stop, pending):
    """Asks the stop; what is left to await of it, if anything."""
    if stop == "close":
        session.close()
    elif stop == "abort":
        session.abort()
    elif stop == "abort_bash":
        return session.execute({"type": "abort_bash"})
    else:
        # The future's cancel(), or the task's, which cancels the future it
        # awaits: nothing has taken effect yet, so the command is withdrawn.
        assert pending.cancel() is True
    return None


async def outcome(pending):
    """The command's answer, or "withdrawn" for an await that raised
    CancelledError."""
    try:
        return await asyncio.wait_for(pending, 30)
    except asyncio.CancelledError:
        return "withdrawn"


def spill_files(tmp):
    """The direct shell commands' spill files in the temporary folder `tmp`."""
    return sorted(os.path.join(folder, name) for folder, _, names in os.walk(tmp) for name in names
                  if os.path.basename(folder).startswith("ralo-sdk-bash"))


def held_command(pid_file, fifo):
    """Prints past the output limit (the pipe holds less than the part read
    before the pid is written, so the spill file exists by then), writes its
    shell's pid, then blocks opening a FIFO nobody writes to: only a stop
    ends it."""
    return (f"head -c 200000 /dev/zero | tr '\\0' x; echo $$ > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}; "
            f"read x < {fifo}")


SHELL_STOPS = ["close", "abort", "abort_bash", "cancel", "cancelled task"]


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("when", list(WHENS))
@pytest.mark.parametrize("stop", SHELL_STOPS)
def test_a_stop_right_after_a_direct_shell_command_reaches_it(stop, when, loop, tmp_path, monkeypatch):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        ends, pids = [], []
        for i in range(TRIES):
            pid_file = tmp_path / f"pid{i}"
            pending = await ask(session, stop, {"type": "bash", "command": held_command(pid_file, fifo)})
            if WHENS[when] is None:
                pids.append(await asyncio.to_thread(read_pid, pid_file))
            else:
                for _ in range(WHENS[when]):
                    await asyncio.sleep(0)
            stopping = await stop_work(session, stop, pending)
            ends.append(await outcome(pending))
            if stopping is not None:
                assert (await asyncio.wait_for(stopping, 30))["success"] is True
            if WHENS[when] is not None and pid_file.exists():
                pids.append(int(pid_file.read_text()))
        gone = await all_end(pids)
        entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
        if stop == "close":
            # A close on the loop's thread finishes in the background: its
            # end is awaited before the folder is looked at.
            await session.aclose()
        spilled = spill_files(tmp)
        await session.aclose()
        return ends, gone, entries, spilled, spill_files(tmp)

    ends, gone, entries, spilled, left = run(main(), loop_factory=LOOPS[loop])
    assert gone
    # The session kept no file: closed, it took its spill files with it.
    assert left == []
    stored = [e["message"] for e in entries if e.get("message", {}).get("role") == "bashExecution"]
    if stop in ("cancel", "cancelled task"):
        # Withdrawn: nothing of it is left, its spill file included.
        assert ends == ["withdrawn"] * TRIES
        assert stored == []
        assert spilled == []
    else:
        # Stopped: it ends as a cancelled command, stored once; a spill file
        # is left only where the stored result names it, while the session is open.
        assert [end["data"]["cancelled"] for end in ends] == [True] * TRIES
        assert [end["data"]["exitCode"] for end in ends] == [None] * TRIES
        assert [m["cancelled"] for m in stored] == [True] * TRIES
        assert [m.get("fullOutputPath") for m in stored] == [end["data"]["fullOutputPath"] for end in ends]
        named = sorted(m["fullOutputPath"] for m in stored if m.get("fullOutputPath"))
        # A close takes the files of a session without a session file.
        assert spilled == ([] if stop == "close" else named)
        if WHENS[when] is None:
            assert all(end["data"]["truncated"] for end in ends)


COMPACTION_STOPS = ["close", "abort", "cancel", "cancelled task"]


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("when", list(WHENS))
@pytest.mark.parametrize("stop", COMPACTION_STOPS)
def test_a_stop_right_after_a_compaction_reaches_it(stop, when, loop, tmp_path):
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    # Everything but the newest words is old enough to be summarized.
    settings.write_text(json.dumps({"compaction": {"keepRecentTokens": 1}}))

    async def main():
        # A summary for every compaction a stop would miss: a missed one
        # would be stored.
        script = [[{"text": "first reply"}]] + [[{"text": "a summary"}] for _ in range(TRIES)]
        proxy, session = await session_through_proxy(tmp_path, script)
        try:
            stream = session.events()
            await session.prompt("first question")
            await events_until(stream, "agent_settled")
            results, endings, dropped = [], [], []
            for _ in range(TRIES):
                # The summary call is held until the stop has come, so the
                # compaction cannot end first, however long this thread
                # waits for its turns.
                hold = proxy.hold_next()
                pending = await ask(session, stop, {"type": "compact"})
                if WHENS[when] is None:
                    assert await asyncio.to_thread(hold.arrived.wait, 30)
                else:
                    for _ in range(WHENS[when]):
                        await asyncio.sleep(0)
                await stop_work(session, stop, pending)
                results.append(await outcome(pending))
                if stop in ("close", "abort"):
                    endings.append((await events_until(stream, "compaction_end"))[-1])
                if hold.arrived.is_set():
                    dropped.append(await asyncio.to_thread(hold.dropped.wait, 30))
                else:
                    # Stopped before it asked; a call on its way now is one
                    # the stop ended, which stores nothing, held or not.
                    proxy.forget(hold)
            entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
            return results, endings, dropped, len(proxy.requests()), entries
        finally:
            proxy.close()

    results, endings, dropped, requests, entries = run(main(), loop_factory=LOOPS[loop])
    # Nothing was compacted. (A compaction that began before its stop came
    # may have asked for its summary; the stop ended that call.)
    assert not any(e["type"] == "compaction" for e in entries)
    assert all(dropped), dropped
    if WHENS[when] is None:
        assert dropped == [True] * TRIES
        assert requests == 1 + TRIES
    if stop in ("cancel", "cancelled task"):
        assert results == ["withdrawn"] * TRIES
    else:
        assert all(r["success"] for r in results), results
        assert [e["error"] for e in endings] == ["Compaction cancelled"] * TRIES
