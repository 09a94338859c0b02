"""A provider that streams back the key it was sent, in the reply's text or
its reasoning, cut across chunks, escaped, or split between the text and an
error in the stream, gets no usable part of it (no run of 12 of its
characters past the head all such keys share) into the assistant message,
the events, the session file, get_messages or the model's next request.
The rest of what it said is still there, and the text deltas, joined, are
the message's text."""

import base64
import json
import os

import pytest

from conftest import LoopbackServer, provider_options, quiet_settings, run, two_turns_reaching

HEAD = "sk-proj-"
KEY = HEAD + "Zq81xK0vB7TnWJalrXUt/ab+cd/ef==K7MD"
BODY = KEY[len(HEAD):]
PIECES = [BODY[i:i + 12] for i in range(len(BODY) - 11)]
# A header the models file sends, short enough that, cut in two, neither
# part holds a whole piece of it.
SHORT = "Zq81xK0vB7/TnW+Jal=r"


def chunk(delta=None, finish=None, error=None):
    if error is not None:
        doc = {"error": {"message": error}}
    else:
        doc = {"id": "c1", "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    return ("data: " + json.dumps(doc) + "\n\n").encode()


def twice_escaped(value):
    return json.dumps(json.dumps(value)[1:-1])[1:-1]


# What the provider streams: the chunks of one reply.
REPLIES = {
    "text across chunks": [chunk({"role": "assistant", "content": "Your key is " + KEY[:14]}),
                           chunk({"content": KEY[14:27]}), chunk({"content": KEY[27:] + ", keep it safe."}),
                           chunk(finish="stop")],
    "reasoning across chunks": [chunk({"reasoning_content": "They sent " + KEY[:22]}),
                                chunk({"reasoning_content": KEY[22:] + " in the header."}),
                                chunk({"content": "All fine."}), chunk(finish="stop")],
    "text then a stream error": [chunk({"content": "Echo: " + KEY[:21]}), chunk(error=KEY[21:] + " was refused")],
    "a short secret split between the text and the error": [chunk({"content": "Echo: " + SHORT[:10]}),
                                                             chunk(error=SHORT[10:] + " was refused")],
    "escaped and encoded": [chunk({"content": "raw " + twice_escaped(KEY)}),
                            chunk({"content": " b64 " + base64.b64encode(b"key: " + KEY.encode()).decode()}),
                            chunk({"content": " end of the echo."}), chunk(finish="stop")],
}
WORDS = {
    "text across chunks": "keep it safe.",
    "reasoning across chunks": "in the header.",
    "text then a stream error": "was refused",
    "a short secret split between the text and the error": "was refused",
    "escaped and encoded": "end of the echo.",
}


def streaming_provider(reply):
    """A loopback provider that streams `reply` in chunks to every call."""
    return LoopbackServer(lambda handler, body: (200, "text/event-stream", reply + [b"data: [DONE]\n\n"]))


@pytest.mark.parametrize("case", list(REPLIES))
def test_a_key_streamed_back_leaves_no_piece_anywhere(case, tmp_path):
    quiet_settings(os.environ["HOME"])
    server = streaming_provider(REPLIES[case])
    options = provider_options(tmp_path, "models.json", "echo", {
        "baseUrl": f"http://127.0.0.1:{server.port}/v1", "api": "openai-completions",
        "apiKey": KEY, "headers": {"X-Secret": SHORT}, "models": [{"id": "m", "reasoning": True}]},
        str(tmp_path / "sessions"))
    try:
        events, places = run(two_turns_reaching(options, str(tmp_path / "x.html")), timeout=60)
    finally:
        server.close()
    places["next request"] = server.bodies[-1]
    messages = json.loads(places["get_messages"])
    for place, text in places.items():
        held = [p for p in PIECES if p in text or p.replace("/", "\\/") in text]
        assert not held, f"{place} holds {held}"
    assert WORDS[case] in places["get_messages"] and WORDS[case] in places["session file"]
    # Read on from the message's text into its error, no piece of a secret
    # either.
    for message in messages:
        if message["role"] == "assistant":
            said = "".join(b.get("text", "") for b in message["content"]) + message.get("errorMessage", "")
            held = [p for p in PIECES + [SHORT[i:i + 12] for i in range(len(SHORT) - 11)] if p in said]
            assert not held, f"{said!r} holds {held}"
    # What the deltas showed is what the message holds.
    shown = ""
    for event in events:
        if event["type"] == "message_update" and event["assistantMessageEvent"]["type"] == "text_delta":
            shown += event["assistantMessageEvent"]["delta"]
        if event["type"] == "message_end" and event["message"].get("role") == "assistant":
            text = "".join(b["text"] for b in event["message"]["content"] if b["type"] == "text")
            assert shown == text
            shown = ""
