"""The engine's threads hand each outcome (an awaitable's result, an
EventStream read's wake-up) to the caller's loop. That works on asyncio's
own loop and on uvloop, in debug mode too, where a loop looks at the
frames of whoever schedules a callback; and a loop that refuses a hand-over
never leaves an await pending in silence: the awaitable ends with the
refusal, or, when the loop refuses that as well, the refusal is reported as
an error nobody can catch."""

import asyncio
import os
import subprocess
import sys
import textwrap
import threading

import pytest
import uvloop

from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import Session

LOOPS = {"asyncio": asyncio.SelectorEventLoop, "uvloop": uvloop.Loop}

# The engine's callbacks a loop is handed from its threads.
HAND_OVERS = ("_ralo_deliver", "_ralo_read_ready")


async def whole_run(tmp_path):
    """What a program does with the module: every kind of awaitable, a
    prompt run to its end and its events read."""
    provider = await start_mock(tmp_path / "mock", [[{"text": "hello"}]])
    session = await Session.create(mock_options(provider, tmp_path / "w"))
    stream = session.events()
    await session.prompt("hi")
    kinds = [e["type"] for e in await events_until(stream)]
    state = await session.execute({"type": "get_state"})
    await session.wait_idle()
    return kinds[-1], state["success"], len(provider.requests())


@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_every_awaitable_ends_on_a_loop_in_debug_mode(loop, tmp_path):
    def debug_loop():
        made = LOOPS[loop]()
        made.set_debug(True)
        return made

    assert run(whole_run(tmp_path), loop_factory=debug_loop) == ("agent_settled", True, 1)


DEV_MODE_RUN = """
    import asyncio, pathlib, sys, uvloop
    sys.path[:0] = [{tests!r}]
    from test_loop_handover import whole_run
    with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
        assert runner.get_loop().get_debug()
        print(runner.run(asyncio.wait_for(whole_run(pathlib.Path({tmp!r})), 60)))
"""


def test_a_program_on_uvloop_under_dev_mode_runs_a_prompt_to_its_end(tmp_path):
    script = textwrap.dedent(DEV_MODE_RUN).format(tests=os.path.dirname(os.path.abspath(__file__)), tmp=str(tmp_path))
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", script], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "('agent_settled', True, 1)\n"


class Refused(Exception):
    pass


def refusing(base):
    """A loop of `base` that refuses the engine's next `left` hand-overs
    (None: every one), as a loop whose scheduling fails does."""

    class RefusingLoop(base):
        left = 0

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            if getattr(callback, "__name__", "") in HAND_OVERS and self.left != 0:
                if self.left is not None:
                    self.left -= 1
                raise Refused("the loop took no callback")
            return super().call_soon_threadsafe(callback, *args, **kwargs)

    return RefusingLoop


async def awaited_outcome(awaitable):
    try:
        await awaitable
    except Refused as e:
        return str(e)
    return "done"


async def a_mock_start(tmp_path):
    asyncio.get_running_loop().left = 1
    return await awaited_outcome(start_mock(tmp_path / "mock", [[{"text": "hello"}]]))


async def a_session(tmp_path):
    provider = await start_mock(tmp_path / "mock", [[{"text": "hello"}]])
    asyncio.get_running_loop().left = 1
    return await awaited_outcome(Session.create(mock_options(provider, tmp_path / "w")))


async def idle_session(tmp_path):
    """A session and the mock it calls (which serves while it is held)."""
    provider = await start_mock(tmp_path / "mock", [[{"text": "hello"}]])
    return provider, await Session.create(mock_options(provider, tmp_path / "w"))


async def a_prompt(tmp_path):
    provider, session = await idle_session(tmp_path)
    asyncio.get_running_loop().left = 1
    return await awaited_outcome(session.prompt("hi"))


async def a_command(tmp_path):
    provider, session = await idle_session(tmp_path)
    asyncio.get_running_loop().left = 1
    return await awaited_outcome(session.execute({"type": "get_state"}))


async def a_read(tmp_path):
    provider, session = await idle_session(tmp_path)
    stream = session.events()
    # A task awaits a read before anything is sent: the engine wakes the
    # read from one of its threads.
    reading = asyncio.ensure_future(awaited_outcome(stream.__anext__()))
    await asyncio.sleep(0)
    asyncio.get_running_loop().left = 1
    session.prompt_detached("hi")
    got = await reading
    # The stream goes on for the next read.
    assert (await events_until(stream))[-1]["type"] == "agent_settled"
    assert len(provider.requests()) == 1
    return got


# Each awaitable with its engine-side hand-overs refused once it is asked.
@pytest.mark.parametrize("ask", [a_mock_start, a_session, a_prompt, a_command, a_read])
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_an_awaitable_whose_hand_over_the_loop_refused_ends_with_the_refusal(ask, loop, tmp_path):
    assert run(ask(tmp_path), loop_factory=refusing(LOOPS[loop])) == "the loop took no callback"


@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_a_refusal_the_loop_refuses_too_is_reported(loop, tmp_path):
    reported = []
    seen = threading.Event()

    def hook(unraisable):
        reported.append(unraisable.exc_value)
        seen.set()

    async def main():
        asyncio.get_running_loop().left = None
        pending = asyncio.ensure_future(start_mock(tmp_path / "mock", [[{"text": "hello"}]]))
        assert await asyncio.to_thread(seen.wait, 30)
        pending.cancel()

    before = sys.unraisablehook
    sys.unraisablehook = hook
    try:
        run(main(), loop_factory=refusing(LOOPS[loop]))
    finally:
        sys.unraisablehook = before
    assert [str(e) for e in reported] == ["the loop took no callback"]
