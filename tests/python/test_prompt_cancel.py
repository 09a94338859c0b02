"""Giving up the awaitable of `Session.prompt` the ways asyncio programs do
(cancelling the task, a `wait_for` timeout, `asyncio.timeout`, a failing
`TaskGroup`) ends the run as `abort()` does: its command killed, its tool
call answered, its ending events sent. The CancelledError (or the timeout)
comes once the run has ended, so the next prompt is taken at once and a
reader subscribed then sees only the next run. A prompt given up while it
waits in a queue is only taken back out of the queue."""

import asyncio
import errno
import os
import threading

import pytest

from conftest import events_until, forever, mock_options, next_event, start_mock
from ralo_sdk import Session
from test_child_processes import all_end, read_pid


class ClockLoop(asyncio.SelectorEventLoop):
    """A loop whose clock the test moves forward, so that a `wait_for`
    timeout expires at the moment the test chooses."""

    offset = 0.0

    def time(self):
        return super().time() + self.offset


def run_on_clock_loop(coro, moves=1):
    # Bounded beyond the clock moves the test makes (TIMEOUT_MOVE each).
    with asyncio.Runner(loop_factory=ClockLoop) as runner:
        return runner.run(asyncio.wait_for(coro, (moves + 9) * TIMEOUT_MOVE))


PROMPT_TIMEOUT = 1000
TIMEOUT_MOVE = 2 * PROMPT_TIMEOUT


class HeldCommand:
    """A bash tool call whose command writes its pid, then waits on a FIFO
    and touches a file once the FIFO lets it go."""

    def __init__(self, tmp_path):
        self.fifo = tmp_path / "gate"
        self.pid_file = tmp_path / "shell-pid"
        self.marker = tmp_path / "touched"
        os.mkfifo(self.fifo)
        # The pid file appears whole (renamed into place), never empty, and
        # only once the FIFO is open for reading (a read-write open does not
        # wait for a writer), so that a release after it always finds the
        # command there.
        command = (f"exec 3<> {self.fifo}; echo $$ > {self.pid_file}.new && mv {self.pid_file}.new {self.pid_file}; "
                   f"read line <&3; touch {self.marker}")
        self.call = {"toolCall": {"id": "held-1", "name": "bash", "arguments": {"command": command}}}

    async def started(self, stream):
        while (await events_until(stream, "tool_execution_start"))[-1]["toolCallId"] != "held-1":
            pass
        return await asyncio.to_thread(read_pid, self.pid_file)

    def release(self):
        """Lets a waiting command go on; False when nobody waits on the
        FIFO any more."""
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            assert e.errno == errno.ENXIO
            return False
        with os.fdopen(fd, "w") as gate:
            gate.write("go\n")
        return True


async def held_before_mark(session, stream, mark):
    """The events the stream holds before a marker event sent now: a steer
    of `mark` (its queue update comes after everything sent before it),
    taken back out of the queue at once."""
    session.steer(mark)
    seen = []
    while True:
        event = (await events_until(stream, "queue_update"))
        if mark in event[-1]["steering"]:
            seen += event[:-1]
            break
        seen += event
    await session.execute({"type": "clear_queue"})
    return [e for e in seen if e["type"] != "queue_update"]


async def awaiting(awaitable):
    return await awaitable


async def give_up_by_cancel(session, tool_started):
    task = asyncio.create_task(awaiting(session.prompt("go")))
    await tool_started()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def give_up_by_timeout(session, tool_started):
    task = asyncio.create_task(asyncio.wait_for(session.prompt("go"), PROMPT_TIMEOUT))
    await tool_started()
    asyncio.get_running_loop().offset += TIMEOUT_MOVE
    with pytest.raises(asyncio.TimeoutError):
        await task


async def give_up_by_timeout_block(session, tool_started):
    async def prompt_in_time():
        async with asyncio.timeout(PROMPT_TIMEOUT):
            await session.prompt("go")

    task = asyncio.create_task(prompt_in_time())
    await tool_started()
    asyncio.get_running_loop().offset += TIMEOUT_MOVE
    with pytest.raises(TimeoutError):
        await task


class Failed(Exception):
    pass


async def give_up_by_task_group(session, tool_started):
    async def fail():
        await tool_started()
        raise Failed

    with pytest.raises(ExceptionGroup) as group:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(awaiting(session.prompt("go")))
            tg.create_task(fail())
    assert [type(e) for e in group.value.exceptions] == [Failed]


@pytest.mark.parametrize("give_up", [give_up_by_cancel, give_up_by_timeout, give_up_by_timeout_block,
                                     give_up_by_task_group])
def test_a_prompt_given_up_ends_its_run_as_abort_does(give_up, tmp_path):
    held = HeldCommand(tmp_path)

    async def main():
        provider = await start_mock(tmp_path / "mock", [[held.call], [{"text": "next reply"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        pid = []

        async def tool_started():
            pid.append(await held.started(stream))

        await give_up(session, tool_started)
        # Streaming until the run's end has been sent: when the session
        # says it is not streaming, "agent_end" is already in the stream.
        streaming = (await session.execute({"type": "get_state"}))["data"]["isStreaming"]
        before = await held_before_mark(session, stream, "mark-1")
        # wait_idle returns only once the run has sent its last event.
        await asyncio.wait_for(session.wait_idle(), 60)
        idle = (await session.execute({"type": "get_state"}))["data"]["isStreaming"]
        ending = before + await held_before_mark(session, stream, "mark-2")
        gone = await all_end(pid)
        released = held.release()
        await asyncio.wait_for(session.prompt("and now?"), 60)
        return streaming, before, idle, ending, gone, released, provider.requests()

    streaming, before, idle, ending, gone, released, requests = run_on_clock_loop(main())
    kinds = [e["type"] for e in ending]
    assert streaming or "agent_end" in [e["type"] for e in before]
    assert idle is False
    end = next(e for e in ending if e["type"] == "tool_execution_end")
    assert end["toolCallId"] == "held-1" and end["isError"] is True
    assert kinds.index("tool_execution_end") < kinds.index("agent_end") < kinds.index("agent_settled")
    assert kinds[-1] == "agent_settled"
    # The command is gone: nobody read the FIFO, nothing was touched.
    assert gone and not released and not held.marker.exists()
    # The next request carries the tool call with its (aborted) result.
    assert len(requests) == 2
    messages = requests[1]["messages"]
    call = next(i for i, m in enumerate(messages) if any(c["id"] == "held-1" for c in m.get("tool_calls") or []))
    result = messages[call + 1]
    assert result["role"] == "tool" and result["tool_call_id"] == "held-1"
    assert messages[-1]["role"] == "user" and "and now?" in str(messages[-1]["content"])


def test_a_queued_prompt_given_up_is_taken_back_and_the_run_goes_on(tmp_path):
    held = HeldCommand(tmp_path)

    async def main():
        provider = await start_mock(tmp_path / "mock", [[held.call], [{"text": "done"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        watch = session.events()
        running = asyncio.ensure_future(session.prompt("go"))
        await held.started(stream)
        later = session.prompt("later", streaming_behavior="followUp")
        # Hold this loop (no await) until the engine has queued the prompt,
        # so the cancel comes after the queueing and before the future can
        # take its result.
        queued = threading.Thread(target=lambda: asyncio.run(events_until(watch, "queue_update")))
        queued.start()
        queued.join()
        later.cancel()
        with pytest.raises(asyncio.CancelledError):
            await later
        released = held.release()
        await asyncio.wait_for(running, 60)
        return released, await events_until(stream), provider.requests()

    released, events, requests = run_on_clock_loop(main())
    # Only the queued prompt was given up: the command went on to its end.
    assert released and held.marker.exists()
    end = next(e for e in events if e["type"] == "tool_execution_end")
    assert end["isError"] is False
    follow_ups = [e["followUp"] for e in events if e["type"] == "queue_update"]
    assert follow_ups[0] == ["later"] and all(f == [] for f in follow_ups[1:])
    # The follow-up never reached the model.
    assert len(requests) == 2
    assert "later" not in str(requests[1]["messages"])


@pytest.mark.parametrize("give_up", [give_up_by_cancel, give_up_by_timeout, give_up_by_timeout_block])
def test_once_a_given_up_prompt_has_raised_the_next_prompt_runs_and_is_read_alone(give_up, tmp_path):
    tries = 20

    async def main():
        script = []
        for i in range(tries):
            script.append([{"toolCall": {"id": f"sleep-{i}", "name": "bash", "arguments": {"command": "sleep 60"}}}])
            script.append([{"text": f"reply {i}"}])
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        watch = session.events()
        runs = []
        for i in range(tries):
            async def tool_started():
                await events_until(watch, "tool_execution_start")

            await give_up(session, tool_started)
            # Asked again at once, read as the README reads a prompt's run.
            events = session.events()
            run = asyncio.ensure_future(session.prompt(f"next {i}"))
            seen = []
            async for event in events:
                seen.append(event)
                if event["type"] == "agent_settled":
                    break
            await run
            runs.append(seen)
        return runs

    runs = run_on_clock_loop(main(), moves=tries)
    for i, seen in enumerate(runs):
        kinds = [e["type"] for e in seen]
        assert kinds[0] == "agent_start" and kinds.count("agent_settled") == 1, kinds
        assert "tool_execution_end" not in kinds
        replies = [e["message"]["content"] for e in seen
                   if e["type"] == "message_end" and e["message"]["role"] == "assistant"]
        assert replies == [[{"type": "text", "text": f"reply {i}"}]]


# Ways of giving a prompt up in which the caller hears of it before the run
# has ended: `gather` ends as soon as one child is cancelled, and a task
# cancelled but not awaited has not ended at all. Each gives up the prompt
# of every session it is handed; what is left to await of it is returned.
async def gather_under_wait_for(sessions, tool_started):
    (session,) = sessions
    task = asyncio.ensure_future(asyncio.wait_for(asyncio.gather(session.prompt("go"), forever()), PROMPT_TIMEOUT))
    await tool_started()
    asyncio.get_running_loop().offset += TIMEOUT_MOVE
    with pytest.raises(TimeoutError):
        await task


async def gather_of_two_sessions_under_timeout(sessions, tool_started):
    async def both():
        async with asyncio.timeout(PROMPT_TIMEOUT):
            await asyncio.gather(*(session.prompt("go") for session in sessions))

    task = asyncio.ensure_future(both())
    await tool_started()
    asyncio.get_running_loop().offset += TIMEOUT_MOVE
    with pytest.raises(TimeoutError):
        await task


async def task_running_gather_cancelled(sessions, tool_started):
    (session,) = sessions

    async def with_forever():
        await asyncio.gather(session.prompt("go"), forever())

    task = asyncio.ensure_future(with_forever())
    await tool_started()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def expect_cancelled(task):
    with pytest.raises(asyncio.CancelledError):
        await task


async def task_cancelled_and_not_awaited(sessions, tool_started):
    (session,) = sessions
    task = asyncio.ensure_future(awaiting(session.prompt("go")))
    await tool_started()
    task.cancel()
    return expect_cancelled(task)


async def aborted_and_not_awaited(sessions, tool_started):
    # Not a cancel, but the same for the session: the run is stopped and
    # winds down while the caller goes on; its prompt resolves normally.
    (session,) = sessions
    task = asyncio.ensure_future(session.prompt("go"))
    await tool_started()
    session.abort()
    return task


GIVEN_UP_EARLY = {
    "wait_for(gather(prompt, sibling))": (gather_under_wait_for, 1),
    "timeout around gather(s1.prompt, s2.prompt)": (gather_of_two_sessions_under_timeout, 2),
    "task running gather(prompt, sibling) cancelled": (task_running_gather_cancelled, 1),
    "task.cancel() not awaited": (task_cancelled_and_not_awaited, 1),
    "abort() with the prompt not awaited": (aborted_and_not_awaited, 1),
}


async def ask_again(session, text, how):
    """The next prompt, asked in each of the ways a prompt can be."""
    if how == "prompt":
        await asyncio.wait_for(session.prompt(text), 60)
    elif how == "prompt_detached":
        session.prompt_detached(text)
    else:
        response = await session.execute({"type": "prompt", "message": text})
        assert response["success"], response


ASKS = ("prompt", "prompt_detached", "prompt command")


@pytest.mark.parametrize("way", sorted(GIVEN_UP_EARLY))
def test_a_prompt_given_up_before_its_run_ended_lets_the_next_prompt_run(way, tmp_path):
    give_up, count = GIVEN_UP_EARLY[way]
    tries = 8

    async def main():
        script = []
        for i in range(tries):
            script.append([{"toolCall": {"id": f"sleep-{i}", "name": "bash", "arguments": {"command": "sleep 60"}}}])
            script.append([{"text": f"reply {i}"}])
        providers, sessions, watches, wholes = [], [], [], []
        for n in range(count):
            providers.append(await start_mock(tmp_path / f"mock-{n}", script))
            session = await Session.create(mock_options(providers[-1], tmp_path / f"w-{n}"))
            sessions.append(session)
            watches.append(session.events())
            wholes.append(session.events())
        runs = []
        for i in range(tries):
            async def tool_started():
                for watch in watches:
                    await events_until(watch, "tool_execution_start")

            left = await give_up(sessions, tool_started)
            # Asked at once: taken, and run once the given-up run has ended.
            await asyncio.gather(*(ask_again(s, f"next {i}", ASKS[i % len(ASKS)]) for s in sessions))
            if left is not None:
                await left
            for whole in wholes:
                seen = []
                while [e["type"] for e in seen].count("agent_settled") < 2:
                    seen.append(await next_event(whole))
                runs.append((i, seen))
            for watch in watches:
                await events_until(watch, "agent_settled")
                await events_until(watch, "agent_settled")
        return runs

    runs = run_on_clock_loop(main(), moves=tries)
    assert len(runs) == tries * count
    for i, seen in runs:
        kinds = [e["type"] for e in seen]
        settled = kinds.index("agent_settled")
        given_up, following = seen[:settled + 1], seen[settled + 1:]
        # The given-up run whole, its tool call answered, then the next run.
        assert kinds[0] == "agent_start" and kinds[settled + 1] == "agent_start", kinds
        end = next(e for e in given_up if e["type"] == "tool_execution_end")
        assert end["toolCallId"] == f"sleep-{i}" and end["isError"] is True
        assert "tool_execution_start" not in [e["type"] for e in following]
        replies = [e["message"]["content"] for e in following
                   if e["type"] == "message_end" and e["message"]["role"] == "assistant"]
        assert replies == [[{"type": "text", "text": f"reply {i}"}]]
