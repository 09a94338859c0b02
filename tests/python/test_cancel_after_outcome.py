"""A task cancelled after the work it awaits had taken effect, while its
outcome was already on its way, gets that outcome from the await (the
object a start made, a command's response: nothing is lost) and is still
cancelled: the cancellation waits for the task's next await, so a Ctrl-C or
a task.cancel() ends the task. Only a canceller that takes its cancellation
back (asyncio.timeout and TaskGroup call uncancel() when their block ends)
lets the task go on.

The moment is made exactly: a done-callback added to the engine's future
before the task awaits it runs when the future resolves, before the task
wakes, and cancels the task there (or raises SIGINT under asyncio.run)."""

import asyncio
import os
import textwrap

import pytest
import uvloop

from conftest import mock_options, run, start_mock
from ralo_sdk import MockProvider, Session
from test_shutdown import prelude, run_script

LOOPS = {"asyncio": asyncio.SelectorEventLoop, "uvloop": uvloop.Loop}


# Each: (asks the work, given the mock provider, a session and a folder;
# closes what the work made).
def start_mock_provider(provider, session, folder):
    return MockProvider.start(os.path.join(folder, "other-mock"), [])


def create_session(provider, session, folder):
    return Session.create(mock_options(provider, folder))


def name_session(provider, session, folder):
    return session.execute({"type": "set_session_name", "name": "named"})


def run_bash(provider, session, folder):
    return session.execute({"type": "bash", "command": "echo ran"})


def start_new_session(provider, session, folder):
    return session.execute({"type": "new_session"})


def export_html(provider, session, folder):
    return session.execute({"type": "export_html", "outputPath": os.path.join(folder, "export.html")})


def set_auto_retry(provider, session, folder):
    return session.execute({"type": "set_auto_retry", "enabled": False})


def close_made(made):
    if isinstance(made, MockProvider):
        made.stop()
    elif isinstance(made, Session):
        made.close()


WORK = {"MockProvider.start": start_mock_provider, "Session.create": create_session,
        "set_session_name": name_session, "bash": run_bash, "new_session": start_new_session,
        "export_html": export_html, "set_auto_retry": set_auto_retry}


async def cancelled_once_resolved(future, takes_back):
    """Awaits `future` in a task that is cancelled when the future resolves,
    before the task wakes; gives what the await gave and how the task went
    on."""
    task = None
    future.add_done_callback(lambda _: task.cancel())
    got = []

    async def body():
        got.append(await future)
        if takes_back:
            # What a timeout or a TaskGroup does when its block ends.
            asyncio.current_task().uncancel()
        try:
            for _ in range(3):
                await asyncio.sleep(0)
        except asyncio.CancelledError:
            return "stopped"
        return "went on"

    task = asyncio.ensure_future(body())
    return got, await task


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("takes_back", [False, True], ids=["cancel-kept", "cancel-taken-back"])
@pytest.mark.parametrize("work", sorted(WORK))
def test_a_task_cancelled_once_the_outcome_came_gets_it_and_still_stops(work, takes_back, loop, tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path))
        try:
            got, went = await cancelled_once_resolved(WORK[work](provider, session, str(tmp_path)), takes_back)
            for made in got:
                close_made(made)
            return got, went
        finally:
            session.close()

    got, went = run(main(), loop_factory=LOOPS[loop])
    # The work had taken effect: its outcome is not lost.
    assert len(got) == 1 and got[0] is not None
    assert went == ("went on" if takes_back else "stopped")


# A host under asyncio.run given Ctrl-C just as the engine's outcome comes.
CTRL_C_HOST = """
import signal
import uvloop
from ralo_sdk import MockProvider

async def main():
    provider = await start_mock(os.path.join(home, "mock"), [])
    session = await Session.create(mock_options(provider, home))
    future = {work}
    future.add_done_callback(lambda _: signal.raise_signal(signal.SIGINT))
    try:
        await future
        for _ in range(3):
            await asyncio.sleep(0)
        print("went on", flush=True)
    finally:
        session.close()

with asyncio.Runner(loop_factory={loop}) as runner:
    try:
        runner.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""

HOST_WORK = {
    "MockProvider.start": 'MockProvider.start(os.path.join(home, "other-mock"), [])',
    "Session.create": "Session.create(mock_options(provider, home))",
    "set_session_name": 'session.execute({"type": "set_session_name", "name": "named"})',
    "bash": 'session.execute({"type": "bash", "command": "echo ran"})',
    "new_session": 'session.execute({"type": "new_session"})',
}


@pytest.mark.parametrize("loop", ["asyncio.SelectorEventLoop", "uvloop.Loop"])
@pytest.mark.parametrize("work", sorted(HOST_WORK))
def test_ctrl_c_as_the_outcome_comes_ends_the_host(work, loop, tmp_path):
    script = prelude() + textwrap.dedent(CTRL_C_HOST.format(work=HOST_WORK[work], loop=loop))
    done = run_script(script, tmp_path)
    assert done.stdout == "interrupted\n", done.stderr
