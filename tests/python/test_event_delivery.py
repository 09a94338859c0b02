"""How session events reach an `EventStream` reader: a read takes its event
only when its awaiting coroutine resumes with it, so every event reaches
the stream's reads exactly once and in order, however a read is cut (a
cancelled task, `asyncio.timeout`, `wait_for`, a loop closed under it, a
read never awaited); a reader working through a backlog still lets the loop
run its other callbacks."""

import asyncio
import gc
import random
import threading

import pytest

from conftest import ReadyHookLoop, forever, is_read_wake_up, mock_options, run, start_mock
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


def test_a_task_waiting_on_a_stream_lives_with_nothing_else_holding_it(tmp_path):
    # The loop keeps only weak references to its tasks: a consumer task
    # nobody keeps is held by what it waits on, as by an asyncio.Queue.
    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        got = asyncio.get_running_loop().create_future()

        async def consume():
            got.set_result((await stream.__anext__())["type"])

        asyncio.get_running_loop().create_task(consume())
        for _ in range(3):
            await asyncio.sleep(0)
        gc.collect()
        session.steer("wake up")
        return await asyncio.wait_for(got, 30)

    assert run(main()) == "queue_update"


async def receive_awaited(read):
    return await read


async def receive_ensured(read):
    return await asyncio.ensure_future(read)


async def receive_first_completed(read):
    sibling = asyncio.ensure_future(forever())
    done, pending = await asyncio.wait([read, sibling], return_when=asyncio.FIRST_COMPLETED)
    sibling.cancel()
    assert done == {read} and pending == {sibling}
    return read.result()


async def receive_gathered(read):
    (event,) = await asyncio.gather(read)
    return event


async def receive_shielded(read):
    return await asyncio.shield(read)


async def receive_with_wait_for(read):
    return await asyncio.wait_for(read, LONG)


async def receive_with_timeout(read):
    async with asyncio.timeout(LONG):
        return await read


async def receive_as_completed(read):
    for first in asyncio.as_completed([read]):
        return await first


async def receive_by_callback(read):
    done = asyncio.get_running_loop().create_future()
    read.add_done_callback(done.set_result)
    assert await done is read
    return read.result()


RECEIVERS = {
    "await": receive_awaited,
    "ensure_future": receive_ensured,
    "asyncio.wait FIRST_COMPLETED": receive_first_completed,
    "gather": receive_gathered,
    "shield": receive_shielded,
    "wait_for": receive_with_wait_for,
    "asyncio.timeout": receive_with_timeout,
    "as_completed": receive_as_completed,
    "add_done_callback": receive_by_callback,
}


@pytest.mark.parametrize("receiver", sorted(RECEIVERS))
def test_a_read_is_a_future_every_asyncio_helper_takes(receiver, tmp_path):
    receive = RECEIVERS[receiver]

    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        # Events already waiting: each read is done as it is made.
        for text in ("a", "b"):
            session.steer(text)
        for _ in range(2):
            read = stream.__anext__()
            assert isinstance(read, asyncio.Future) and read.done()
            got.append(tag(await receive(read)))
            # Received once, kept: the read answers again with the same event.
            assert tag(read.result()) == got[-1] and read.exception() is None
        # An event that comes while the read waits.
        read = stream.__anext__()
        assert not read.done()
        receiving = asyncio.ensure_future(receive(read))
        await asyncio.sleep(0)
        session.steer("c")
        got.append(tag(await asyncio.wait_for(receiving, 30)))
        # A read cancelled while it waits has taken nothing.
        read = stream.__anext__()
        assert read.cancel() and read.cancelled()
        session.steer("d")
        got.append(tag(await asyncio.wait_for(receive(stream.__anext__()), 30)))
        return got

    assert run(main()) == ["a", "b", "c", "d"]


def test_a_read_with_no_time_to_wait_gets_an_event_already_there(tmp_path):
    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0)
        session.steer("a")
        first = await asyncio.wait_for(stream.__anext__(), 0)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0)
        session.steer("b")
        async with asyncio.timeout(0):
            second = await stream.__anext__()
        return [tag(first), tag(second)]

    assert run(main()) == ["a", "b"]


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


class HandOverLoop(ReadyHookLoop):
    """Tells the test when the engine has handed it the wake-up of the read
    it watches (of any read while it watches none), and lets the test move
    its clock, so that a timeout expires at the moment the test chooses.
    Only the read's own wake-up counts: the engine hands the loop other
    things as well, and may wake a read more than once."""

    offset = 0.0
    watched = None

    def __init__(self):
        super().__init__()
        self.handed = threading.Event()

    def time(self):
        return super().time() + self.offset

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        handle = super().call_soon_threadsafe(callback, *args, **kwargs)
        if is_read_wake_up(callback) and (self.watched is None or self.watched is args[0]):
            self.handed.set()
        return handle


LONG = 1000  # a timeout that expires only when the test moves the clock


def cut_by_cancel(loop, reader):
    reader.cancel()


def cut_by_timeout(loop, reader):
    loop.offset += 2 * LONG


# Readers of one event, each through an asyncio helper; each keeps the read
# it made in `made`.
async def read_plainly(stream, made=None):
    read = stream.__anext__()
    if made is not None:
        made.append(read)
    return await read


async def read_with_timeout(stream, made):
    async with asyncio.timeout(LONG):
        return await read_plainly(stream, made)


async def read_with_wait_for(stream, made):
    made.append(stream.__anext__())
    return await asyncio.wait_for(made[-1], LONG)


async def read_with_wait(stream, made):
    made.append(stream.__anext__())
    sibling = asyncio.ensure_future(forever())
    try:
        done, _ = await asyncio.wait([made[-1], sibling], return_when=asyncio.FIRST_COMPLETED)
        return next(iter(done)).result()
    finally:
        sibling.cancel()


async def read_with_gather(stream, made):
    made.append(stream.__anext__())
    event, _ = await asyncio.gather(made[-1], forever())
    return event


async def read_with_shield(stream, made):
    made.append(stream.__anext__())
    return await asyncio.shield(made[-1])


async def read_with_as_completed(stream, made):
    made.append(stream.__anext__())
    for first in asyncio.as_completed([made[-1]]):
        return await first


async def read_never_awaited(stream, made):
    made.append(stream.__anext__())
    await forever()


# reader, cut, and whether the read itself keeps its event when the cut
# comes after it is done: `gather` asks its children for their results as
# they finish, so the event was received (as any future's result would be)
# and stays in the read; every other way leaves it to the stream's next read.
CUTS = {
    "await, task.cancel": (read_plainly, cut_by_cancel, False),
    "asyncio.timeout": (read_with_timeout, cut_by_timeout, False),
    "wait_for": (read_with_wait_for, cut_by_timeout, False),
    "wait_for, task.cancel": (read_with_wait_for, cut_by_cancel, False),
    "asyncio.wait FIRST_COMPLETED, task.cancel": (read_with_wait, cut_by_cancel, False),
    "gather with a sibling, task.cancel": (read_with_gather, cut_by_cancel, True),
    "shield, task.cancel": (read_with_shield, cut_by_cancel, False),
    "as_completed, task.cancel": (read_with_as_completed, cut_by_cancel, False),
    "never awaited, task.cancel": (read_never_awaited, cut_by_cancel, False),
}

# When the cut comes: with the engine's wake-up for the read queued on the
# loop (the read has claimed nothing yet), or once that wake-up has run (the
# read is done, its event still in the stream) and before anything awaiting
# it has resumed.
MOMENTS = ("wake-up queued", "read done")


def tag(event):
    return event["steering"][-1]


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("cut", sorted(CUTS))
def test_a_read_cut_once_its_event_is_on_the_way_leaves_it_to_the_next_read(cut, moment, tmp_path):
    """The worst moments: the engine has handed the read's wake-up to the
    loop, and the cut comes in the same round, before the read has run it or
    before the reading task has resumed."""
    rounds = 10
    read, cut_it, kept_when_done = CUTS[cut]

    async def main():
        loop = asyncio.get_running_loop()
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        for i in range(rounds):
            made = []
            reader = asyncio.ensure_future(read(stream, made))
            # Twice: a wait_for's inner task needs a round of its own to
            # start its read.
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            loop.watched = made[0]
            loop.handed.clear()
            if moment == "read done":
                # Cut from the loop's hook, right after the wake-up that made
                # the read done and before anything it woke has run.
                cut_done = loop.create_future()

                # The hook holds the list, not the read: a read kept alive
                # would keep its event from the stream's next read.
                def cut_once_done(r, made=made, reader=reader, cut_done=cut_done):
                    if made and r is made[0] and not cut_done.done():
                        cut_it(loop, reader)
                        cut_done.set_result(None)

                loop.after_ready = cut_once_done
                session.steer(f"a{i}")
                await asyncio.wait_for(cut_done, 30)
                loop.after_ready = None
            else:
                session.steer(f"a{i}")
                # The loop is held (no await) until the engine has handed
                # the read's wake-up to it; the cut is then due in the same
                # round, before the wake-up runs.
                assert loop.handed.wait(30)
                cut_it(loop, reader)
            loop.watched = None
            seen = []
            try:
                seen.append(tag(await reader))
            except (asyncio.CancelledError, TimeoutError):
                pass
            if kept_when_done and moment == "read done":
                seen.append(tag(made[0].result()))
            made.clear()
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


async def read_beside_a_stop_signal(stream, out, rng):
    """The serving pattern: each read raced against a signal that fires at
    random; a read that loses is dropped."""
    loop = asyncio.get_running_loop()
    while not out or out[-1]["type"] != "agent_settled":
        stop = loop.create_future()
        loop.call_later(rng.choice((0, 0.0002, 0.0005, 0.001)), lambda f=stop: f.done() or f.set_result(None))
        read = stream.__anext__()
        done, _ = await asyncio.wait([read, stop], return_when=asyncio.FIRST_COMPLETED)
        if read in done:
            out.append(read.result())


async def read_shielded_under_timeouts(stream, out, rng):
    """A shielded read outlives its timeout. `shield` receives the event
    into the future it returns as soon as the read is done, so a timeout
    that comes after that finds it in the read, as any future's result.
    A read done already is awaited itself (`shield` hands it back as it
    is): a timeout before it resumes cancels it, and the event goes to the
    next read."""
    while not out or out[-1]["type"] != "agent_settled":
        read = stream.__anext__()
        try:
            async with asyncio.timeout(rng.choice((0, 0.0002, 0.0005, 0.001))):
                out.append(await asyncio.shield(read))
        except TimeoutError:
            if read.done() and not read.cancelled():
                out.append(read.result())


READERS = {
    "asyncio.timeout": read_cut_by_timeouts,
    "wait_for": read_cut_by_wait_for,
    "task.cancel": read_in_tasks_cancelled_at_random,
    "asyncio.wait beside a stop signal": read_beside_a_stop_signal,
    "shield under asyncio.timeout": read_shielded_under_timeouts,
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
