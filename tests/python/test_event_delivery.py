"""How session events reach an `EventStream` reader: an event already
waiting is handed over at once, without the engine's threads, a reader
working through a backlog still lets the loop run its other callbacks, and
an event taken by a read that is then cut goes to the next read."""

import asyncio
import threading

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session


async def idle_session(tmp_path, **extra):
    provider = await start_mock(tmp_path / "mock", [])
    return await Session.create(mock_options(provider, tmp_path / "w", **extra))


def test_a_waiting_event_is_handed_over_at_once(tmp_path):
    async def main():
        session = await idle_session(tmp_path, event_capacity=2)
        stream = session.events()
        # Three events into a ring of two: the reader first hears of the
        # lost one, then reads the two kept, each future already done.
        for text in ("a", "b", "c"):
            session.steer(text)
        # A read with no running loop is refused before it takes anything.
        with pytest.raises(RuntimeError, match="no running event loop"):
            await asyncio.to_thread(stream.__anext__)
        futures = [stream.__anext__() for _ in range(3)]
        done = [f.done() for f in futures]
        return done, [await f for f in futures]

    done, events = run(main())
    assert done == [True, True, True]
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


def queued_count(event):
    """How many messages the queue update lists (fewer than 100 here)."""
    return len(event["steering"]) + len(event["followUp"])


def test_an_event_of_a_cancelled_next_round_read_goes_to_the_next_read(tmp_path):
    rounds, backlog = 20, 40

    async def main():
        session = await idle_session(tmp_path)
        stream = session.events()
        seen = []
        cancelled = 0
        for _ in range(rounds):
            for i in range(backlog):
                session.follow_up(f"m{i}")
            got = []
            while len(got) < backlog:
                future = stream.__anext__()
                if future.done():
                    got.append(queued_count(future.result()))
                    continue
                # Either the read of each 32nd event, handed over in the
                # loop's next round (cut here before that round), or a read
                # that waits for the engine.
                future.cancel()
                cancelled += 1
                got.append(queued_count(await asyncio.wait_for(stream.__anext__(), 30)))
            seen.append(got)
            await session.execute({"type": "clear_queue"})
            assert queued_count(await asyncio.wait_for(stream.__anext__(), 30)) == 0
        return seen, cancelled

    seen, cancelled = run(main())
    assert cancelled >= rounds
    assert seen == [list(range(1, backlog + 1))] * rounds


class HandOverLoop(asyncio.SelectorEventLoop):
    """Tells the test when an engine thread has handed something to it."""

    def __init__(self):
        super().__init__()
        self.handed = threading.Event()

    def call_soon_threadsafe(self, *args, **kwargs):
        handle = super().call_soon_threadsafe(*args, **kwargs)
        self.handed.set()
        return handle


def test_an_event_the_engine_took_for_a_cancelled_read_goes_to_the_next_read(tmp_path):
    rounds = 40

    async def main():
        loop = asyncio.get_running_loop()
        session = await idle_session(tmp_path)
        stream = session.events()
        got = []
        for i in range(rounds):
            loop.handed.clear()
            pending = stream.__anext__()
            assert not pending.done()
            session.steer(f"a{i}")
            # The engine read takes the event and hands it to this loop; the
            # loop is held (no await) until it has, then the read is cut.
            assert loop.handed.wait(30)
            pending.cancel()
            session.steer(f"b{i}")
            first = await asyncio.wait_for(stream.__anext__(), 30)
            second = await asyncio.wait_for(stream.__anext__(), 30)
            got.append((first["steering"][-1], second["steering"][-1]))
        return got

    with asyncio.Runner(loop_factory=HandOverLoop) as runner:
        got = runner.run(asyncio.wait_for(main(), 120))
    assert got == [(f"a{i}", f"b{i}") for i in range(rounds)]


def test_reads_cut_by_timeouts_lose_no_event_of_a_run(tmp_path):
    runs = 40

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": f"reply {i}"}] for i in range(runs)])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        seen = []
        for i in range(runs):
            session.prompt_detached(f"prompt {i}")
            kinds = []
            while not kinds or kinds[-1] != "agent_settled":
                try:
                    # Cut after a moment, across the run's events. (A zero
                    # timeout would cut every read the engine serves before it
                    # could answer: a loop polling that way only spins.)
                    event = await asyncio.wait_for(stream.__anext__(), 0.001 * (1 + i % 3))
                except asyncio.TimeoutError:
                    continue
                kinds.append(event["type"])
            seen.append([k for k in kinds if k != "message_update"])
        return seen

    seen = run(main(), timeout=300)
    assert seen[0][0] == "agent_start" and "message_start" in seen[0] and "agent_end" in seen[0]
    assert seen == [seen[0]] * runs
