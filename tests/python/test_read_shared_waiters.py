"""One read shared by a task awaiting it and another waiter (a `gather`,
`wait_for`, `asyncio.wait`, `as_completed`, `shield`, another task, a
done-callback): whenever the awaiting task is cut, every other waiter
completes as it would on asyncio's own future, nothing raises inside the
loop, and the event reaches the stream once — to a waiter, or to the next
read when nobody received it.

Each case runs twice, the same way: on a plain asyncio future, which gives
what every waiter should see, and on a read of a session's stream. The
event is held until the test lets it go (a steer of an idle session), and
a loop hook cuts the awaiting task right after the read became done,
before anything it woke has run."""

import asyncio
import gc

import pytest

from conftest import ReadyHookLoop, forever, mock_options, next_event, run, start_mock
from ralo_sdk import Session

# A bound on waiting for every waiter: a waiter still pending by then hung.
SETTLE = 20


def seen(value):
    """What a waiter got, alike for a read and a plain future: an event is
    told by the steering text it carries."""
    if isinstance(value, list):
        return [seen(v) for v in value]
    if isinstance(value, dict):
        return value["steering"][-1]
    return value


def outcome(fut):
    if fut.cancelled():
        return "cancelled"
    if fut.exception() is not None:
        return type(fut.exception()).__name__
    return seen(fut.result())


async def wait_then_result(read):
    await asyncio.wait([read])
    return read.result()


async def await_it(read):
    return await read


async def first_completed(read):
    for next_done in asyncio.as_completed([read]):
        return await next_done


async def shielded(read):
    return await asyncio.shield(read)


def told_by_a_done_callback(read):
    told = asyncio.get_running_loop().create_future()

    def tell(done):
        # Run twice, this raises inside the loop, which the test records.
        told.set_result("cancelled" if done.cancelled() else seen(done.result()))

    read.add_done_callback(tell)
    return told


# How the second waiter waits: each gives the future whose outcome is its
# own. "once done" waiters join when the event arrives, before the
# awaiting task is cut; the others are waiting before the event.
WAITERS = {
    "gather": asyncio.gather,
    "gather once done": asyncio.gather,
    "wait_for": lambda read: asyncio.ensure_future(asyncio.wait_for(read, SETTLE)),
    # Its own timeout ends it at the latest, even over a gather that hangs.
    "wait_for over gather": lambda read: asyncio.ensure_future(asyncio.wait_for(asyncio.gather(read), 2)),
    "wait": lambda read: asyncio.ensure_future(wait_then_result(read)),
    "as_completed": lambda read: asyncio.ensure_future(first_completed(read)),
    "shield": lambda read: asyncio.ensure_future(shielded(read)),
    "another task": lambda read: asyncio.ensure_future(await_it(read)),
    "done-callback": told_by_a_done_callback,
    "done-callback once done": told_by_a_done_callback,
}

MOMENTS = ["before the event", "between done and resume", "after resume"]


class PlainFuture:
    """asyncio's own future standing for the read: the reference."""

    def read(self):
        self.fut = asyncio.get_running_loop().create_future()
        return self.fut

    def let_event_go(self, on_done):
        if not self.fut.done():
            self.fut.set_result("a")
            on_done(self.fut)


class StreamRead:
    def __init__(self, stream, session):
        self.stream = stream
        self.session = session

    def read(self):
        self.r = self.stream.__anext__()
        return self.r

    def let_event_go(self, on_done):
        asyncio.get_running_loop().after_ready = lambda read: read is self.r and on_done(read)
        self.session.steer("a")


def recorded_faults():
    faults = []
    asyncio.get_running_loop().set_exception_handler(lambda _, context: faults.append(context))
    return faults


async def loop_turns(n=3):
    """The loop's turns for tasks just made to take their first steps and
    wait; counted in turns, not time."""
    for _ in range(n):
        await asyncio.sleep(0)


async def shared_read(source, waiter, moment):
    """A task awaits one read of `source` with a second waiter on it; the
    task is cut at `moment`. Returns what the task and the waiter saw."""
    loop = asyncio.get_running_loop()
    join = WAITERS.get(waiter)
    late = waiter is not None and waiter.endswith("once done")
    read = source.read()
    received = loop.create_future()
    arrived = loop.create_future()

    async def first():
        received.set_result(seen(await read))
        await forever()

    task = asyncio.ensure_future(first())
    waiters = [join(read)] if join is not None and not late else []
    await loop_turns()

    def on_done(_):
        if late:
            waiters.append(join(read))
        if moment == "between done and resume":
            task.cancel()
        arrived.set_result(None)

    if moment == "before the event":
        task.cancel()
        await asyncio.wait([task])
        if late:
            waiters.append(join(read))
    source.let_event_go(on_done)
    if moment != "before the event":
        await arrived
    if moment == "after resume":
        await received
        task.cancel()
    _, pending = await asyncio.wait([task, *waiters], timeout=SETTLE)
    assert not pending, f"still waiting after {SETTLE} s: {pending}"
    return {
        "task received": outcome(received) if received.done() else None,
        "task": outcome(task),
        "waiters": [outcome(w) for w in waiters],
    }


def got_the_event(seen_by):
    return seen_by["task received"] == "a" or any(w in ("a", ["a"]) for w in seen_by["waiters"])


async def idle_stream(tmp_path):
    provider = await start_mock(tmp_path / "mock", [])
    session = await Session.create(mock_options(provider, tmp_path / "w"))
    return session, session.events()


async def events_after(session, stream, received):
    """The texts the stream's next reads get once "b" is steered: "a" first
    when nobody received it. The hook and the read it looked for go first."""
    asyncio.get_running_loop().after_ready = None
    gc.collect()
    session.steer("b")
    return [seen(await next_event(stream)) for _ in range(1 if received else 2)]


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("waiter", sorted(WAITERS))
def test_every_waiter_of_a_shared_read_completes_as_on_an_asyncio_future(waiter, moment, tmp_path):
    async def reference():
        faults = recorded_faults()
        seen_by = await shared_read(PlainFuture(), waiter, moment)
        return seen_by, faults

    async def on_a_read():
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        seen_by = await shared_read(StreamRead(stream, session), waiter, moment)
        after = await events_after(session, stream, got_the_event(seen_by))
        gc.collect()
        await loop_turns()
        return seen_by, after, faults

    expected, reference_faults = run(reference())
    assert reference_faults == []
    seen_by, after, faults = run(on_a_read(), loop_factory=ReadyHookLoop)
    assert seen_by == expected
    assert after == (["b"] if got_the_event(expected) else ["a", "b"])
    assert faults == []


@pytest.mark.parametrize("moment", ["before the event", "between done and resume"])
def test_a_read_cut_with_nobody_else_waiting_is_a_cancelled_future(moment, tmp_path):
    async def main():
        loop = asyncio.get_running_loop()
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        source = StreamRead(stream, session)
        assert await shared_read(source, None, moment) == {
            "task received": None,
            "task": "cancelled",
            "waiters": [],
        }
        read = source.r
        assert read.done() and read.cancelled()
        for look in (read.result, read.exception):
            with pytest.raises(asyncio.CancelledError):
                look()
        calls = []
        read.add_done_callback(lambda done: calls.append(done.cancelled()))
        # Every helper over it ends at once, as over a cancelled future.
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(asyncio.gather(read), SETTLE)
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(read, SETTLE)
        done, _ = await asyncio.wait([read], timeout=SETTLE)
        assert done == {read}
        await loop_turns()
        assert calls == [True]
        del read, done
        source.r = None
        assert await events_after(session, stream, received=False) == ["a", "b"]
        # A timeout over a read whose event is held fires on time, and the
        # read it cancelled leaves the next event to the next read.
        start = loop.time()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(asyncio.gather(stream.__anext__()), 0.2)
        assert loop.time() - start < SETTLE
        session.steer("c")
        assert seen(await next_event(stream)) == "c"
        gc.collect()
        await loop_turns()
        return faults

    assert run(main(), loop_factory=ReadyHookLoop) == []
