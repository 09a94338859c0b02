"""How session events reach an `EventStream` reader: an event already
waiting is handed over at once, without the engine's threads, and a reader
working through a backlog still lets the loop run its other callbacks."""

import asyncio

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
