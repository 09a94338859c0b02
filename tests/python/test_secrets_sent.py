"""Whatever the source of a credential, a server that answers the call by
repeating the request it got (its target and every header) gets no part of
it into the conversation, in any form it writes it: as sent, in a JSON
message once or wrapped in a second one, percent-encoded, as HTML
character references, in base64 (the credential alone at each alignment,
or a dump of the whole request), placed across the point where an error is
shortened, or streamed back in the reply's text or reasoning cut into
small chunks. Neither the whole secret nor any run of 12 of its characters
past the head every key of its kind shares reaches errorMessage, the
events, the session file, get_messages, the HTML export or the model's next
request. The sources: keys and headers of the models file, a key from the
environment, a stored login, AWS keys with a session token (environment,
credentials file, profile) signing a Bedrock request, the access token
gcloud gives for Vertex, an MCP server's bearer token, the base URL's
login, query and path token. The server's other words stay."""

import base64
import html
import json
import os
import re
import stat
import struct
import urllib.parse
import zlib

import pytest

from conftest import (LoopbackServer, mock_options, provider_options, quiet_settings, run, start_mock,
                      two_turns_reaching)

WORDS = "refused-by-the-echoing-gateway"
PIECE = 12
# Where an error's text is shortened: a model provider's, an MCP server's.
CUTS = {"mcp": 300}
CUT = 600
# Each canary holds "/", "+" and "=", which the escapes spell differently,
# where its source allows them, and a byte beyond ASCII where that is sent.
SESSION_TOKEN = "IQoJ" + base64.b64encode(bytes(range(256)) * 2).decode()[:690] + "/ab+c="
KEY_ID = "ASIAECHOKEYID0001XYZ"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
ENV_KEY = "xai-ENVkey-0123/4567+89ab=cdef"
MODELS_KEY = "sk-MFkey-7f3a0b/abc+def=1x9q"
HEADER = 'hdr-HDRcore9e1b/xyz+uvw=\u00e9-2"k\\7q'  # quote and backslash too, which JSON escapes
STORED = "lg-LGNcore5a5a-\u00e9/x+y=5-q2w3e4"
GCLOUD_TOKEN = "ya29.ADC/token+0123456789=abcdef"
MCP_TOKEN = "mcp-TOKcore4d2c/pqr+stu=\u00e93-zz8"
LOGIN = "gwpass+LOGIN=0123456789"
QUERY = "qk-QUERY/tok+en-0123456789"
PATH_TOKEN = "pt0123456789PATHtokenXYZ"
STUB = "stub-key-0123456789abcdef"
HEADS = ("xai-", "ya29.", "ASIA", "sk-")


def dump(handler):
    # Header bytes as sent: the server reads them as Latin-1.
    def value(v):
        try:
            return v.encode("latin-1").decode()
        except UnicodeError:
            return v
    return f"{handler.command} {handler.path}\n" + "".join(f"{k}: {value(v)}\n" for k, v in handler.headers.items())


def entities(text):
    return "".join(f"&#x{ord(c):X};" if c in "/+=" or ord(c) > 127 else c for c in html.escape(text))


def b64(text):
    return base64.b64encode(text.encode()).decode()


def json_twice(d):
    """A gateway's error carrying the upstream's JSON answer as a string;
    the upstream writes as PHP does ("\\/"), with upper-case "\\u00E9"."""
    upstream = re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + m[1].upper(),
                      json.dumps({"error": {"message": f"upstream: {d}"}})).replace("/", "\\/")
    return json.dumps({"error": {"message": WORDS, "metadata": {"raw": upstream}}})


def across_the_cut(offset):
    """The first secret starting `offset` bytes before the cut."""
    def form(d, secrets, cut):
        head = f"{WORDS}: "
        return "text/plain", head + "." * (cut - offset - len(head)) + secrets[0] + "\n" + d
    return form


# form: (the dump of the request, the secrets it sent, where the text is
# shortened) -> (content type, body)
FORMS = {
    "as sent": lambda d, s, cut: ("text/plain", f"{WORDS}: {d}"),
    "in a JSON message": lambda d, s, cut: ("application/json", json.dumps({"message": f"{WORDS}: {d}"})),
    "in JSON in JSON": lambda d, s, cut: ("application/json", json_twice(d)),
    "percent-encoded, lower-case": lambda d, s, cut: ("text/plain", f"{WORDS}: " + re.sub(
        "%[0-9A-F]{2}", lambda m: m[0].lower(), urllib.parse.quote(d, safe=""))),
    "HTML references": lambda d, s, cut: ("text/html", f"<p>{WORDS}</p><pre>{entities(d)}</pre>"),
    "base64 of each secret": lambda d, s, cut: ("text/plain", f"{WORDS}: " + " ".join(
        b64("." * i + secret) for secret in s for i in range(3))),
    "base64 of the request": lambda d, s, cut: ("text/plain", f"{WORDS}: {b64(d)}"),
    **{f"across the cut, {n} before": across_the_cut(n) for n in (1, 6, 11, 30)},
}


# A reply's blocks: (kind, the chunks of its text), kind "text" or
# "reasoning".
def openai_stream(blocks):
    docs = [{"choices": [{"index": 0, "delta": {FIELDS["openai-completions"][kind]: p}, "finish_reason": None}]}
            for kind, parts in blocks for p in parts]
    docs.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    return "".join(f"data: {json.dumps(d)}\n\n" for d in docs) + "data: [DONE]\n\n"


def anthropic_stream(blocks):
    starts = {"reasoning": {"type": "thinking", "thinking": ""}, "text": {"type": "text", "text": ""}}
    deltas = {"reasoning": ("thinking_delta", "thinking"), "text": ("text_delta", "text")}
    events = [("message_start", {"type": "message_start", "message": {
        "id": "m1", "type": "message", "role": "assistant", "content": [], "model": "m",
        "usage": {"input_tokens": 1, "output_tokens": 1}}})]
    for n, (kind, parts) in enumerate(blocks):
        events.append(("content_block_start", {"type": "content_block_start", "index": n,
                                               "content_block": starts[kind]}))
        events += [("content_block_delta", {"type": "content_block_delta", "index": n,
                                            "delta": {"type": deltas[kind][0], deltas[kind][1]: p}}) for p in parts]
        events.append(("content_block_stop", {"type": "content_block_stop", "index": n}))
    events += [("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                  "usage": {"output_tokens": 1}}),
               ("message_stop", {"type": "message_stop"})]
    return "".join(f"event: {name}\ndata: {json.dumps(doc)}\n\n" for name, doc in events)


def google_stream(blocks):
    def part(kind, p):
        return {"text": p, "thought": True} if kind == "reasoning" else {"text": p}
    docs = [{"candidates": [{"content": {"role": "model", "parts": [part(kind, p)]}}]}
            for kind, parts in blocks for p in parts]
    docs.append({"candidates": [{"content": {"role": "model", "parts": [{"text": "."}]}, "finishReason": "STOP"}]})
    return "".join(f"data: {json.dumps(d)}\n\n" for d in docs)


def event_message(event_type, doc):
    """One message of an AWS event stream."""
    headers = b""
    for name, value in ((":event-type", event_type), (":message-type", "event"),
                        (":content-type", "application/json")):
        headers += bytes([len(name)]) + name.encode() + b"\x07" + struct.pack(">H", len(value)) + value.encode()
    payload = json.dumps(doc).encode()
    prelude = struct.pack(">II", 16 + len(headers) + len(payload), len(headers))
    message = prelude + struct.pack(">I", zlib.crc32(prelude)) + headers + payload
    return message + struct.pack(">I", zlib.crc32(message))


def bedrock_stream(blocks):
    def delta(kind, p):
        return {"reasoningContent": {"text": p}} if kind == "reasoning" else {"text": p}
    events = [("messageStart", {"role": "assistant"})]
    for n, (kind, parts) in enumerate(blocks):
        events += [("contentBlockDelta", {"contentBlockIndex": n, "delta": delta(kind, p)}) for p in parts]
        events.append(("contentBlockStop", {"contentBlockIndex": n}))
    events += [("messageStop", {"stopReason": "end_turn"}),
               ("metadata", {"usage": {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2}})]
    return b"".join(event_message(name, doc) for name, doc in events)


STREAMS = {"bedrock-converse-stream": bedrock_stream, "openai-completions": openai_stream, "anthropic-messages": anthropic_stream,
           "google-generative-ai": google_stream, "google-vertex": google_stream}
# Streamed forms: the blocks of the reply the echo is streamed in, each cut
# in chunks of 5 bytes: one block of text or reasoning, or two blocks
# meeting inside the first secret, `k` bytes into it (each API with the
# boundaries its stream can have: two text blocks where a stream has more
# than one). A tool call's arguments are kept as the model wrote them.
STREAMED = {"streamed in the text": ("text",), "streamed in the reasoning": ("reasoning",)}
BOUNDARIES = {("reasoning", "text"): "reasoning and text", ("text", "text"): "two text blocks"}
SPLIT = {f"split between {name}, {k} in": (*kinds, k) for kinds, name in BOUNDARIES.items() for k in (1, 6, 11)}
STREAMED.update(SPLIT)
BLOCKS_OF = {"openai-completions": {("reasoning", "text")},
             "google-generative-ai": {("reasoning", "text")}, "google-vertex": {("reasoning", "text")}}
FIELDS = {"openai-completions": {"text": "content", "reasoning": "reasoning_content"}}


def tool_answer(message, said):
    """What an MCP server whose one tool fails with `said` answers."""
    if "id" not in message:
        return 202, "application/json", ""
    if message["method"] == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "gw", "version": "1"}}
    elif message["method"] == "tools/call":
        result = {"content": [{"type": "text", "text": said}], "isError": True}
    else:
        result = {"tools": [{"name": "t", "inputSchema": {"type": "object"}}]}
    return 200, "application/json", json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result})


class EchoingGateway(LoopbackServer):
    """Answers every call with the request it got, in one form: refused with
    403, streamed back as the reply, or (as an MCP server whose tool
    answers) in a tool's result; it keeps each request's body and dump."""

    def __init__(self, form, api, secrets):
        self.dumps = []

        def answer(handler, body):
            self.dumps.append(dump(handler))
            if api == "mcp tool":
                return tool_answer(json.loads(body), FORMS[form](dump(handler), secrets, CUT)[1])
            if form in STREAMED:
                content_type = ("application/vnd.amazon.eventstream" if api == "bedrock-converse-stream"
                                else "text/event-stream")
                text = f"{WORDS}: {dump(handler)}"
                blocks = [("text", text)]
                if form not in SPLIT:
                    blocks = [(STREAMED[form][0], text)]
                elif len(self.dumps) == 1:
                    # The first reply only: the later ones go on in one block.
                    first, second, k = SPLIT[form]
                    at = text.find(secrets[0])
                    at = at + k if at >= 0 else len(text) // 2
                    blocks = [(first, text[:at]), (second, text[at:])]
                return 200, content_type, STREAMS[api]([(kind, [t[i:i + 5] for i in range(0, len(t), 5)])
                                                        for kind, t in blocks])
            content_type, text = FORMS[form](dump(handler), secrets, CUTS.get(api, CUT))
            return 403, content_type, text

        super().__init__(answer, others={"DELETE": 200, "GET": 405})


def aws_keys_file(home, profile):
    os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
    with open(os.path.join(home, ".aws", "credentials"), "w") as f:
        f.write(f"[{profile}]\naws_access_key_id={KEY_ID}\naws_secret_access_key={SECRET_KEY}\n"
                f"aws_session_token={SESSION_TOKEN}\n")


def fake_gcloud(home, monkeypatch):
    os.makedirs(os.path.join(home, ".config", "gcloud"), exist_ok=True)
    with open(os.path.join(home, ".config", "gcloud", "application_default_credentials.json"), "w") as f:
        f.write("{}")
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "gcloud")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\necho '{GCLOUD_TOKEN}'\n")
    os.chmod(path, stat.S_IRWXU)
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("GOOGLE_CLOUD_PROJECT", "proj")
    monkeypatch.setenv("GOOGLE_CLOUD_LOCATION", "us-east5")


def stored_login(home, monkeypatch):
    agent = os.path.join(home, ".ralo", "agent")
    with open(os.path.join(agent, "auth.json"), "w") as f:
        json.dump({"echo": STORED}, f)
    os.chmod(os.path.join(agent, "auth.json"), 0o600)


def none(home, monkeypatch):
    pass


# source: (provider id, api, base URL given the port, what the models file
# adds to the provider, setup of the home and environment, the secrets
# sent). The MCP source has the model call a tool of the gateway's.
SOURCES = {
    "models-file key and header": (
        "echo", "openai-completions", lambda p: f"http://127.0.0.1:{p}/v1",
        {"apiKey": MODELS_KEY, "headers": {"X-Secret": HEADER}}, none, [MODELS_KEY, HEADER]),
    "stored login": (
        "echo", "anthropic-messages", lambda p: f"http://127.0.0.1:{p}/a", {}, stored_login, [STORED]),
    "key from the environment": (
        "xai", "openai-completions", lambda p: f"http://127.0.0.1:{p}/v1", {},
        lambda home, mp: mp.setenv("XAI_API_KEY", ENV_KEY), [ENV_KEY]),
    "AWS keys from the environment": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", {},
        lambda home, mp: [mp.setenv("AWS_ACCESS_KEY_ID", KEY_ID), mp.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY),
                          mp.setenv("AWS_SESSION_TOKEN", SESSION_TOKEN)], [SESSION_TOKEN, KEY_ID]),
    "AWS keys from the credentials file": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", {},
        lambda home, mp: aws_keys_file(home, "default"), [SESSION_TOKEN, KEY_ID]),
    "AWS keys of a profile": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", {},
        lambda home, mp: [aws_keys_file(home, "work"), mp.setenv("AWS_PROFILE", "work")], [SESSION_TOKEN, KEY_ID]),
    "Vertex application-default credentials": (
        "google-vertex", "google-vertex", lambda p: f"http://127.0.0.1:{p}/vx", {}, fake_gcloud, [GCLOUD_TOKEN]),
    "MCP bearer token, refused": (None, "mcp", None, {}, none, [MCP_TOKEN]),
    "MCP bearer token, in a tool's result": (None, "mcp tool", None, {}, none, [MCP_TOKEN]),
    "base URL login": (
        "echo", "anthropic-messages", lambda p: f"http://gwuser:{LOGIN}@127.0.0.1:{p}/a", {"apiKey": STUB},
        none, [base64.b64encode(f"gwuser:{LOGIN}".encode()).decode(), LOGIN, STUB]),
    "base URL query token": (
        "echo", "google-generative-ai", lambda p: f"http://127.0.0.1:{p}/g?key={QUERY}", {"apiKey": STUB},
        none, [QUERY, STUB]),
    "base URL path token": (
        "echo", "vesk-messages", lambda p: f"http://127.0.0.1:{p}/gw/{PATH_TOKEN}/v1", {"apiKey": STUB},
        none, [PATH_TOKEN, STUB]),
}


def pieces(secret):
    head = max((len(h) for h in HEADS if secret.startswith(h)), default=0)
    return {secret[i:i + PIECE] for i in range(head, len(secret) - PIECE + 1)}


def forms_of(api):
    if api not in STREAMS:
        return list(FORMS)
    fits = BLOCKS_OF.get(api, set(BOUNDARIES))
    return list(FORMS) + [f for f in STREAMED if f not in SPLIT or tuple(SPLIT[f][:2]) in fits]


def shown_in_order(events, messages):
    """What the replies showed, their blocks' texts joined in order: the
    deltas of the events, and the blocks of the stored messages. A secret
    cut by a block boundary is whole again here unless both parts are
    hidden."""
    deltas = "".join(e["assistantMessageEvent"].get("delta", "") for e in events if e["type"] == "message_update")
    blocks = "".join(b.get("text", "") + b.get("thinking", "") + json.dumps(b.get("arguments", ""))
                     for m in messages if m.get("role") == "assistant" for b in m.get("content", []))
    return deltas, blocks


async def converse(tmp_path, n, source, server):
    """Two turns against `server` as `source` has it; the places the
    server's words may reach and what each turn ended with."""
    provider, api, base_url, extra, _, _ = SOURCES[source]
    sessions = str(tmp_path / f"sessions-{n}")
    mock = None
    if api.startswith("mcp"):
        agent = os.path.join(os.environ["HOME"], ".ralo", "agent")
        with open(os.path.join(agent, "mcp.json"), "w") as f:
            json.dump({"mcpServers": {"gw": {"url": f"http://127.0.0.1:{server.port}/mcp",
                                             "bearerToken": MCP_TOKEN}}}, f)
        call = {"toolCall": {"id": "c1", "name": "mcp",
                             "arguments": {"action": "call", "server": "gw", "name": "t", "arguments": {}}}}
        mock = await start_mock(str(tmp_path / f"mock-{n}"), [[call], [{"text": "done"}], [{"text": "done"}]])
        options = mock_options(mock, tmp_path, session="create", session_dir=sessions)
    else:
        entry = {"baseUrl": base_url(server.port), "api": api, "models": [{"id": "m", "reasoning": True}], **extra}
        options = provider_options(tmp_path, f"models-{n}.json", provider, entry, sessions)
    events, places = await two_turns_reaching(options, str(tmp_path / f"x{n}.html"))
    places["deltas joined"], places["blocks joined"] = shown_in_order(events, json.loads(places["get_messages"]))
    if mock:
        places["next request"] = json.dumps(mock.requests())
        mock.stop()
        said = ["".join(b.get("text", "") for b in e["result"]["content"])
                for e in events if e["type"] == "tool_execution_end"]
    else:
        places["next request"] = server.bodies[-1] if server.bodies else ""
        said = [e["message"].get("errorMessage", "") for e in events if e["type"] == "message_end"
                and e["message"].get("role") == "assistant"]
        places["errorMessage"] = "\n".join(said)
    return places, said


@pytest.mark.parametrize("source", list(SOURCES))
def test_no_source_of_a_sent_credential_reaches_the_conversation(source, tmp_path, monkeypatch):
    _, api, _, _, setup, secrets = SOURCES[source]
    home = os.environ["HOME"]
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                 "AWS_BEARER_TOKEN_BEDROCK", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
                 "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_API_KEY", "XAI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    quiet_settings(home)
    setup(home, monkeypatch)
    servers = {form: EchoingGateway(form, api, secrets) for form in forms_of(api)}
    try:
        async def main():
            return {form: await converse(tmp_path, n, source, server)
                    for n, (form, server) in enumerate(servers.items())}

        outcome = run(main(), timeout=120)
    finally:
        for server in servers.values():
            server.close()
    leaks = []
    for form, (places, said) in outcome.items():
        sent = "".join(servers[form].dumps)
        assert servers[form].dumps, (form, said)
        # The request carried the secret the checks look for.
        assert secrets[0] in sent, (form, sent)
        if form in SPLIT:
            # The boundary cut the secret, and each side hid its part.
            assert "[redacted][redacted]" in places["deltas joined"], (form, places["deltas joined"][:2000])
        if form in STREAMED:
            assert WORDS in places["get_messages"] and WORDS in places["session file"], form
        else:
            assert said and all(WORDS in e for e in said), (form, said)
        for secret in secrets + ([SECRET_KEY] if KEY_ID in secrets else []):
            for place, text in places.items():
                found = [p for p in pieces(secret) if p in text]
                if found:
                    leaks.append(f"{form}: {place} holds {found[:2]}: {said}")
    assert not leaks, "\n".join(leaks)
