"""Every future a prompt call returns, given up, ends one of two ways, as
the run that takes the prompt decides, and what the model gets agrees:
withdrawn (the await raises, cancel() answered True, and no request ever
carries the message) or taken (the message reaches the model once and stays
in the conversation; cancel() answered False). A prompt taken by a run
still in progress is given up as abort() does: its run is aborted and the
await raises once it has ended; taken by a run that has ended, the await
returns None.

The futures: a prompt that starts a run at once, one queued as steer or
follow-up behind a busy run, and one asked while an aborted run winds down.
The ways to give up: cancel(), cancelling the task that awaits it (while the
future is pending, and once it resolved), `wait_for` and `asyncio.timeout`
(both with no time left, so the giving up comes at the loop's next round).
The moments, held at a loopback proxy: before a run takes the prompt (the
run busy in its model call; only a queued prompt can be held there), at the
take (the request that carries the message held), and after it (the run
that took it has ended and handed its outcome to the loop). The loop runs
no round while the run moves on."""

import asyncio
import threading

import pytest
import uvloop

from conftest import events_until, run
from test_execute_cancel import session_through_proxy

MESSAGE = "given-up-prompt-5e2b"


def recording(base):
    """A loop of `base` that notes when the engine hands it an awaitable's
    outcome."""

    class RecordingLoop(base):
        def __init__(self):
            super().__init__()
            self.delivered = threading.Condition()
            self.deliveries = 0

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            if getattr(callback, "__name__", "") == "_ralo_deliver":
                with self.delivered:
                    self.deliveries += 1
                    self.delivered.notify_all()
            return super().call_soon_threadsafe(callback, *args, **kwargs)

        def wait_deliveries(self, count, timeout):
            """Whether `count` outcomes in all have been handed over."""
            with self.delivered:
                return self.delivered.wait_for(lambda: self.deliveries >= count, timeout)

    return RecordingLoop


LOOPS = {"asyncio": recording(asyncio.SelectorEventLoop), "uvloop": recording(uvloop.Loop)}


def settled_elsewhere(watch, runs):
    """Reads `watch` on a loop of its own, holding this loop (no await)
    until `runs` runs have sent their "agent_settled"."""
    seen = []

    def read():
        async def until():
            for _ in range(runs):
                seen.extend(await events_until(watch))

        asyncio.run(until())

    reader = threading.Thread(target=read)
    reader.start()
    reader.join()
    return [e["type"] for e in seen].count("agent_settled") == runs


class Scene:
    """A session through a proxy, made ready for the prompt of one kind."""

    def __init__(self, kind, proxy, session, api="method"):
        self.kind = kind
        self.api = api
        self.proxy = proxy
        self.session = session
        self.watch = session.events()
        self.busy = None
        self.first = None
        self.take = None
        # The outcomes handed to the loop once the prompt's has been: the
        # aborted run's prompt's comes first, and may come at any time
        # after the abort.
        self.outcomes_by_then = None

    async def prepare(self):
        if self.kind != "at once":
            # A run held in its model call.
            self.first = self.proxy.hold_next()
            self.busy = asyncio.ensure_future(self.session.prompt("go"))
            assert await asyncio.to_thread(self.first.arrived.wait, 30)
        # The next request held is the one after the take: it carries the
        # message.
        self.take = self.proxy.hold_next()
        handed = asyncio.get_running_loop().deliveries
        self.outcomes_by_then = handed + (2 if self.kind == "after abort" else 1)
        if self.kind == "after abort":
            self.session.abort()

    def ask(self):
        if self.api == "execute":
            return self.session.execute({"type": {"steer": "steer", "followUp": "follow_up"}[self.kind],
                                         "message": MESSAGE})
        if self.api == "execute prompt":
            return self.session.execute({"type": "prompt", "message": MESSAGE, "streamingBehavior": self.kind})
        behavior = {"steer": "steer", "followUp": "followUp"}.get(self.kind)
        if behavior:
            return self.session.prompt(MESSAGE, streaming_behavior=behavior)
        return self.session.prompt(MESSAGE)

    def move(self, position):
        """Lets the runs go on to `position`, without a round of this loop."""
        if position == "before the take":
            return
        queued = self.kind in ("steer", "followUp")
        if queued:
            self.first.release()
        assert self.take.arrived.wait(30)
        if position == "at the take":
            return
        self.take.release()
        # The runs that end here: the busy one, which took the queued
        # message; the aborted one and the prompt's; or the prompt's alone.
        runs = {"at once": 1, "after abort": 2}.get(self.kind, 1)
        assert settled_elsewhere(self.watch, runs)
        if not queued:
            # The prompt's outcome is on its way to this loop (not only the
            # aborted run's).
            assert asyncio.get_running_loop().wait_deliveries(self.outcomes_by_then, 30)

    def release_all(self, moment):
        # A call its run gave up is let go of by the proxy once it sees the
        # connection closed, with nothing passed on: the aborted run's, and
        # a prompt's own run given up at the take.
        first = self.first
        if self.kind == "after abort":
            assert first.dropped.wait(30)
            first = None
        if self.kind in ("at once", "after abort") and moment == "at the take":
            assert self.take.dropped.wait(30)
        for hold in (first, self.take):
            if hold is not None:
                hold.release()


async def outcome_of(awaitable):
    try:
        # None, or the response of the command that queued the message.
        assert await awaitable in [None] + [{"type": "response", "command": command, "success": True,
                                             "data": {"disposition": "queued"}}
                                            for command in ("steer", "follow_up", "prompt")]
    except (asyncio.CancelledError, TimeoutError):
        return "raised"
    return "returned"


async def cancel_future(scene, position):
    future = scene.ask()
    scene.move(position)
    answer = future.cancel()
    got = await outcome_of(future)
    return got, answer


async def task_asking(scene, give_up_inside=False):
    futures = []

    async def send():
        futures.append(scene.ask())
        if give_up_inside:
            async with asyncio.timeout(0):
                return await futures[0]
        return await futures[0]

    task = asyncio.create_task(send())
    # One round runs the task up to its wait on the pending future.
    await asyncio.sleep(0)
    return task, futures[0]


async def cancel_task(scene, position):
    task, _ = await task_asking(scene)
    scene.move(position)
    task.cancel()
    return await outcome_of(task), None


async def cancel_task_once_resolved(scene, position):
    task, future = await task_asking(scene)
    scene.move(position)
    # The round that resolves the future is already due (a queued prompt's
    # resolves on the loop's next round, a run's outcome is queued): this
    # coroutine goes on right after it, before the task does.
    while not future.done():
        await asyncio.sleep(0)
    assert not task.done()
    task.cancel()
    return await outcome_of(task), None


async def wait_for_no_time(scene, position):
    future = scene.ask()
    scene.move(position)
    return await outcome_of(asyncio.wait_for(future, 0)), None


async def timeout_no_time(scene, position):
    # The timeout is due at the round after the one that asked.
    task, _ = await task_asking(scene, give_up_inside=True)
    scene.move(position)
    return await outcome_of(task), None


WAYS = [cancel_future, cancel_task, cancel_task_once_resolved, wait_for_no_time, timeout_no_time]

# (kind, moment): how the prompt ends, and whether the model gets it.
EXPECTED = {
    ("steer", "before the take"): ("raised", False),
    ("steer", "at the take"): ("returned", True),
    ("steer", "after the take"): ("returned", True),
    ("followUp", "before the take"): ("raised", False),
    ("followUp", "at the take"): ("returned", True),
    ("followUp", "after the take"): ("returned", True),
    # The run in progress is aborted.
    ("at once", "at the take"): ("raised", True),
    ("at once", "after the take"): ("returned", True),
    ("after abort", "at the take"): ("raised", True),
    ("after abort", "after the take"): ("returned", True),
}

CASES = [(kind, moment, way, "method") for (kind, moment) in EXPECTED for way in WAYS
         # A run's future resolves only once the run has ended.
         if not (way is cancel_task_once_resolved and moment == "at the take" and kind in ("at once", "after abort"))]
# The "steer" and "follow_up" commands, and the "prompt" command with a
# streaming behaviour, queue their message as a prompt with that behaviour
# does, and are given up the same way (the latter shares the queue's
# decision with the former: two ways suffice for it).
CASES += [(kind, moment, way, "execute") for (kind, moment) in EXPECTED for way in WAYS
          if kind in ("steer", "followUp")]
CASES += [(kind, moment, way, "execute prompt") for (kind, moment) in EXPECTED for way in (cancel_future, cancel_task)
          if kind in ("steer", "followUp")]


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("kind,moment,way,api", CASES)
def test_a_prompt_given_up_is_withdrawn_or_taken_as_the_model_sees_it(loop, kind, moment, way, api, tmp_path):
    async def main():
        proxy, session = await session_through_proxy(tmp_path, [[{"text": f"reply {i}"}] for i in range(4)])
        scene = Scene(kind, proxy, session, api)
        try:
            await scene.prepare()
            got = await way(scene, moment)
            scene.release_all(moment)
            if scene.busy is not None:
                await asyncio.wait_for(scene.busy, 30)
            await asyncio.wait_for(session.wait_idle(), 30)
            # A message still queued, or in the conversation, goes with the
            # next prompt.
            await asyncio.wait_for(session.prompt("flush"), 30)
            return got, proxy.requests()
        finally:
            for hold in (scene.first, scene.take):
                if hold is not None:
                    hold.release()
            proxy.close()

    (got, answer), requests = run(main(), loop_factory=LOOPS[loop])
    outcome, carried_to_model = EXPECTED[(kind, moment)]
    assert got == outcome
    if answer is not None:
        # cancel() answers True only for a prompt the model never gets.
        assert answer == (not carried_to_model)
    carried = [str(r["messages"]).count(MESSAGE) for r in requests]
    if not carried_to_model:
        assert carried == [0] * len(requests)
    else:
        # From the request right after the take on, every request carries
        # it once.
        first = carried.index(1)
        assert carried[:first] == [0] * first and carried[first:] == [1] * (len(requests) - first)


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("behavior", [None, "steer", "followUp"])
def test_a_prompt_cancelled_as_it_is_asked_after_an_abort_is_in_the_conversation_only_when_taken(loop, behavior,
                                                                                                 tmp_path):
    # The aborted run winds down on the engine's threads while the prompt is
    # asked and cancelled: either may come first, and the answer says which.
    rounds = 20

    async def main():
        proxy, session = await session_through_proxy(tmp_path, [[{"text": f"r{i}"}] for i in range(2 * rounds + 1)])
        answers = []
        try:
            asked = None
            for i in range(rounds):
                go = proxy.hold_next()
                running = asyncio.ensure_future(session.prompt(f"go {i}"))
                assert await asyncio.to_thread(go.arrived.wait, 30)
                # Catches the call of the prompt asked below, if its run
                # takes it.
                asked = proxy.hold_next()
                session.abort()
                extra = {"streaming_behavior": behavior} if behavior else {}
                future = session.prompt(f"{MESSAGE}-{i}-end", **extra)
                answers.append(future.cancel())
                assert await outcome_of(future) == "raised"
                await asyncio.wait_for(running, 30)
                await asyncio.wait_for(session.wait_idle(), 30)
                # Both calls were given up: the proxy passes nothing on.
                assert await asyncio.to_thread(go.dropped.wait, 30)
                if asked.arrived.is_set():
                    assert await asyncio.to_thread(asked.dropped.wait, 30)
            # A hold nothing arrived at lets the next call through.
            asked.release()
            await asyncio.wait_for(session.prompt("flush"), 30)
            return answers, proxy.requests()
        finally:
            proxy.close()

    answers, requests = run(main(), loop_factory=LOOPS[loop])
    conversation = str(requests[-1]["messages"])
    assert [f"{MESSAGE}-{i}-end" not in conversation for i in range(rounds)] == answers
