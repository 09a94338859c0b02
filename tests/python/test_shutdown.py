"""The interpreter exits cleanly while the engine is still busy: runs in
flight, awaitables completing on a daemon thread's loop, sessions never
closed."""

import os
import subprocess
import sys
import textwrap

import pytest

import ralo_sdk

SCENARIOS = {
    "run_in_flight_and_session_dropped": """
        async def main():
            server = StalledServer()
            provider = await start_mock(os.path.join(home, "mock"), [])
            options = mock_options(provider, os.path.join(home, "w"),
                                   models_file=server.catalog(provider.catalog_path, home))
            session = await Session.create(options)
            stream = session.events()
            session.prompt_detached("hello")
            while (await next_event(stream))["type"] != "turn_start":
                pass
            pending = session.prompt("queued", streaming_behavior="follow_up")
            del session
        asyncio.run(main())
    """,
    "completions_racing_the_exit": """
        ready = threading.Event()

        def pinger():
            async def loop():
                provider = await start_mock(os.path.join(home, "mock"), [[{"text": "ok"}]])
                session = await Session.create(mock_options(provider, os.path.join(home, "w")))
                ready.set()
                while True:
                    await asyncio.gather(*(session.execute({"type": "ping"}) for _ in range(20)),
                                         session.prompt("x", streaming_behavior="steer"))
            asyncio.run(loop())

        for _ in range(3):
            threading.Thread(target=pinger, daemon=True).start()
        ready.wait(30)
    """,
    "stream_read_pending_at_exit": """
        def reader():
            async def loop():
                provider = await start_mock(os.path.join(home, "mock"), [])
                session = await Session.create(mock_options(provider, os.path.join(home, "w")))
                await session.events().__anext__()
            asyncio.run(loop())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(1)
    """,
}

PRELUDE = """
import asyncio, os, sys, threading, tempfile
sys.path[:0] = [{tests!r}, {package!r}]
from conftest import StalledServer, start_mock, mock_options, next_event
from ralo_sdk import Session
home = tempfile.mkdtemp()
os.environ["HOME"] = home
"""


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_exit_with_work_in_flight(name, tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    script = PRELUDE.format(tests=tests, package=package) + textwrap.dedent(SCENARIOS[name]) + "\nprint('main done', flush=True)\n"
    env = dict(os.environ, HOME=str(tmp_path))
    # A hang here is the fault under test; the bound only keeps the suite
    # from hanging with it.
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "main done\n"
    assert "Fatal" not in done.stderr and "Segmentation" not in done.stderr
