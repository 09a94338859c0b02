"""How session events reach an `EventStream` reader: a read takes its event
only when its awaiting coroutine resumes with it, so every event reaches
the stream's reads exactly once and in order, however a read is cut (a
cancelled task, `asyncio.timeout`, `wait_for`, a loop closed under it, a
read never awaited); a reader working through a backlog still lets the loop
run its other callbacks."""

import asyncio
import random
import threading

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session


async def idle_session(tmp_path, **extra):
    provider = await start_mock(tmp_path / "mock", [])
    return await Session.create(mock_options(provider, tmp_path / "w", **extra))


def test_a_read_takes_its_event_only_when_it_is_awaited(tmp_path):
    async def main():
        session = await idle_session(tmp_path, event_capacity=2)
        stream = session.events()
        # Three events into a ring of two: the first read hears of the lost
        # one, then the two kept come.
        for text in ("a", "b", "c"):
            session.steer(text)
        # A read with no running loop is refused before it takes anything.
        with pytest.raises(RuntimeError, match="no running event loop"):
            await asyncio.to_thread(stream.__anext__)
        # Reads made and let go of unawaited take nothing; reads awaited
        # out of the order they were made get the events in the order they
        # are awaited.
        for _ in range(3):
            stream.__anext__()
        first, second, third = stream.__anext__(), stream.__anext__(), stream.__anext__()
        return [await third, await first, await second]

    events = run(main())
    assert events[0] == {"type": "event_lag", "skipped": 1}
    assert [e["steering"] for e in events[1:]] == [["a", "b"], ["a", "b", "c"]]


def test_reading_a_backlog_gives_the_loop_turns(tmp_path):
    backlog = 100

    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        for i in range(backlog):
            session.follow_up(f"m{i}")
        loop = asyncio.get_running_loop()
        ran_at = []
        read = 0
        loop.call_soon(lambda: ran_at.append(read))
        while read < backlog:
            # Awaited directly: a timeout wrapper would give the loop a turn
            # of its own at every read.
            event = await stream.__anext__()
            assert len(event["followUp"]) == read + 1
            read += 1
        return ran_at

    ran_at = run(main())
    # The callback ran while the backlog was being read, not after it.
    assert ran_at and ran_at[0] < backlog


class HandOverLoop(asyncio.SelectorEventLoop):
    """Tells the test when an engine thread has handed something to it, and
    lets the test move its clock, so that a timeout expires at the moment
    the test chooses."""

    offset = 0.0

    def __init__(self):
        super().__init__()
        self.handed = threading.Event()

    def time(self):
        return super().time() + self.offset

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.handed.set()
        return handle


LONG = 1000  # a timeout that expires only when the test moves the clock


async def read_cut_by_cancel(stream, loop, reader):
    loop.call_soon(reader.cancel)


async def read_cut_by_timeout(stream, loop, reader):
    loop.offset += 2 * LONG


async def read_with_timeout(stream):
    async with asyncio.timeout(LONG):
        return await stream.__anext__()


async def read_with_wait_for(stream):
    return await asyncio.wait_for(stream.__anext__(), LONG)


async def read_plainly(stream):
    return await stream.__anext__()


CUTS = {
    "task.cancel": (read_plainly, read_cut_by_cancel),
    "asyncio.timeout": (read_with_timeout, read_cut_by_timeout),
    "wait_for": (read_with_wait_for, read_cut_by_timeout),
}


def tag(event):
    return event["steering"][-1]


@pytest.mark.parametrize("cut", sorted(CUTS))
def test_a_read_cut_once_its_event_is_on_the_way_leaves_it_to_the_next_read(cut, tmp_path):
    """The worst moment: the engine has handed the read's wake-up (or, if it
    took the event for the read, the event) to the loop, and the cut comes
    in the same round, before the reading task has resumed."""
    rounds = 20
    read, cut_it = CUTS[cut]

    async def main():
        loop = asyncio.get_running_loop()
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        for i in range(rounds):
            reader = asyncio.ensure_future(read(stream))
            # Twice: a wait_for's inner task needs a round of its own to
            # start its read.
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            loop.handed.clear()
            session.steer(f"a{i}")
            # The loop is held (no await) until the engine has handed the
            # read's wake-up to it; the cut is then due in the same round.
            assert loop.handed.wait(30)
            await cut_it(stream, loop, reader)
            seen = []
            try:
                seen.append(tag(await reader))
            except (asyncio.CancelledError, TimeoutError):
                pass
            session.steer(f"b{i}")
            while not seen or seen[-1] != f"b{i}":
                seen.append(tag(await asyncio.wait_for(stream.__anext__(), 30)))
            got.append(seen)
        return got

    with asyncio.Runner(loop_factory=HandOverLoop) as runner:
        # Bounded beyond the clock's moves.
        got = runner.run(asyncio.wait_for(main(), 120 + rounds * 2 * LONG))
    assert got == [[f"a{i}", f"b{i}"] for i in range(rounds)]


def test_a_read_whose_loop_closed_before_its_wake_up_ran_leaves_its_event_to_the_next_read(tmp_path):
    rounds = 10

    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        for i in range(rounds):
            other = HandOverLoop()
            reader = other.create_task(read_plainly(stream))
            reader._log_destroy_pending = False
            # The read starts on the other loop (in a thread of its own) and
            # waits; the wake-up for it is queued on that loop, which is
            # closed without running it.
            await asyncio.to_thread(other.run_until_complete, asyncio.sleep(0))
            session.steer(f"a{i}")
            assert await asyncio.to_thread(other.handed.wait, 30)
            other.close()
            session.steer(f"b{i}")
            first = await asyncio.wait_for(stream.__anext__(), 30)
            second = await asyncio.wait_for(stream.__anext__(), 30)
            got.append((tag(first), tag(second)))
        return got

    assert run(main()) == [(f"a{i}", f"b{i}") for i in range(rounds)]


async def read_cut_by_timeouts(stream, out, rng):
    while not out or out[-1]["type"] != "agent_settled":
        try:
            async with asyncio.timeout(rng.choice((0, 0.0002, 0.0005, 0.001))):
                out.append(await stream.__anext__())
        except TimeoutError:
            pass


async def read_cut_by_wait_for(stream, out, rng):
    while not out or out[-1]["type"] != "agent_settled":
        try:
            out.append(await asyncio.wait_for(stream.__anext__(), rng.choice((0.0002, 0.0005, 0.001))))
        except TimeoutError:
            pass


async def read_in_tasks_cancelled_at_random(stream, out, rng):
    async def reader():
        async for event in stream:
            out.append(event)
            if event["type"] == "agent_settled":
                return

    while not out or out[-1]["type"] != "agent_settled":
        task = asyncio.ensure_future(reader())
        await asyncio.sleep(rng.choice((0, 0, 0.0002, 0.0005, 0.001)))
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)


READERS = {
    "asyncio.timeout": read_cut_by_timeouts,
    "wait_for": read_cut_by_wait_for,
    "task.cancel": read_in_tasks_cancelled_at_random,
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reads_cut_again_and_again_get_every_event_of_each_run_once_in_order(reader, tmp_path):
    runs = 40
    read_cut = READERS[reader]

    async def main():
        reply = [{"text": "a reply in several words that stream as deltas"}]
        provider = await start_mock(tmp_path / "mock", [reply] * runs)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        cut = session.events()
        whole = session.events()
        rng = random.Random(47)
        seen, expected = [], []
        for i in range(runs):
            session.prompt_detached(f"prompt {i}")
            got = []
            await read_cut(cut, got, rng)
            seen.append(got)
            # The same run as a stream read without cuts saw it.
            run_events = []
            while not run_events or run_events[-1]["type"] != "agent_settled":
                run_events.append(await asyncio.wait_for(whole.__anext__(), 30))
            expected.append(run_events)
        return seen, expected

    seen, expected = run(main(), timeout=300)
    assert "message_update" in [e["type"] for e in expected[0]]
    for got, whole in zip(seen, expected):
        assert got == whole
