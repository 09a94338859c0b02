"""A reply stopped while the model streamed a tool call (an abort, a
dropped connection with retries off) keeps its text and its partial call in
the conversation, but the call never ran: the requests after it carry the
text alone, with no tool call waiting for a result that will never come.
A session file written so by an earlier version heals the same way when it
is opened again; a call of such a reply that has a stored result ran, and
goes with it. A call that came without an id, or under the id of another
call of its reply, runs and its result reaches the model."""

import asyncio
import json
import os
import pathlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import (catalog_pointing_at, events_until, go_on_from_file, messages_event, messages_text_reply,
                      mock_options, next_event, run, start_mock)
from ralo_sdk import Session

SAID = "Let me write it."


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    return ("data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "choices": [choice]}) + "\n\n").encode()


# The reply is cut inside the arguments of a `write` call.
CUT_REPLY = chunk({"role": "assistant", "content": SAID}) + chunk(
    {"tool_calls": [{"index": 0, "id": "call_cut", "type": "function",
                     "function": {"name": "write", "arguments": '{"path":"a.txt","content":"hal'}}]})
NEXT_REPLY = chunk({"role": "assistant", "content": "Done."}) + chunk({}, "stop") + b"data: [DONE]\n\n"


class CutServer:
    """A chat-completions server whose first reply streams text and a part
    of a tool call, then holds until released and drops the connection;
    every later request gets a plain text reply. Records the bodies."""

    def __init__(self):
        self.bodies = []
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["content-length"]))
                outer.bodies.append(json.loads(body))
                first = len(outer.bodies) == 1
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("connection", "close")
                if first:
                    # Chunked, and closed without its last chunk: the
                    # connection drops in the middle of the body.
                    self.send_header("transfer-encoding", "chunked")
                    self.end_headers()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(CUT_REPLY), CUT_REPLY))
                    self.wfile.flush()
                    outer.release.wait(30)
                else:
                    self.send_header("content-length", str(len(NEXT_REPLY)))
                    self.end_headers()
                    self.wfile.write(NEXT_REPLY)
                self.close_connection = True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.server_address[1]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def assert_sent_without_the_call(messages):
    assert not any("tool_calls" in m for m in messages), messages
    assert not any(m["role"] == "tool" for m in messages), messages
    assert {"role": "assistant", "content": SAID} in messages, messages


async def stop_by_abort(session, server):
    session.abort()


async def stop_by_dropped_connection(session, server):
    server.release.set()


@pytest.mark.parametrize("stop", [stop_by_abort, stop_by_dropped_connection])
def test_the_conversation_goes_on_after_a_stop_inside_a_tool_call(stop, tmp_path):
    server = CutServer()

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "unused"}]])
        catalog = catalog_pointing_at(provider.catalog_path, tmp_path, server.port, "cut-models.json")
        session = await Session.create(mock_options(provider, tmp_path / "w", models_file=catalog))
        await session.execute({"type": "set_auto_retry", "enabled": False})
        events = session.events()
        first = asyncio.ensure_future(session.prompt("Write a.txt"))
        while True:
            event = await next_event(events)
            if event["type"] == "message_update" and event["assistantMessageEvent"]["type"] == "toolcall_delta":
                break
        await stop(session, server)
        await first
        end = [e for e in await events_until(events) if e["type"] == "message_end"]
        stopped = end[-1]["message"]
        assert stopped["stopReason"] in ("aborted", "error")
        assert [b["type"] for b in stopped["content"]] == ["text", "toolCall"]

        await session.prompt("Go on")
        assert len(server.bodies) == 2
        assert_sent_without_the_call(server.bodies[1]["messages"])
        # The conversation itself keeps the stopped reply as it came.
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        assert [b["type"] for b in messages[1]["content"]] == ["text", "toolCall"]

    try:
        run(main())
    finally:
        server.close()


def earlier_session_file(path, cwd, stop_reason, answered=False):
    """A session file as an earlier version wrote it after a stop inside a
    tool call: the stopped reply with its call, and no result (or, when
    `answered`, the result of the call, which ran)."""
    usage = {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "totalTokens": 0,
             "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "total": 0}}
    lines = [
        {"type": "session", "version": 3, "id": "earlier", "timestamp": "2026-01-01T00:00:00.000Z", "cwd": str(cwd)},
        {"type": "message", "id": "u1", "parentId": None, "timestamp": "2026-01-01T00:00:01.000Z",
         "message": {"role": "user", "content": "Write a.txt", "timestamp": 1}},
        {"type": "message", "id": "a1", "parentId": "u1", "timestamp": "2026-01-01T00:00:02.000Z",
         "message": {"role": "assistant",
                     "content": [{"type": "text", "text": SAID},
                                 {"type": "toolCall", "id": "call_cut", "name": "write",
                                  "arguments": {"path": "a.txt", "content": "hal"}}],
                     "api": "openai-completions", "provider": "mock", "model": "mock-1", "usage": usage,
                     "stopReason": stop_reason, "errorMessage": "Request aborted", "timestamp": 2}},
    ]
    if answered:
        lines.append({"type": "message", "id": "r1", "parentId": "a1", "timestamp": "2026-01-01T00:00:03.000Z",
                      "message": {"role": "toolResult", "toolCallId": "call_cut", "toolName": "write",
                                  "content": [{"type": "text", "text": "Wrote a.txt"}], "isError": False,
                                  "timestamp": 3}})
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))


@pytest.mark.parametrize("stop_reason", ["aborted", "error"])
def test_a_session_file_holding_a_stopped_tool_call_goes_on_when_opened(stop_reason, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    path = tmp_path / "earlier.jsonl"
    earlier_session_file(path, work, stop_reason)

    async def main():
        session, request = await go_on_from_file(tmp_path / "mock", work, path)
        assert_sent_without_the_call(request["messages"])
        assert request["messages"][-1] == {"role": "user", "content": "Go on"}
        reply = (await session.execute({"type": "get_last_assistant_text"}))["data"]
        assert reply == {"text": "Done."}

    run(main())
    # The file keeps what it held; the request alone leaves the call out.
    assert "call_cut" in path.read_text()


@pytest.mark.parametrize("stop_reason", ["aborted", "error"])
def test_a_stopped_reply_whose_call_has_a_result_sends_both(stop_reason, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    path = tmp_path / "earlier.jsonl"
    earlier_session_file(path, work, stop_reason, answered=True)

    async def main():
        messages = (await go_on_from_file(tmp_path / "mock", work, path))[1]["messages"]
        calls = [c for m in messages for c in m.get("tool_calls") or []]
        assert [c["id"] for c in calls] == ["call_cut"], messages
        assert [(m["tool_call_id"], m["content"]) for m in messages if m["role"] == "tool"] == [
            ("call_cut", "Wrote a.txt")], messages

    run(main())


@pytest.mark.parametrize("ids", [[""], ["dup", "dup"]], ids=["empty id", "repeated id"])
def test_a_call_without_its_own_id_runs_and_its_result_is_sent(ids, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    names = [f"f{i}.txt" for i in range(len(ids))]
    calls = [{"toolCall": {"id": id, "name": "write", "arguments": {"path": name, "content": "hi"}}}
             for id, name in zip(ids, names)]

    async def main():
        provider = await start_mock(tmp_path / "mock", [calls, [{"text": "Done."}]])
        session = await Session.create(mock_options(provider, work))
        await session.prompt("Write them")
        requests = provider.requests()
        assert len(requests) == 2
        messages = requests[1]["messages"]
        sent = [c["id"] for m in messages for c in m.get("tool_calls") or []]
        answered = [m["tool_call_id"] for m in messages if m["role"] == "tool"]
        assert len(sent) == len(ids) and len(set(sent)) == len(ids) and "" not in sent, messages
        assert answered == sent, messages

    run(main())
    for name in names:
        assert (work / name).read_text() == "hi"


# A Messages reply whose body ends, whole and without an error, before its
# message_stop: inside the arguments of a `write` call.
MESSAGES_CUT_REPLY = (
    messages_event("message_start", {"message": {"id": "m1", "usage": {"input_tokens": 1, "output_tokens": 1}}})
    + messages_event("content_block_start",
                     {"index": 0, "content_block": {"type": "tool_use", "id": "toolu_1", "name": "write", "input": {}}})
    + messages_event("content_block_delta",
                     {"index": 0, "delta": {"type": "input_json_delta", "partial_json": '{"path":"x.txt","content":"hal'}}))
MESSAGES_TEXT_REPLY = messages_text_reply("Done.")


@pytest.mark.parametrize("auto_retry", [False, True])
def test_a_reply_cut_before_its_end_event_runs_none_of_its_calls(tmp_path, auto_retry):
    """With auto-retry on, the cut reply is asked for again and the turn
    ends with the whole reply; off, the turn ends with the cut one's error."""
    bodies = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            bodies.append(json.loads(self.rfile.read(int(self.headers["content-length"]))))
            reply = MESSAGES_CUT_REPLY if len(bodies) == 1 else MESSAGES_TEXT_REPLY
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("content-length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    work = tmp_path / "w"
    work.mkdir()

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "unused"}]])
        catalog = json.loads(open(provider.catalog_path).read())
        mock = catalog["providers"]["mock"]
        mock.update(api="anthropic-messages", baseUrl=f"http://127.0.0.1:{server.server_address[1]}")
        mock.pop("compat", None)
        path = tmp_path / "messages-models.json"
        path.write_text(json.dumps(catalog))
        agent_dir = pathlib.Path(os.environ["HOME"]) / ".ralo" / "agent"
        agent_dir.mkdir(parents=True, exist_ok=True)
        (agent_dir / "settings.json").write_text(json.dumps({"retry": {"maxRetries": 2, "baseDelayMs": 1}}))
        session = await Session.create(mock_options(provider, work, models_file=str(path)))
        await session.execute({"type": "set_auto_retry", "enabled": auto_retry})
        await session.prompt("Write x.txt")
        return (await session.execute({"type": "get_messages"}))["data"]["messages"]

    try:
        messages = run(main())
    finally:
        server.shutdown()
        server.server_close()
    assert not (work / "x.txt").exists()
    assert all(m["role"] != "toolResult" for m in messages), messages
    if auto_retry:
        assert len(bodies) == 2
        assert "toolu_1" not in json.dumps(bodies[1])
        assert messages[-1]["role"] == "assistant" and messages[-1]["stopReason"] == "stop", messages
        assert [b.get("text") for b in messages[-1]["content"]] == ["Done."], messages
    else:
        assert len(bodies) == 1
        assert [m["role"] for m in messages] == ["user", "assistant"]
        assert messages[1]["stopReason"] == "error"
