"""A session whose earlier replies came from other providers (the model was
switched, then the session saved and opened again) goes on with the mock
model: another provider's reasoning is sent as the text of its reply, and
its signature or reasoning field never goes; the mock's own reasoning goes
back as it came."""

import json

import pytest

from conftest import go_on_from_file, run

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
