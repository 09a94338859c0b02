"""One read shared by a task awaiting it and another waiter (a `gather`,
`wait_for`, `asyncio.wait`, `as_completed`, `shield`, another task, a
done-callback): whenever the awaiting task is cut, every other waiter
completes as it would on asyncio's own future, nothing raises inside the
loop, and the event reaches the stream once — to a waiter, or to the next
read when nobody received it. The program keeps the read all along: a
waiter that can no longer receive it (a callback that ran, a wait whose
caller never asks for the result) leaves the event to the next read at
once.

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


async def wait_with_timeout_then_result(read):
    done, _ = await asyncio.wait([read], timeout=SETTLE)
    return read.result() if read in done else "not done"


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


def looked_at_by_a_done_callback(read, remove_once_run=False):
    """A callback that sees the read done and asks for nothing."""
    told = asyncio.get_running_loop().create_future()

    def look(done):
        saw = "cancelled" if done.cancelled() else "done"
        if remove_once_run:
            saw += f", {done.remove_done_callback(look)} removed"
        told.set_result(saw)

    read.add_done_callback(look)
    return told


def callback_removed_before_it_ran(read):
    told = asyncio.get_running_loop().create_future()

    def never(_):
        # Run all the same, this raises inside the loop.
        told.set_result("ran")

    read.add_done_callback(never)
    assert read.remove_done_callback(never) == 1
    told.set_result("removed")
    return told


async def waited_for_only(read, timeout=None):
    """`asyncio.wait` whose caller never asks for the result."""
    done, _ = await asyncio.wait([read], timeout=timeout)
    return "done" if read in done else "not done"


async def first_completed_given_up(read):
    """`as_completed` whose one awaitable is dropped unawaited."""
    next(asyncio.as_completed([read])).close()
    return "given up"


async def shielded_past_its_timeout(read):
    """A shield cut by its timeout before the event comes: the shield's
    callback stays on the read and finds its own future cancelled."""
    async with asyncio.timeout(0):
        return await asyncio.shield(read)


async def awaited_in_a_cut_task_group(read):
    async def fail():
        raise LookupError("a sibling fails")

    try:
        async with asyncio.TaskGroup() as group:
            group.create_task(await_it(read))
            group.create_task(fail())
    except* LookupError:
        pass
    return "group cut"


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
    # Waiters that never receive the event.
    "done-callback that only looks": looked_at_by_a_done_callback,
    "done-callback removed once it ran": lambda read: looked_at_by_a_done_callback(read, remove_once_run=True),
    "done-callback removed before it ran": callback_removed_before_it_ran,
    "wait, result never asked": lambda read: asyncio.ensure_future(waited_for_only(read)),
    "wait with a timeout, result never asked": lambda read: asyncio.ensure_future(waited_for_only(read, SETTLE)),
    "wait with a timeout": lambda read: asyncio.ensure_future(wait_with_timeout_then_result(read)),
    "as_completed given up": lambda read: asyncio.ensure_future(first_completed_given_up(read)),
    "shield cut by its timeout": lambda read: asyncio.ensure_future(shielded_past_its_timeout(read)),
    "task group cut": lambda read: asyncio.ensure_future(awaited_in_a_cut_task_group(read)),
    "shield, cut with the task": lambda read: asyncio.ensure_future(shielded(read)),
    "wait, cut with the task": lambda read: asyncio.ensure_future(wait_then_result(read)),
    "as_completed, cut with the task": lambda read: asyncio.ensure_future(first_completed(read)),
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
    task is cut at `moment`, and the waiter with it when it is "cut with
    the task" (as a task group cuts all its tasks at once). Returns what
    the task and the waiter saw."""
    loop = asyncio.get_running_loop()
    join = WAITERS.get(waiter)
    late = waiter is not None and waiter.endswith("once done")
    cut_too = waiter is not None and waiter.endswith("cut with the task")
    read = source.read()
    received = loop.create_future()
    arrived = loop.create_future()

    async def first():
        received.set_result(seen(await read))
        await forever()

    task = asyncio.ensure_future(first())
    waiters = [join(read)] if join is not None and not late else []

    def cut():
        task.cancel()
        if cut_too:
            waiters[0].cancel()

    # Enough turns for a waiter that ends before the event (a task group
    # cut by a sibling) to have done so.
    await loop_turns(8)

    def on_done(_):
        if late:
            waiters.append(join(read))
        if moment == "between done and resume":
            cut()
        arrived.set_result(None)

    if moment == "before the event":
        cut()
        await asyncio.wait([task, *waiters[:1 if cut_too else 0]])
        if late:
            waiters.append(join(read))
    # A waiter may have cancelled the read already, which the event then
    # never makes done.
    cancelled_early = read.cancelled()
    source.let_event_go(on_done)
    if moment != "before the event" and not cancelled_early:
        await arrived
    if moment == "after resume" and not cancelled_early:
        await received
        cut()
    _, pending = await asyncio.wait([task, *waiters], timeout=SETTLE)
    assert not pending, f"still waiting after {SETTLE} s: {pending}"
    return {
        "task received": outcome(received) if received.done() else None,
        "task": outcome(task),
        "waiters": [outcome(w) for w in waiters],
        "done for the event": arrived.done(),
    }


def got_the_event(seen_by):
    return seen_by["task received"] == "a" or any(w in ("a", ["a"]) for w in seen_by["waiters"])


async def idle_stream(tmp_path):
    provider = await start_mock(tmp_path / "mock", [])
    session = await Session.create(mock_options(provider, tmp_path / "w"))
    return session, session.events()


async def events_after(session, stream, seen_by):
    """The texts the stream's next reads get: "a" first when nobody received
    it, then "b" once steered. An "a" that made the cut read done is there
    already: the next read must be done at once, whoever keeps the cut
    read. The hook goes first."""
    asyncio.get_running_loop().after_ready = None
    gc.collect()
    texts = []
    if not got_the_event(seen_by):
        read = stream.__anext__()
        if seen_by["done for the event"] and not read.done():
            return ["the next read waits for an event the stream holds"]
        texts.append(seen(await asyncio.wait_for(read, SETTLE)))
    session.steer("b")
    texts.append(seen(await next_event(stream)))
    return texts


def given_at_last(read):
    """What a read kept all along gives when asked once the next reads have
    taken the events: its own event once received, nothing else."""
    try:
        return seen(read.result())
    except asyncio.CancelledError:
        return "cancelled"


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
        # The program keeps the read to the end.
        source = StreamRead(stream, session)
        seen_by = await shared_read(source, waiter, moment)
        after = await events_after(session, stream, seen_by)
        at_last = given_at_last(source.r)
        gc.collect()
        await loop_turns()
        return seen_by, after, at_last, faults

    expected, reference_faults = run(reference())
    assert reference_faults == []
    seen_by, after, at_last, faults = run(on_a_read(), loop_factory=ReadyHookLoop)
    assert seen_by == expected
    assert after == (["b"] if got_the_event(expected) else ["a", "b"])
    assert at_last == ("a" if got_the_event(expected) else "cancelled")
    assert faults == []


@pytest.mark.parametrize("moment", ["before the event", "between done and resume"])
def test_a_read_cut_with_nobody_else_waiting_is_a_cancelled_future(moment, tmp_path):
    async def main():
        loop = asyncio.get_running_loop()
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        source = StreamRead(stream, session)
        seen_by = await shared_read(source, None, moment)
        assert seen_by == {
            "task received": None,
            "task": "cancelled",
            "waiters": [],
            "done for the event": moment != "before the event",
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
        assert await events_after(session, stream, seen_by) == ["a", "b"]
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


async def gathered(read):
    return (await asyncio.gather(read))[0]


# Receivers that a done-callback of the read wakes: each asks for the result
# a step after the callback ran.
WOKEN_RECEIVERS = {
    "wait_for": lambda read: asyncio.wait_for(read, SETTLE),
    "wait": wait_then_result,
    "as_completed": first_completed,
    "gather": gathered,
}


@pytest.mark.parametrize("awaiter", ["none", "cut as the read became done"])
@pytest.mark.parametrize("turns", range(4))
@pytest.mark.parametrize("receiver", sorted(WOKEN_RECEIVERS))
def test_a_read_keeps_its_event_for_the_task_its_callback_woke(receiver, turns, awaiter, tmp_path):
    """A second reader of the stream starts its read `turns` loop turns after
    the first read became done, before or after the first read's receiver
    stepped: the first read still gets "a", the second "b". A task awaiting
    the first read as well and cut there changes nothing."""

    async def main():
        loop = asyncio.get_running_loop()
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        first = stream.__anext__()
        received = asyncio.ensure_future(WOKEN_RECEIVERS[receiver](first))
        cut = asyncio.ensure_future(await_it(first)) if awaiter != "none" else None
        await loop_turns()
        second = loop.create_future()

        def start_second(left):
            if left > 0:
                loop.call_soon(start_second, left - 1)
            else:
                second.set_result(asyncio.ensure_future(next_event(stream, SETTLE)))

        def on_ready(read):
            if read is not first:
                return
            if cut is not None:
                cut.cancel()
            start_second(turns)

        loop.after_ready = on_ready
        session.steer("a")
        got = [seen(await received)]
        loop.after_ready = None
        other = await second
        session.steer("b")
        got.append(seen(await other))
        if cut is not None:
            got.append(outcome(cut) if cut.done() else "still waiting")
        return got, faults

    expected = ["a", "b"] if awaiter == "none" else ["a", "b", "cancelled"]
    assert run(main(), loop_factory=ReadyHookLoop) == (expected, [])


async def kept_past_a_shield_timeout(stream, session):
    read = stream.__anext__()
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0):
            await asyncio.shield(read)
    # The other read waits behind the kept one before the event comes.
    other = asyncio.ensure_future(next_event(stream, SETTLE))
    await loop_turns()
    session.steer("a")
    first = await asyncio.wait_for(read, SETTLE)
    session.steer("b")
    return [seen(first), seen(await other)]


async def three_gathered(stream, session):
    reads = asyncio.ensure_future(asyncio.gather(*(stream.__anext__() for _ in range(3))))
    for text in "abc":
        await loop_turns()
        session.steer(text)
    return seen(await asyncio.wait_for(reads, SETTLE))


async def callback_ran_then_awaited(stream, session):
    read = stream.__anext__()
    told = told_by_a_done_callback(read)
    session.steer("a")
    await told
    other = asyncio.ensure_future(next_event(stream, SETTLE))
    await loop_turns()
    first = await read
    session.steer("b")
    return [seen(first), seen(await other)]


# Reads nobody gave up on, whose waiters' callbacks ran long before anyone
# asks for the item: each keeps its own event, while another read of the
# stream waits for the next.
KEPT = {
    "shield past its timeout, awaited again": kept_past_a_shield_timeout,
    "gather of three reads, one event at a time": three_gathered,
    "done-callback ran, awaited later": callback_ran_then_awaited,
}


@pytest.mark.parametrize("case", sorted(KEPT))
def test_a_read_nobody_gave_up_on_keeps_its_event(case, tmp_path):
    async def main():
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        return await KEPT[case](stream, session), faults

    assert run(main()) == (["a", "b"] if case != "gather of three reads, one event at a time" else ["a", "b", "c"], [])


def test_a_done_read_cancelled_gives_its_event_to_the_next_read(tmp_path):
    """`cancel()` on a done read returns False, as on any future, and the
    event goes to the next read at once while the program keeps the read
    and the gather that cut it."""

    async def main():
        faults = recorded_faults()
        session, stream = await idle_stream(tmp_path)
        session.steer("a")
        await loop_turns()
        first, second = stream.__anext__(), stream.__anext__()
        together = asyncio.gather(first, second)
        while not first.done():
            await asyncio.sleep(0)
        together.cancel()
        with pytest.raises(asyncio.CancelledError):
            await together
        assert first.done() and not first.cancelled() and second.cancelled()
        assert first.cancel() is False
        nxt = stream.__anext__()
        assert nxt.done(), "the next read waits for an event the stream holds"
        got = seen(await nxt)
        with pytest.raises(asyncio.CancelledError):
            first.result()
        return got, faults

    assert run(main()) == ("a", [])


# Receivers that keep no more of the event than asyncio's own helpers keep
# of a future's result: no settling turn or hold keeps the read, and the
# event with it.
REFERENCE_RECEIVERS = {"await": await_it, "shield": shielded, **WOKEN_RECEIVERS}


@pytest.mark.parametrize("receiver", sorted(REFERENCE_RECEIVERS))
def test_an_event_received_is_held_as_a_future_result_is(receiver, tmp_path):
    import sys

    receive = REFERENCE_RECEIVERS[receiver]

    async def reference():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_result, {"steering": ["a"]})
        event = await receive(fut)
        del fut
        gc.collect()
        return seen(event), sys.getrefcount(event)

    async def on_a_read():
        session, stream = await idle_stream(tmp_path)
        session.steer("a")
        event = await receive(stream.__anext__())
        gc.collect()
        return seen(event), sys.getrefcount(event)

    (text, count), (expected_text, expected_count) = run(on_a_read()), run(reference())
    assert text == expected_text
    # asyncio's own future is still held by the step that resumes its task.
    assert count <= expected_count
