"""A session whose earlier replies came from other providers (the model was
switched, then the session saved and opened again) goes on with the mock
model: another provider's reasoning is sent as the text of its reply, and
its signature or reasoning field never goes; the mock's own reasoning goes
back as it came. A model switched in the middle of a tool loop gets a
request its API takes."""

import asyncio
import json
import os

import pytest

from conftest import (AnsweringServer, events_until, go_on_from_file, messages_text_reply, mock_options, next_event, run,
                      start_mock)
from ralo_sdk import Session

USAGE = {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "totalTokens": 0,
         "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "total": 0}}


def entry(id, parent, message):
    return {"type": "message", "id": id, "parentId": parent, "timestamp": "2026-01-01T00:00:01.000Z",
            "message": message}


def reply(api, provider, thinking, signature, text):
    return {"role": "assistant", "api": api, "provider": provider, "model": "m", "usage": USAGE,
            "content": [{"type": "thinking", "thinking": thinking, "thinkingSignature": signature},
                        {"type": "text", "text": text}],
            "stopReason": "stop", "timestamp": 2}


SOURCES = {
    "Messages": ("anthropic-messages", "anthropic", "SIGmsg"),
    "Bedrock": ("bedrock-converse-stream", "amazon-bedrock", "SIGbed"),
    "Responses": ("openai-responses", "openai",
                  json.dumps({"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "ENCresp"})),
    "chat completions elsewhere": ("openai-completions", "elsewhere", "reasoning_content"),
}


@pytest.mark.parametrize("source", list(SOURCES))
def test_reasoning_of_another_provider_goes_as_text(source, tmp_path):
    api, provider_name, signature = SOURCES[source]
    work = tmp_path / "w"
    work.mkdir()
    path = tmp_path / "moved.jsonl"
    lines = [
        {"type": "session", "version": 3, "id": "moved", "timestamp": "2026-01-01T00:00:00.000Z", "cwd": str(work)},
        entry("u1", None, {"role": "user", "content": "Look around.", "timestamp": 1}),
        entry("a1", "u1", reply(api, provider_name, "Their plan.", signature, "Their answer.")),
        entry("u2", "a1", {"role": "user", "content": "And now?", "timestamp": 3}),
        entry("a2", "u2", reply("openai-completions", "mock", "Own plan.", "reasoning_content", "Own answer.")),
    ]
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))

    async def main():
        return (await go_on_from_file(tmp_path / "mock", work, path))[1]

    request = run(main())
    sent = json.dumps(request)
    replies = [m for m in request["messages"] if m["role"] == "assistant"]
    assert len(replies) == 2, request["messages"]
    theirs, own = replies
    assert "Their plan." in theirs["content"] and "Their answer." in theirs["content"], theirs
    assert not any(key.startswith("reasoning") for key in theirs), theirs
    for opaque in ("SIG", "ENCresp", "rs_1"):
        assert opaque not in sent, sent
    assert own["content"] == "Own answer." and own["reasoning_content"] == "Own plan.", own
    # The file keeps what it held.
    assert "Their plan." in path.read_text() and signature.replace('"', '\\"') in path.read_text()


def refused_for_thinking(body):
    """The API's refusal of thinking on while the last assistant message
    holds a call and does not start with thinking, or None."""
    replies = [m for m in body["messages"] if m["role"] == "assistant"]
    if "thinking" not in body or not replies:
        return None
    blocks = replies[-1]["content"]
    if any(b["type"] == "tool_use" for b in blocks) and blocks[0]["type"] not in ("thinking", "redacted_thinking"):
        return ("When thinking is enabled, a final assistant message must start with a thinking block. "
                "To avoid this requirement, disable thinking.")
    return None


def messages_api(body):
    """What a Messages API fake answers: "Done.", or the API's refusal of
    thinking on while a tool loop's last reply does not start with it."""
    refusal = refused_for_thinking(body)
    if refusal:
        error = {"type": "error", "error": {"type": "invalid_request_error", "message": refusal}}
        return 400, "application/json", json.dumps(error).encode()
    return 200, "text/event-stream", messages_text_reply("Done.")


def test_a_model_switched_while_a_tool_runs_gets_a_request_it_takes(tmp_path):
    """The tool loop's call came from the mock, with no thinking; the model
    is switched to a Messages model with thinking on while the call's
    command is held. The next request of the run goes without thinking and
    is answered; the next prompt, a new turn, has thinking again."""
    server = AnsweringServer(messages_api)
    work = tmp_path / "w"
    work.mkdir()
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    call = {"toolCall": {"id": "held-1", "name": "bash", "arguments": {"command": f"read line < {gate}"}}}

    def release():
        # Opening for writing waits for the command to open the FIFO.
        with open(gate, "w") as g:
            g.write("go\n")

    async def main():
        provider = await start_mock(tmp_path / "mock", [[call], [{"text": "unused"}]])
        catalog = json.loads(open(provider.catalog_path).read())
        catalog["providers"]["claude"] = {
            "name": "Claude", "baseUrl": f"http://127.0.0.1:{server.port}", "api": "anthropic-messages",
            "apiKey": "stub-val",
            "models": [{"id": "claude-t", "name": "Claude T", "reasoning": True, "contextWindow": 200000,
                        "maxTokens": 8192}]}
        path = tmp_path / "models.json"
        path.write_text(json.dumps(catalog))
        session = await Session.create(mock_options(provider, work, models_file=str(path)))
        events = session.events()
        session.prompt_detached("Look around")
        while (await next_event(events))["type"] != "tool_execution_start":
            pass
        await session.execute({"type": "set_model", "provider": "claude", "modelId": "claude-t"})
        await session.execute({"type": "set_thinking_level", "level": "high"})
        await asyncio.to_thread(release)
        await events_until(events)
        first = (await session.execute({"type": "get_last_assistant_text"}))["data"]
        await session.prompt("And now?")
        return first

    try:
        first = run(main())
    finally:
        server.close()
    moved = server.bodies[0]
    assert [b["type"] for b in moved["messages"][1]["content"]] == ["tool_use"], moved["messages"]
    assert "thinking" not in moved, moved
    assert first == {"text": "Done."}
    assert len(server.bodies) == 2
    assert server.bodies[1]["thinking"]["type"] == "enabled", server.bodies[1]
