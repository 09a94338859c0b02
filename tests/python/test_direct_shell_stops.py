"""A stop reaches every direct shell command a session runs, however many
run at once and whichever of them ended first: `close()`, `abort()`, the
"abort_bash" command and cancelling each command's awaitable all end every
await, and no command's process is left."""

import asyncio
import os

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session
from test_child_processes import all_end, read_pid


def held_command(pid_file, fifo):
    """A command that writes its shell's pid and then blocks opening a FIFO
    nobody writes to: only a stop ends it."""
    return f"echo $$ > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}; read x < {fifo}"


# The commands, in the order they are started: "held" runs until stopped,
# "ends" ends by itself before the next one starts.
ORDERS = [
    ("held",),
    ("held", "ends"),
    ("ends", "held"),
    ("held", "held"),
    ("held", "ends", "held"),
    ("held", "held", "ends"),
    ("held", "held", "held"),
]


async def stop_by_close(session, running):
    session.close()


async def stop_by_abort(session, running):
    session.abort()


async def stop_by_abort_bash(session, running):
    answer = await asyncio.wait_for(session.execute({"type": "abort_bash"}), 30)
    assert answer["success"] is True


async def stop_by_cancel(session, running):
    for future in running:
        assert future.cancel() is True


STOPS = {"close": stop_by_close, "abort": stop_by_abort, "abort_bash": stop_by_abort_bash, "cancel": stop_by_cancel}


@pytest.mark.parametrize("stop", sorted(STOPS))
@pytest.mark.parametrize("order", ORDERS, ids="-".join)
def test_a_stop_ends_every_direct_shell_command(order, stop, tmp_path):
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        running, pids = [], []
        for i, kind in enumerate(order):
            if kind == "ends":
                ended = await asyncio.wait_for(session.execute({"type": "bash", "command": "echo ended"}), 30)
                assert ended["data"]["cancelled"] is False
                continue
            pid_file = tmp_path / f"pid{i}"
            running.append(session.execute({"type": "bash", "command": held_command(pid_file, fifo)}))
            # Started before the next one is asked.
            pids.append(await asyncio.to_thread(read_pid, pid_file))
        await STOPS[stop](session, running)
        ends = []
        for future in running:
            try:
                ends.append((await asyncio.wait_for(future, 30))["data"]["cancelled"])
            except asyncio.CancelledError:
                ends.append("withdrawn")
        gone = await all_end(pids)
        entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
        return ends, gone, entries

    ends, gone, entries = run(main())
    assert gone
    # A stopped command ends as a cancelled one, and a command given up
    # leaves nothing stored; the one that ended by itself is stored.
    assert ends == ["withdrawn" if stop == "cancel" else True] * order.count("held")
    stored = [e["message"]["cancelled"] for e in entries if e.get("message", {}).get("role") == "bashExecution"]
    assert stored.count(False) == order.count("ends")
    assert stored.count(True) == (0 if stop == "cancel" else order.count("held"))
