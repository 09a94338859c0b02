"""Prompts, queues, aborts and event streams of a live session against the
mock provider (or a server that never answers)."""

import asyncio
import gc
import os
import threading

import pytest

from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import RaloError, Session

BUSY = 'agent is streaming: pass streamingBehavior "steer" or "followUp"'


def types(events):
    return [e["type"] for e in events]


def final_text(events):
    end = [e for e in events if e["type"] == "agent_end"][-1]
    texts = [
        block["text"]
        for message in end["messages"]
        if message.get("role") == "assistant"
        for block in message["content"]
        if block["type"] == "text"
    ]
    return texts[-1] if texts else None


async def mock_session(tmp_path, script, **extra):
    provider = await start_mock(tmp_path / "mock", script)
    session = await Session.create(mock_options(provider, tmp_path / "w", **extra))
    return provider, session


def test_prompt_runs_a_turn_with_a_tool_call(tmp_path):
    (tmp_path / "w").mkdir()
    (tmp_path / "w" / "marker.txt").write_text("MARKER-CONTENT")
    script = [[{"text": "looking"}, {"toolCall": {"id": "c1", "name": "read", "arguments": {"path": "marker.txt"}}}], [{"text": "found it"}]]

    async def main():
        provider, session = await mock_session(tmp_path, script)
        stream = session.events()
        assert await session.prompt("list the files") is None
        return provider, await events_until(stream)

    provider, events = run(main())
    kinds = types(events)
    assert kinds[0] == "agent_start" and kinds[-2:] == ["agent_end", "agent_settled"]
    assert "tool_execution_start" in kinds and "tool_execution_end" in kinds
    result = next(e for e in events if e["type"] == "tool_execution_end")
    assert result["isError"] is False and "MARKER-CONTENT" in str(result["result"])
    assert final_text(events) == "found it"
    # The second request carries the tool result back to the model.
    assert len(provider.requests()) == 2
    assert any(m.get("role") == "tool" for m in provider.requests()[1]["messages"])


PROMPT_REFUSALS = [
    (dict(message=5), TypeError, "'int' object is not an instance of 'str'", ["while processing 'message'"]),
    (dict(message="x", streaming_behavior=1), TypeError, "'int' object is not an instance of 'str'", ["while processing 'streaming_behavior'"]),
    (dict(message="x", streaming_behavior="FollowUp"), ValueError, "streaming_behavior must be 'steer' or 'followUp', got \"FollowUp\"", None),
    (dict(message="x", images="img"), ValueError, 'invalid images: invalid type: string "img", expected a sequence', None),
    (dict(message="x", images=[{"data": "AA=="}]), ValueError, "invalid images: missing field `mimeType`", None),
    (dict(message="x", images=["AA=="]), ValueError, 'invalid images: invalid type: string "AA==", expected struct ImageInput', None),
    (dict(message="x", images=[["image", "AA=="]]), ValueError, "invalid images: invalid length 2, expected struct ImageInput with 3 elements", None),
    (dict(message="x", images=[float("inf")]), TypeError, "JSON cannot represent NaN or infinity", None),
    # An image no service could read is refused at the call: data that is
    # not padded standard base64, a media type that is not an image type.
    (dict(message="x", images=[{"data": "not base64!", "mimeType": "image/png"}]), ValueError, "invalid images: image 1: data is not base64", None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": "image/png"}, {"data": "AA", "mimeType": "image/png"}]), ValueError, "invalid images: image 2: data is not base64", None),
    (dict(message="x", images=[{"data": "AAA=\n", "mimeType": "image/png"}]), ValueError, "invalid images: image 1: data is not base64", None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": "text/plain"}]), ValueError, 'invalid images: image 1: media type "text/plain" is not an image type', None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": "png"}]), ValueError, 'invalid images: image 1: media type "png" is not an image type', None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": "image/"}]), ValueError, 'invalid images: image 1: media type "image/" is not an image type', None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": ""}]), ValueError, 'invalid images: image 1: media type "" is not an image type', None),
    (dict(message="x", images=[{"data": "AAAA", "mimeType": "image/png; x=1"}]), ValueError, 'invalid images: image 1: media type "image/png; x=1" is not an image type', None),
    # Images are read before the streaming behaviour is judged.
    (dict(message="x", images=[1], streaming_behavior="bad"), ValueError, "invalid images: invalid type: integer `1`, expected struct ImageInput", None),
]


@pytest.mark.parametrize("kwargs,kind,message,notes", PROMPT_REFUSALS)
def test_prompt_argument_refusals_raise_from_the_call(tmp_path, kwargs, kind, message, notes):
    async def main():
        _, session = await mock_session(tmp_path, [])
        with pytest.raises(kind) as err:
            session.prompt(**kwargs)
        return err.value

    err = run(main())
    assert str(err) == message
    assert getattr(err, "__notes__", None) == notes


def test_blank_prompts_and_images(tmp_path):
    async def main():
        provider, session = await mock_session(tmp_path, [[{"text": "ok"}]])
        with pytest.raises(RaloError, match="^prompt message is empty$"):
            await session.prompt("  \n")
        with pytest.raises(RaloError, match="^prompt message is empty$"):
            await session.prompt(" ", images=[])
        with pytest.raises(RaloError, match="^prompt message is empty$"):
            session.prompt_detached("\t")
        with pytest.raises(RaloError, match="^prompt message is empty$"):
            await session.prompt("\u3000\u00a0")
        with pytest.raises(RaloError, match="^steering message is empty$"):
            session.steer("\t\n")
        with pytest.raises(RaloError, match="^steering message is empty$"):
            session.steer("\u3000")
        with pytest.raises(RaloError, match="^follow-up message is empty$"):
            session.follow_up("")
        await session.prompt("  ", images=[{"data": "AAAA", "mimeType": "image/png"}, ["image", "BBBB", "image/png"]])
        stored = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        return provider.requests(), stored

    requests, stored = run(main())
    assert len(requests) == 1
    # The mock's model takes text only (its entry names no "image" input):
    # each image goes as a note that it was left out; the session keeps both.
    sent = str(requests[0]["messages"])
    assert "AAAA" not in sent and "BBBB" not in sent
    assert sent.count("[image left out: the model takes text only]") == 2
    assert [b.get("data") for b in stored[0]["content"] if b["type"] == "image"] == ["AAAA", "BBBB"]


def test_no_loop_for_awaitables(tmp_path):
    async def main():
        _, session = await mock_session(tmp_path, [])
        return session

    session = run(main())
    for call in (lambda: session.prompt("x"), session.wait_idle, lambda: session.events().__anext__()):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


def test_busy_session_queues_and_abort_during_a_bash_call(tmp_path):
    script = [[{"toolCall": {"name": "bash", "arguments": {"command": "sleep 600"}}}], [{"text": "after"}]]

    async def main():
        provider, session = await mock_session(tmp_path, script)
        stream = session.events()
        session.prompt_detached("start")
        while (await next_event(stream))["type"] != "tool_execution_start":
            pass
        with pytest.raises(RaloError) as busy:
            await session.prompt("second")
        with pytest.raises(RaloError):
            session.prompt_detached("third")
        assert await session.prompt("later", streaming_behavior="follow_up") is None
        session.prompt_detached("soon", streaming_behavior="steer")
        session.steer(" hi ")
        session.abort()
        events = await events_until(stream)
        await asyncio.wait_for(session.wait_idle(), 60)
        return str(busy.value), events

    busy, events = run(main())
    assert busy == BUSY
    queues = [e for e in events if e["type"] == "queue_update"]
    assert queues[0]["followUp"] == ["later"]
    assert queues[1]["steering"] == ["soon"]
    assert queues[2]["steering"] == ["soon", " hi "]
    end = next(e for e in events if e["type"] == "tool_execution_end")
    assert end["isError"] is True


def test_abort_during_a_model_call(tmp_path, stalled):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        options = mock_options(provider, tmp_path / "w", models_file=stalled.catalog(provider.catalog_path, tmp_path))
        session = await Session.create(options)
        stream = session.events()
        session.prompt_detached("hello")
        while (await next_event(stream))["type"] != "turn_start":
            pass
        session.close()
        events = await events_until(stream)
        await asyncio.wait_for(session.wait_idle(), 60)
        # The session stays usable: the next run gets a fresh token.
        session.prompt_detached("again")
        while (await next_event(stream))["type"] != "turn_start":
            pass
        session.abort()
        await events_until(stream)
        return events

    events = run(main())
    end = next(e for e in events if e["type"] == "agent_end")
    assert end["messages"][-1]["stopReason"] == "aborted"


def test_cancelling_a_prompt_future_releases_the_session(tmp_path, stalled):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        options = mock_options(provider, tmp_path / "w", models_file=stalled.catalog(provider.catalog_path, tmp_path))
        session = await Session.create(options)
        stream = session.events()
        future = session.prompt("hello")
        while (await next_event(stream))["type"] != "turn_start":
            pass
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await asyncio.wait_for(session.wait_idle(), 60)
        # Not busy any more: a new prompt starts instead of being refused.
        session.prompt_detached("again")
        while (await next_event(stream))["type"] != "turn_start":
            pass
        session.abort()
        await asyncio.wait_for(session.wait_idle(), 60)

    run(main())


def test_a_prompt_future_never_awaited_still_runs(tmp_path):
    async def main():
        provider, session = await mock_session(tmp_path, [[{"text": "ok"}]])
        stream = session.events()
        session.prompt("fire and forget")
        await events_until(stream)
        return provider.requests()

    assert len(run(main())) == 1


def test_steer_on_an_idle_session_is_delivered_with_the_next_prompt(tmp_path):
    async def main():
        provider, session = await mock_session(tmp_path, [[{"text": "ok"}]])
        stream = session.events()
        session.steer(" hi ")
        update = await next_event(stream)
        await session.prompt("main")
        return update, provider.requests()

    update, requests = run(main())
    assert update == {"type": "queue_update", "steering": [" hi "], "followUp": []}
    assert any(" hi " in str(r["messages"]) for r in requests)


def test_streams_are_independent_and_ordered(tmp_path):
    async def main():
        _, session = await mock_session(tmp_path, [[{"text": "ok"}]])
        session.steer("before any stream")
        a = session.events()
        b = session.events()
        session.steer("one")
        session.steer("two")
        # Two reads of one stream at once get different events, in the
        # order the reads resume.
        first, second = await asyncio.gather(next_event(a), next_event(a))
        seen_b = [await next_event(b), await next_event(b)]
        # A cancelled wait leaves the stream usable.
        pending = asyncio.ensure_future(a.__anext__())
        await asyncio.sleep(0.05)
        pending.cancel()
        await asyncio.gather(pending, return_exceptions=True)
        # The cancelled read took nothing: the next event reaches the new
        # read.
        session.follow_up("three")
        session.follow_up("four")
        third = await next_event(a)
        return first, second, seen_b, third

    first, second, seen_b, third = run(main())
    assert [e["steering"][-1] for e in (first, second)] == ["one", "two"]
    assert seen_b == [first, second]
    assert third["followUp"] == ["three"]
    assert "before any stream" in first["steering"]


def test_stream_ends_after_the_session_is_gone(tmp_path):
    async def main():
        _, session = await mock_session(tmp_path, [])
        stream = session.events()
        session.steer("buffered")
        del session
        gc.collect()
        items = [item async for item in stream]
        with pytest.raises(StopAsyncIteration) as ended:
            await stream.__anext__()
        return items, ended.value

    items, ended = run(main())
    assert types(items) == ["queue_update"]
    assert str(ended) == "the session event stream ended"


def test_calls_from_other_threads(tmp_path):
    async def main():
        _, session = await mock_session(tmp_path, [[{"text": "ok"}]])
        stream = session.events()
        errors = []

        def worker(i):
            try:
                session.steer(f"t{i}")
                # An awaitable on a loop of this thread's own.
                async def idle():
                    await asyncio.wait_for(session.wait_idle(), 30)

                asyncio.run(idle())
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        updates = [await next_event(stream) for _ in range(4)]
        for t in threads:
            t.join()
        return errors, updates

    errors, updates = run(main())
    assert errors == []
    assert sorted(updates[-1]["steering"]) == ["t0", "t1", "t2", "t3"]


def test_deep_tool_arguments_come_back_as_python_values(tmp_path):
    deep = {"k": "v"}
    for _ in range(45):
        deep = {"d": [deep]}
    script = [[{"toolCall": {"name": "no_such_tool", "arguments": {"x": deep, "b": 1, "a": 1.0}}}], [{"text": "ok"}]]

    async def main():
        _, session = await mock_session(tmp_path, script)
        stream = session.events()
        await session.prompt("go")
        return await events_until(stream)

    events = run(main())
    start = next(e for e in events if e["type"] == "tool_execution_start")
    args = start["args"]
    assert list(args) == ["x", "b", "a"]
    assert type(args["b"]) is int and type(args["a"]) is float
    assert args["x"] == deep


def fd_and_thread_counts():
    return len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task"))


def test_create_and_drop_in_a_loop_leaks_no_threads_or_fds(tmp_path):
    async def once(i):
        provider, session = await mock_session(tmp_path / str(i), [[{"text": "ok"}]])
        stream = session.events()
        session.prompt_detached("hi")
        await events_until(stream)
        provider.stop()

    async def many(n, start):
        for i in range(start, start + n):
            await once(i)

    run(many(5, 0))
    gc.collect()
    before = fd_and_thread_counts()
    run(many(40, 5))
    gc.collect()
    after = fd_and_thread_counts()
    # A few descriptors may be in flight on pool threads (accepted sockets
    # being closed); 40 leaked sessions would show as dozens.
    assert after[0] <= before[0] + 4, (before, after)
    assert after[1] <= before[1] + 4, (before, after)


def nested(levels):
    value = 1
    for _ in range(levels):
        value = {"a": value}
    return value


# Levels of the whole arguments object: up to 100 the call runs with what
# the provider sent; deeper, it is answered with why it did not run (never
# run on empty arguments, which reads as missing properties).
ARGUMENT_DEPTHS = [(100, True), (101, False), (120, False)]


@pytest.mark.parametrize("levels,runs", ARGUMENT_DEPTHS)
def test_deeply_nested_tool_call_arguments_run_or_say_why_not(tmp_path, levels, runs):
    arguments = {"path": "out.txt", "content": "hello", "meta": nested(levels - 1)}
    script = [[{"toolCall": {"id": "c1", "name": "write", "arguments": arguments}}], [{"text": "done"}]]

    async def main():
        provider, session = await mock_session(tmp_path, script)
        stream = session.events()
        await session.prompt("write it")
        return provider, await events_until(stream)

    provider, events = run(main())
    end = next(e for e in events if e["type"] == "tool_execution_end")
    text = str(end["result"])
    assert (tmp_path / "w" / "out.txt").exists() == runs
    assert end["isError"] is not runs
    assert "required property" not in text
    if not runs:
        assert "the tool call's arguments are nested too deeply: more than 100 levels of objects and arrays" in text
        # The model reads the same in the tool result.
        assert "nested too deeply" in str(provider.requests()[1]["messages"])
