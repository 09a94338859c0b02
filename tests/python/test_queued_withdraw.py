"""A prompt queued behind a busy run (streaming behaviour "steer" or
"followUp") and given up, by cancelling its future or the task awaiting it,
ends one of two ways, and what the model gets agrees: withdrawn (the future
is cancelled, the task raises CancelledError, and no request ever carries
the message) or taken (the future resolves, the await returns None, and the
message reaches the model once, and a cancelled task still stops at its
next await). The run taking the queue decides which: the
cancel comes with the run held before the take (its model call held at a
loopback proxy), held just past it (the request that carries the message
held), or once the run has ended. The loop runs no round while the run
moves on, so the cancel finds the prompt's future still pending, or, for a
task, resolved while the task has not gone on yet."""

import asyncio
import threading

import pytest

from conftest import events_until, run
from test_execute_cancel import session_through_proxy

MESSAGE = "queued-message-7f3a"


def settled_elsewhere(watch):
    """Reads `watch` on a loop of its own, holding this loop (no await)
    until the run has sent its "agent_settled"."""
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(asyncio.run(events_until(watch))))
    reader.start()
    reader.join()
    return seen


def move_run(position, first, second, watch):
    """Lets the run, held in its first model call, go on to `position`,
    without a round of this loop."""
    if position == "before the take":
        return
    first.release()
    if position == "at the take":
        assert second.arrived.wait(30)
        return
    second.release()
    assert settled_elsewhere(watch)[-1]["type"] == "agent_settled"


async def cancel_future(session, behavior, move):
    future = session.prompt(MESSAGE, streaming_behavior=behavior)
    move()
    assert not future.done()
    answer = future.cancel()
    # The answer is the future's own state, and it stays so.
    assert future.done() and future.cancelled() == answer
    try:
        assert await future is None
    except asyncio.CancelledError:
        assert answer
        return "withdrawn"
    assert not answer
    return "taken"


async def cancel_task_at(session, behavior, move, rounds):
    """Cancels a task awaiting the prompt after `rounds` rounds of this loop
    (the prompt asked in the first) and the run moved on. Taken, the await
    gives None and the task still stops, at its next await."""
    futures = []
    answered = []

    async def send():
        futures.append(session.prompt(MESSAGE, streaming_behavior=behavior))
        answered.append(await futures[0])
        await asyncio.sleep(0)
        return "cancel lost"

    task = asyncio.create_task(send())
    for _ in range(rounds):
        await asyncio.sleep(0)
    move()
    assert not task.done() and futures[0].done() == (rounds > 1)
    task.cancel()
    try:
        return await task
    except asyncio.CancelledError:
        return "taken" if answered == [None] else "withdrawn"


async def cancel_task(session, behavior, move):
    # One round runs the task up to its wait on the pending future, then
    # this coroutine: the future resolves only in the next round.
    return await cancel_task_at(session, behavior, move, 1)


async def cancel_task_once_resolved(session, behavior, move):
    # In the second round the future resolves, and then this coroutine
    # runs: the task goes on only in the round after.
    return await cancel_task_at(session, behavior, move, 2)


POSITIONS = [
    ("before the take", "withdrawn"),
    ("at the take", "taken"),
    ("after the take", "taken"),
]


@pytest.mark.parametrize("behavior", ["steer", "followUp"])
@pytest.mark.parametrize("give_up", [cancel_future, cancel_task, cancel_task_once_resolved])
@pytest.mark.parametrize("position,outcome", POSITIONS)
def test_a_queued_prompt_given_up_is_withdrawn_or_taken_as_the_model_sees_it(behavior, give_up, position, outcome,
                                                                             tmp_path):
    async def main():
        proxy, session = await session_through_proxy(tmp_path, [[{"text": "first"}], [{"text": "second"}],
                                                                [{"text": "third"}]])
        try:
            watch = session.events()
            first = proxy.hold_next()
            running = asyncio.ensure_future(session.prompt("go"))
            assert await asyncio.to_thread(first.arrived.wait, 30)
            # The call after the first carries the message once a run has
            # taken it.
            second = proxy.hold_next()
            got = await give_up(session, behavior, lambda: move_run(position, first, second, watch))
            first.release()
            second.release()
            await asyncio.wait_for(running, 30)
            await asyncio.wait_for(session.wait_idle(), 30)
            # A message still queued would go with the next prompt.
            await asyncio.wait_for(session.prompt("flush"), 30)
            return got, proxy.requests()
        finally:
            proxy.close()

    got, requests = run(main())
    assert got == outcome
    carried = [str(r["messages"]).count(MESSAGE) for r in requests]
    if got == "withdrawn":
        assert carried == [0] * len(requests)
    else:
        # Once in the request right after the take, and once in the
        # conversation from then on.
        assert carried[0] == 0 and carried[1:] == [1] * (len(requests) - 1)
