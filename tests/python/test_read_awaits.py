"""Every way of waiting on an `EventStream` read works as with an asyncio
future: the builtin `anext` with or without a default (which asks the read
for a new await iterator at every step), a hand-written driver stepping the
iterator with `send`, several tasks awaiting one read; and reads dropped
without being awaited leave the stream, so a polling loop costs nothing
per event once its reads are gone."""

import asyncio
import gc

import pytest

from conftest import ReadyHookLoop, forever, mock_options, next_event, run, start_mock
from ralo_sdk import Session


async def idle_session(tmp_path):
    provider = await start_mock(tmp_path / "mock", [])
    return await Session.create(mock_options(provider, tmp_path / "w"))


async def by_anext(stream):
    return await anext(stream)


async def by_anext_with_default(stream):
    return await anext(stream, None)


async def by_anext_with_default_under_wait_for(stream):
    return await asyncio.wait_for(anext(stream, None), 1000)


async def as_a_task_waits(wake):
    # As a task takes a future an await iterator yields: the future's
    # blocking flag handed back, then the wait until it is done.
    assert wake._asyncio_future_blocking
    wake._asyncio_future_blocking = False
    await wake


async def by_iterator_sends(stream):
    """A hand-written driver: one iterator, stepped with `send`."""
    steps = stream.__anext__().__await__()
    while True:
        try:
            wake = steps.send(None)
        except StopIteration as stop:
            return stop.value
        if wake is not None:
            await as_a_task_waits(wake)


async def by_a_new_iterator_each_step(stream):
    """As `anext` with a default steps its read."""
    return await await_through_new_iterators(stream.__anext__())


READERS = {
    "anext(stream)": by_anext,
    "anext(stream, None)": by_anext_with_default,
    "wait_for(anext(stream, None))": by_anext_with_default_under_wait_for,
    "iterator.send": by_iterator_sends,
    "a new iterator each step": by_a_new_iterator_each_step,
}


@pytest.mark.parametrize("moment", ["event waiting", "event arriving later"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_every_form_of_read_gets_its_event(reader, moment, tmp_path):
    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        for i in range(3):
            if moment == "event waiting":
                session.steer(f"a{i}")
            task = asyncio.ensure_future(READERS[reader](stream))
            # Its read made and waiting (two rounds: wait_for starts a task).
            for _ in range(3):
                await asyncio.sleep(0)
            if moment == "event arriving later":
                session.steer(f"a{i}")
            got.append((await asyncio.wait_for(task, 30))["steering"][-1])
            # Nothing was held back from the next read.
            session.steer(f"b{i}")
            got.append((await next_event(stream))["steering"][-1])
        return got

    assert run(main()) == [x for i in range(3) for x in (f"a{i}", f"b{i}")]


def test_the_await_iterator_has_send_throw_and_close(tmp_path):
    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        # A pending read: send yields the wake-up to wait on; throw ends the
        # await (and the read) with the exception; close ends it quietly.
        steps = stream.__anext__().__await__()
        assert isinstance(steps.send(None), asyncio.Future)
        with pytest.raises(ValueError):
            steps.throw(ValueError("stop"))
        closing = stream.__anext__()
        quiet = closing.__await__()
        quiet.send(None)
        quiet.close()
        assert closing.cancelled()
        # With an event there: StopIteration carrying it.
        session.steer("x")
        with pytest.raises(StopIteration) as stop:
            stream.__anext__().__await__().send(None)
        return stop.value.value

    assert run(main())["steering"] == ["x"]


async def await_read(read):
    return await read


async def await_through_new_iterators(read):
    """As `anext` with a default: each step, and a cut, through a new
    iterator."""
    while True:
        try:
            wake = read.__await__().send(None)
        except StopIteration as stop:
            return stop.value
        if wake is not None:
            try:
                await as_a_task_waits(wake)
            except BaseException as cut:
                read.__await__().throw(cut)


AWAITS = {"await read": await_read, "a new iterator each step": await_through_new_iterators}


@pytest.mark.parametrize("cancelled", ["one", "both"])
@pytest.mark.parametrize("awaiting", sorted(AWAITS))
def test_tasks_awaiting_one_read_each_get_it_unless_cancelled(awaiting, cancelled, tmp_path):
    """Both tasks are woken by the read; before either resumes, the first
    (or both) is cancelled. The other gets the event; with both cancelled
    the event goes to the stream's next read. The cancel comes from the
    loop's hook, so no done-callback waits on the read as well."""

    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        out = []
        for i in range(3):
            read = stream.__anext__()
            tasks = [asyncio.ensure_future(AWAITS[awaiting](read)) for _ in range(2)]
            for _ in range(2):
                await asyncio.sleep(0)
            doomed = tasks if cancelled == "both" else tasks[:1]
            # Runs once the read is done, before the tasks it woke resume.
            asyncio.get_running_loop().after_ready = lambda r, read=read, doomed=doomed: r is read and [
                t.cancel() for t in doomed
            ]
            session.steer(f"a{i}")
            results = await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 30)
            for task, result in zip(tasks, results):
                if task in doomed:
                    assert isinstance(result, asyncio.CancelledError)
                else:
                    out.append(result["steering"][-1])
            session.steer(f"b{i}")
            while not out or out[-1] != f"b{i}":
                out.append((await next_event(stream))["steering"][-1])
        return out

    assert run(main(), loop_factory=ReadyHookLoop) == [x for i in range(3) for x in (f"a{i}", f"b{i}")]


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts what the engine hands to the loop: one wake-up per listed
    read at each event."""

    handed = 0

    def call_soon_threadsafe(self, *args, **kwargs):
        self.handed += 1
        return super().call_soon_threadsafe(*args, **kwargs)


def live_reads():
    return sum(1 for o in gc.get_objects() if type(o).__name__ == "EventRead")


async def poll_with_wait(stream):
    await asyncio.wait([stream.__anext__()], timeout=0)


async def poll_with_wait_for(stream):
    try:
        await asyncio.wait_for(stream.__anext__(), 0)
    except TimeoutError:
        pass


async def drop(stream):
    stream.__anext__()


async def drop_after_a_callback(stream):
    read = stream.__anext__()
    read.add_done_callback(print)
    read.remove_done_callback(print)


POLLS = {
    "wait([read], timeout=0)": poll_with_wait,
    "wait_for(read, 0)": poll_with_wait_for,
    "read dropped": drop,
    "read dropped after its callback was removed": drop_after_a_callback,
}


@pytest.mark.parametrize("poll", sorted(POLLS))
def test_reads_dropped_unawaited_cost_nothing_per_event(poll, tmp_path):
    polls = 2000

    async def main():
        loop = asyncio.get_running_loop()
        session = await idle_session(tmp_path)
        stream = session.events()
        # A reader task nothing else holds keeps waiting all along.
        got = loop.create_future()

        async def consume():
            got.set_result((await stream.__anext__())["steering"])

        loop.create_task(consume())
        await asyncio.sleep(0)
        before = live_reads()
        for _ in range(polls):
            await POLLS[poll](stream)
        left = live_reads() - before
        gc.collect()
        handed = loop.handed
        session.steer("x")
        assert await asyncio.wait_for(got, 30) == ["x"]
        session.steer("y")
        assert (await next_event(stream))["steering"] == ["x", "y"]
        return left, loop.handed - handed

    with asyncio.Runner(loop_factory=CountingLoop) as runner:
        left, handed = runner.run(asyncio.wait_for(main(), 60))
    assert left <= 1
    # The two events' wake-ups for the consumer and the last read, and the
    # session's own hand-overs: nothing for the reads polled and dropped.
    assert handed < 10, handed
