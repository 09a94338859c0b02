"""Every way a program closes a session while a direct shell command runs
stops the command and stores its result as stopped, and leaves no process:
the ways that wait (`await aclose()`, the `async with` exit, `close()` off
the loop's thread, after an `abort()` too) return with the result in the
session file; `close()` on the loop's thread and a drop return at once and
the result follows."""

import asyncio
import gc
import json
import os
import threading

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session
from test_child_processes import all_end, read_pid


def stored_commands(path):
    with open(path) as f:
        entries = [json.loads(line) for line in f if line.strip()]
    return [e["message"] for e in entries
            if e.get("type") == "message" and e["message"].get("role") == "bashExecution"]


async def close_in_a_thread(session):
    done = threading.Event()
    threading.Thread(target=lambda: (session.close(), done.set())).start()
    await asyncio.to_thread(done.wait)


async def aclose(session):
    await session.aclose()


async def async_with_exit(session):
    await session.__aexit__(None, None, None)


async def abort_then_close_off_the_loop(session):
    session.abort()
    await asyncio.to_thread(session.close)


async def close_on_the_loop(session):
    assert session.close() is None


async def close_twice_then_aclose(session):
    session.close()
    session.close()
    await session.aclose()


async def abort_then_aclose(session):
    session.abort()
    await session.aclose()


# The way of closing, and whether it returns with the result stored.
WAYS = {
    "close from another thread": (close_in_a_thread, True),
    "close off the loop after abort": (abort_then_close_off_the_loop, True),
    "await aclose": (aclose, True),
    "await aclose after abort": (abort_then_aclose, True),
    "async with exit": (async_with_exit, True),
    "close twice on the loop, then aclose": (close_twice_then_aclose, True),
    "close on the loop": (close_on_the_loop, False),
    "drop": (None, False),
}


@pytest.mark.parametrize("way", sorted(WAYS))
def test_every_way_of_closing_stores_the_stopped_command_and_leaves_no_process(way, tmp_path):
    close, waits = WAYS[way]
    fifo = tmp_path / "hold"
    os.mkfifo(fifo)
    pid_file = tmp_path / "pid"

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w", session="create"))
        path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]
        command = session.execute(
            {"type": "bash", "command": f"echo $$ > {pid_file}.tmp && mv {pid_file}.tmp {pid_file}; read x < {fifo}"})
        pid = await asyncio.to_thread(read_pid, pid_file)
        if close is None:
            del session
            gc.collect()
        else:
            await close(session)
        if waits:
            assert [m["cancelled"] for m in stored_commands(path)] == [True]
        answer = await asyncio.wait_for(command, 30)
        assert answer["data"]["cancelled"] is True
        # The answer comes once the result is stored.
        assert [m["cancelled"] for m in stored_commands(path)] == [True]
        assert await all_end([pid])

    run(main())


def test_aclose_needs_a_running_loop(tmp_path):
    async def make():
        provider = await start_mock(tmp_path / "mock", [])
        return provider, await Session.create(mock_options(provider, tmp_path / "w"))

    provider, session = run(make())
    with pytest.raises(RuntimeError):
        session.aclose()
    session.close()
