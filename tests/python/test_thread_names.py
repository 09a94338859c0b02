"""The engine's threads carry names of their own, so that profiles and
`top -H` tell them apart; the thread that started them keeps its name."""

import os
import threading

from conftest import mock_options, run, start_mock
from ralo_sdk import Session


def thread_names():
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):  # the thread ended meanwhile
            pass
    return names


def test_engine_threads_are_named(tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        # A model call goes through the HTTP driver; the session's files
        # through the blocking pool.
        await session.prompt("hi")
        await session.wait_idle()
        return thread_names()

    before = thread_names()[threading.get_native_id()]
    names = run(main())
    assert {"ralo-worker", "ralo-blocking", "ralo-http"} <= set(names.values())
    assert names[threading.get_native_id()] == before
