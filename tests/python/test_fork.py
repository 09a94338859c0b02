"""A process forked after the engine's first use gets a clear RaloError at
once from every call (the engine's threads stay in the parent, and so do the
objects made there), never a hang; one forked before the first use runs an
engine of its own."""

import asyncio
import gc
import multiprocessing
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

import ralo_sdk
from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import MockProvider, RaloError, Session

FORKED = "the engine cannot run in a process forked after its first use"

# How long a child may take before it counts as hung. A refused call
# returns at once; the bound only keeps a hang from hanging the suite.
HANG_BOUND = 20


def in_forked_child(fn):
    """What fn() gave (or raised) in a child forked from this process, as
    text; "hung" when the child did not end within the bound."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            try:
                outcome = f"ok: {fn()}"
            except BaseException as e:  # noqa: B036 - everything goes back to the parent
                outcome = f"{type(e).__name__}: {e}"
            os.write(write_end, outcome.encode())
        finally:
            os._exit(0)
    os.close(write_end)
    try:
        pidfd = os.pidfd_open(pid)
        try:
            ended, _, _ = select.select([pidfd], [], [], HANG_BOUND)
        finally:
            os.close(pidfd)
        if not ended:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hung"
        os.waitpid(pid, 0)
        chunks = []
        while chunk := os.read(read_end, 65536):
            chunks.append(chunk)
        return b"".join(chunks).decode()
    finally:
        os.close(read_end)


@pytest.fixture
def parent(tmp_path):
    """A session of this process that has run one prompt, with its provider
    and an event stream: the engine has started here."""
    tmp = tmp_path

    async def main():
        provider = await start_mock(tmp / "mock", [[{"text": "hello"}]])
        session = await Session.create(mock_options(provider, tmp / "w"))
        stream = session.events()
        await session.prompt("hi")
        await events_until(stream)
        return {"provider": provider, "session": session, "stream": stream, "tmp": tmp}

    return run(main())


async def fresh_engine(p):
    provider = await MockProvider.start(str(p["tmp"] / "child-mock"), [[{"text": "child"}]])
    session = await Session.create(mock_options(provider, p["tmp"] / "child"))
    await session.prompt("hi")


def awaited(call):
    """Runs call() on a running loop and awaits what it gives."""
    async def main():
        return await call()

    return run(main())


# What the child calls: a new engine of its own, or the parent's objects.
CHILD_CALLS = {
    "MockProvider.start, Session.create and prompt": lambda p: run(fresh_engine(p)),
    "Session.create": lambda p: awaited(lambda: Session.create(mock_options(p["provider"], p["tmp"] / "child"))),
    "prompt": lambda p: awaited(lambda: p["session"].prompt("again")),
    "execute": lambda p: awaited(lambda: p["session"].execute({"type": "get_state"})),
    "wait_idle": lambda p: awaited(p["session"].wait_idle),
    "events": lambda p: p["session"].events(),
    "prompt_detached": lambda p: p["session"].prompt_detached("again"),
    "steer": lambda p: p["session"].steer("turn"),
    "follow_up": lambda p: p["session"].follow_up("then"),
    "abort": lambda p: p["session"].abort(),
    "close": lambda p: p["session"].close(),
    "EventStream.__anext__": lambda p: awaited(p["stream"].__anext__),
    "MockProvider.requests": lambda p: p["provider"].requests(),
    "MockProvider.catalog_path": lambda p: p["provider"].catalog_path,
    "MockProvider.stop": lambda p: p["provider"].stop(),
}


@pytest.mark.parametrize("name", sorted(CHILD_CALLS))
def test_a_child_forked_after_the_first_use_is_refused_at_once(parent, name):
    outcome = in_forked_child(lambda: CHILD_CALLS[name](parent))
    assert outcome.startswith(f"RaloError: {FORKED}") and '"spawn" or "forkserver"' in outcome, outcome


def test_a_child_lets_go_of_the_parents_objects_and_the_parent_goes_on(parent):
    def drop_and_exit():
        # Releasing them must not tear down the parent's engine state here.
        parent.clear()
        gc.collect()
        return "dropped"

    assert in_forked_child(drop_and_exit) == "ok: dropped"

    async def again():
        stream = parent["session"].events()
        await parent["session"].prompt("again")
        return [e["type"] for e in await events_until(stream)]

    assert run(again())[-1] == "agent_settled"


def create_in_worker(directory):
    async def main():
        provider = await MockProvider.start(directory, [])
        await Session.create(mock_options(provider, directory))

    asyncio.run(main())


def test_a_multiprocessing_fork_worker_gets_the_error_back_in_the_caller(parent):
    with multiprocessing.get_context("fork").Pool(1) as pool:
        pending = pool.apply_async(create_in_worker, (str(parent["tmp"] / "worker"),))
        with pytest.raises(RaloError, match=f"^{FORKED}"):
            pending.get(HANG_BOUND)


# A process that has only imported the module forks: the child starts an
# engine of its own and runs a prompt; so does the parent afterwards.
BEFORE_FIRST_USE = """
import asyncio, os, sys, tempfile
sys.path[:0] = [{tests!r}, {package!r}]
from conftest import mock_options
from ralo_sdk import MockProvider, Session

async def one_prompt(directory, text):
    provider = await MockProvider.start(os.path.join(directory, "mock"), [[{{"text": text}}]])
    session = await Session.create(mock_options(provider, os.path.join(directory, "w")))
    await session.prompt("hi")
    reply = await session.execute({{"type": "get_last_assistant_text"}})
    return reply["data"]["text"]

child = os.fork()
if child == 0:
    try:
        print("child:", asyncio.run(asyncio.wait_for(one_prompt(tempfile.mkdtemp(), "from the child"), 30)), flush=True)
    finally:
        os._exit(0)
os.waitpid(child, 0)
print("parent:", asyncio.run(one_prompt(tempfile.mkdtemp(), "from the parent")), flush=True)
"""


def test_a_child_forked_before_the_first_use_runs_an_engine_of_its_own(tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    script = textwrap.dedent(BEFORE_FIRST_USE).format(tests=tests, package=package)
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, HOME=str(tmp_path)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "child: from the child\nparent: from the parent\n"
