"""A stop pressed just after a send: an abort asked after a prompt was asked
stops that prompt, by whichever way it was asked and whether or not its
run has begun, and the next prompt is taken at once. The "abort" command
answers once the run it stopped has ended, not the run of a prompt sent
after it. The model never answers, so a run the abort missed never ends
by itself."""

import asyncio

import pytest

from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import RaloError, Session

TRIES = 6


async def stalled_session(tmp_path, stalled):
    provider = await start_mock(tmp_path / "mock", [])
    options = mock_options(provider, tmp_path / "w", models_file=stalled.catalog(provider.catalog_path, tmp_path))
    return await Session.create(options)


# Ways of asking a prompt; each gives what is left to await of it, if any.
def ask_by_prompt(session, text):
    return session.prompt(text)


def ask_by_ensure_future(session, text):
    return asyncio.ensure_future(session.prompt(text))


def ask_detached(session, text):
    session.prompt_detached(text)


def ask_by_command(session, text):
    return session.execute({"type": "prompt", "message": text})


ASKS = {
    "prompt": ask_by_prompt,
    "ensure_future(prompt)": ask_by_ensure_future,
    "prompt_detached": ask_detached,
    "prompt command": ask_by_command,
}


async def no_gap():
    pass


async def one_loop_round():
    await asyncio.sleep(0)


GAPS = {"at once": no_gap, "after sleep(0)": one_loop_round}


async def abort_by_method(session):
    session.abort()


async def abort_by_command(session):
    # Awaited: it answers once the run it stopped has ended.
    response = await asyncio.wait_for(session.execute({"type": "abort"}), 30)
    assert response["success"], response


ABORTS = {"abort()": abort_by_method, "abort command": abort_by_command}


async def settled_result(left):
    if left is None:
        return None
    result = await asyncio.wait_for(left, 30)
    if isinstance(result, dict):
        assert result["success"] and result["data"] == {"disposition": "started"}, result
        return None
    return result


@pytest.mark.parametrize("abort", sorted(ABORTS))
@pytest.mark.parametrize("gap", sorted(GAPS))
@pytest.mark.parametrize("ask", sorted(ASKS))
def test_an_abort_right_after_a_prompt_stops_it(ask, gap, abort, tmp_path, stalled):
    async def main():
        session = await stalled_session(tmp_path, stalled)
        stream = session.events()
        runs = []
        for i in range(TRIES):
            left = ASKS[ask](session, f"go {i}")
            await GAPS[gap]()
            await ABORTS[abort](session)
            # Sent at once after the stop: taken, never refused as busy.
            session.prompt_detached(f"next {i}")
            assert await settled_result(left) is None
            stopped = await events_until(stream)
            assert "turn_start" in [e["type"] for e in await events_until(stream, "turn_start")]
            session.abort()
            await events_until(stream)
            runs.append(stopped)
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        return runs, [m["content"] for m in messages if m["role"] == "user"]

    runs, users = run(main(), timeout=120)
    for stopped in runs:
        kinds = [e["type"] for e in stopped]
        # The stopped prompt ended without waiting on the model: it never
        # began, or it ended as an aborted run.
        replies = [e["message"] for e in stopped if e["type"] == "message_end"
                   and e["message"]["role"] == "assistant"]
        assert all(r["stopReason"] == "aborted" for r in replies), replies
        assert kinds.count("agent_settled") == 1
    # Each prompt sent after a stop ran, after the stopped one.
    assert [u for u in users if u.startswith("next")] == [f"next {i}" for i in range(TRIES)]
    for i in range(TRIES):
        assert users.index(f"next {i}") > users.index(f"go {i}") if f"go {i}" in users else True


@pytest.mark.parametrize("send", ["prompt_detached", "prompt command", "prompt"])
def test_the_abort_command_answers_once_the_run_it_stopped_has_ended(send, tmp_path, stalled):
    async def main():
        session = await stalled_session(tmp_path, stalled)
        stream = session.events()
        for i in range(TRIES):
            session.prompt_detached(f"first {i}")
            await events_until(stream, "turn_start")
            # Stop, then Send at once: the next run waits on the model for
            # ever, and the stop answers all the same.
            stop = session.execute({"type": "abort"})
            if send == "prompt_detached":
                session.prompt_detached(f"second {i}")
                pending = None
            elif send == "prompt command":
                pending = session.execute({"type": "prompt", "message": f"second {i}"})
            else:
                pending = asyncio.ensure_future(session.prompt(f"second {i}"))
            response = await asyncio.wait_for(stop, 30)
            assert response == {"type": "response", "command": "abort", "success": True}
            first = await events_until(stream)
            assert [e for e in first if e["type"] == "message_end"][-1]["message"]["stopReason"] == "aborted"
            await events_until(stream, "turn_start")
            session.abort()
            await events_until(stream)
            if pending is not None:
                assert await settled_result(pending) is None
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        return [m["content"] for m in messages if m["role"] == "user"]

    users = run(main(), timeout=120)
    assert users == [text for i in range(TRIES) for text in (f"first {i}", f"second {i}")]


def test_an_abort_stops_only_what_was_asked_before_it(tmp_path, stalled):
    """Abort, then prompt, both without a loop round between: the prompt
    runs (it is stopped only by the next abort)."""

    async def main():
        session = await stalled_session(tmp_path, stalled)
        stream = session.events()
        session.abort()
        pending = session.prompt("after the stop")
        await events_until(stream, "turn_start")
        # Still running, waiting on the model: a prompt without a streaming
        # behaviour is refused.
        with pytest.raises(RaloError, match="agent is streaming"):
            await session.prompt("refused")
        session.abort()
        assert await asyncio.wait_for(pending, 30) is None
        await events_until(stream)
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        return [m["content"] for m in messages if m["role"] == "user"]

    assert run(main()) == ["after the stop"]
