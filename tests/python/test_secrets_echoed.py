"""A server that repeats the credentials it was sent, as sent or in another
spelling (JSON escapes, "\\u00XX", percent-encoding), gets none of them
into the conversation: a model provider's key and the models file's custom
headers stay out of errorMessage, and an MCP server's bearer token and
header values written out in the MCP file stay out of the tool result;
either way out of the events, the session file, get_messages, the HTML
export and the model's next request. The rest of what the server said is
still there."""

import json
import os
import urllib.parse

import pytest

from conftest import (LoopbackServer, destinations, events_until, mock_options, provider_options, quiet_settings, run,
                      start_mock, two_turns_reaching)
from ralo_sdk import Session

# Each secret holds characters that the escapes spell differently ("/",
# "+", "="); its core is what no spelling changes, and what the checks look
# for.
KEY = "sk-KEYcore7f3a/abc+def=1"
HEADER = "hdr-HDRcore9e1b/xyz+uvw=2"
MCP_TOKEN = "mcp-TOKcore4d2c/pqr+stu=3"
MCP_KEY = "mcp-APIcore8b5e/ghi+jkl=4"
# A stored login beyond ASCII, which the fake reads as Latin-1, as HTTP
# servers often do.
LOGIN = "lg-LGNcore5a5a-\u00e9/x+y=5".encode()
CORES = ("KEYcore7f3a", "HDRcore9e1b", "TOKcore4d2c", "APIcore8b5e", "LGNcore5a5a")
WORDS = "refused-by-the-fake-server"


def spellings(value):
    """The value as sent, JSON-escaped as PHP does ("\\/"), every byte as
    "\\u00XX", and percent-encoded."""
    return [value, value.replace("/", "\\/"), "".join("\\u%04x" % ord(c) for c in value),
            urllib.parse.quote(value, safe="")]


def credentials_of(headers):
    return [v for k, v in headers.items() if k.lower() in ("authorization", "x-api-key", "x-goog-api-key",
                                                           "x-secret", "api-key")]


def echo_text(got):
    """What the fake says back in a plain text: each credential it got, in
    every spelling."""
    return WORDS + " " + " ".join(" ".join(spellings(v)) for v in got)


def echo_json(got, wrap, every_byte=False):
    """What the fake says back in JSON (`wrap` makes the document of the
    message): the credentials as PHP writes them ("\\/"), or with every
    byte of them as "\\u00XX"."""
    marks = [f"@@{i}@@" for i in range(len(got))]
    text = json.dumps(wrap(WORDS + " " + " ".join(marks)))
    for mark, value in zip(marks, got):
        spelled = "".join("\\u%04x" % ord(c) for c in value) if every_byte else json.dumps(value)[1:-1]
        text = text.replace(mark, spelled.replace("/", "\\/"))
    return text.encode()


def sse(*events):
    return "".join(f"event: {name}\ndata: {data}\n\n" for name, data in events).encode()


# How the provider fails: (status, content type, body given the credentials
# it got).
FAILURES = {
    "401": lambda got: (401, "text/plain", echo_text(got).encode()),
    "403 json": lambda got: (403, "application/json", echo_json(
        got, lambda m: {"error": {"message": m, "type": "permission_error"}})),
    "400": lambda got: (400, "text/plain", ("bad request: " + echo_text(got)).encode()),
    "500": lambda got: (500, "application/json", echo_json(
        got, lambda m: {"error": {"message": m, "type": "server_error"}}, every_byte=True)),
    "too long": lambda got: (400, "application/json", echo_json(
        got, lambda m: {"error": {"message": "prompt is too long: " + m, "type": "invalid_request_error"}})),
    "error in the stream": lambda got: (200, "text/event-stream", sse(("error", echo_json(got, lambda m: {
        "type": "error", "error": {"type": "invalid_request_error", "code": "bad", "message": m}}).decode()))),
}
APIS = ["openai-completions", "openai-responses", "anthropic-messages", "google-generative-ai"]


class EchoingProvider(LoopbackServer):
    """A loopback model provider that fails every call as `failure` says,
    echoing the credentials of the request; it records each request's
    body."""

    def __init__(self, failure):
        self.sent = []  # the credentials of each request

        def answer(handler, body):
            got = credentials_of(handler.headers)
            self.sent.append(" ".join(got))
            return FAILURES[failure](got)

        super().__init__(answer)


def assert_hidden(places):
    for core in CORES:
        holding = [place for place, text in places.items() if core in text]
        assert not holding, f"{core} in {holding}"


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("key_source", ["models file", "stored login"])
def test_a_provider_echoing_its_credentials_leaves_none_in_the_conversation(api, key_source, tmp_path):
    agent = quiet_settings(os.environ["HOME"])
    if key_source == "stored login":
        with open(os.path.join(agent, "auth.json"), "wb") as f:
            f.write(b'{"echo": "' + LOGIN + b'"}')
        os.chmod(os.path.join(agent, "auth.json"), 0o600)
    servers = {failure: EchoingProvider(failure) for failure in FAILURES}
    try:
        async def main():
            outcome = {}
            for failure, server in servers.items():
                sessions = str(tmp_path / f"sessions-{len(outcome)}")
                events, places = await two_turns_reaching(provider_options(
                    tmp_path, f"models-{len(outcome)}.json", "echo", {
                        "baseUrl": f"http://127.0.0.1:{server.port}/v1", "api": api, "apiKey": KEY,
                        "headers": {"X-Secret": HEADER}, "models": [{"id": "m"}]}, sessions),
                    str(tmp_path / f"x{len(outcome)}.html"))
                # The first request carries nothing of the first failure; the
                # second would carry what the conversation kept of it.
                places["next request"] = server.bodies[-1]
                errors = [e["message"].get("errorMessage", "") for e in events if e["type"] == "message_end"
                          and e["message"].get("role") == "assistant"]
                outcome[failure] = (places, errors)
            return outcome

        outcome = run(main(), timeout=120)
    finally:
        for server in servers.values():
            server.close()
    core = "LGNcore5a5a" if key_source == "stored login" else "KEYcore7f3a"
    for failure, (places, errors) in outcome.items():
        assert len(servers[failure].bodies) >= 2, failure
        assert all(core in sent and "HDRcore9e1b" in sent for sent in servers[failure].sent), servers[failure].sent
        assert errors and all(WORDS in e and "[redacted]" in e for e in errors), (failure, errors)
        try:
            assert_hidden(places)
        except AssertionError as e:
            raise AssertionError(f"{failure}: {e}: {errors}") from None


def mcp_answer(handler, body):
    """How the MCP server answers at its path, repeating the credentials
    of the request."""
    message = json.loads(body or "null")
    got = credentials_of(handler.headers)
    echo = echo_text(got)
    if handler.path == "/refuse":
        return 401, "text/plain", echo
    if not isinstance(message, dict) or "id" not in message:
        return 202, "application/json", ""
    if message["method"] == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "echo", "version": "1"}}
    elif message["method"] == "tools/call" and handler.path == "/rpc-error":
        return 200, "application/json", echo_json(got, lambda m: {
            "jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": m}})
    elif message["method"] == "tools/call":
        result = {"content": [{"type": "text", "text": echo}], "isError": True}
    else:
        result = {"tools": [{"name": "t", "inputSchema": {"type": "object"}}]}
    return 200, "application/json", json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result})


def echoing_mcp():
    """A loopback streamable-HTTP MCP server. At /refuse it answers every
    request with 401 and the credentials it was sent, in every spelling; at
    /echo it takes the handshake and answers a tool call with a result
    that repeats them; at /rpc-error the call gets a JSON-RPC error that
    does."""
    return LoopbackServer(mcp_answer, others={"DELETE": 200, "GET": 405})


# (source of the credentials, the server's settings without its URL)
MCP_SOURCES = [
    ("bearerToken", {"bearerToken": MCP_TOKEN}),
    ("Authorization header", {"headers": {"Authorization": "Bearer " + MCP_TOKEN}}),
    ("X-Api-Key header", {"headers": {"X-Api-Key": MCP_KEY}}),
    ("header from the environment", {"headers": {"X-Api-Key": "${RALO_T_MCP_KEY}"}}),
]
MCP_FAILURES = ["/refuse", "/echo", "/rpc-error"]


@pytest.mark.parametrize("source,entry", MCP_SOURCES, ids=[s[0] for s in MCP_SOURCES])
def test_an_mcp_server_echoing_its_credentials_leaves_none_in_the_conversation(source, entry, tmp_path, monkeypatch):
    monkeypatch.setenv("RALO_T_MCP_KEY", MCP_KEY)
    agent = quiet_settings(os.environ["HOME"])
    server = echoing_mcp()
    servers = {f"s{i}": dict(entry, url=f"http://127.0.0.1:{server.port}{path}")
               for i, path in enumerate(MCP_FAILURES)}
    with open(os.path.join(agent, "mcp.json"), "w") as f:
        json.dump({"mcpServers": servers}, f)
    calls = [[{"toolCall": {"id": f"c{i}", "name": "mcp",
                            "arguments": {"action": "call", "server": name, "name": "t", "arguments": {}}}}]
             for i, name in enumerate(servers)]
    try:
        async def main():
            provider = await start_mock(str(tmp_path / "mock"), calls + [[{"text": "done"}]])
            sessions = str(tmp_path / "sessions")
            session = await Session.create(mock_options(provider, tmp_path, session="create", session_dir=sessions))
            try:
                stream = session.events()
                session.prompt_detached("use the servers")
                events = await events_until(stream, timeout=60)
                places = await destinations(session, sessions, str(tmp_path / "x.html"))
            finally:
                session.close()
            places["events"] = json.dumps(events)
            places["model requests"] = json.dumps(provider.requests())
            provider.stop()
            return events, places

        events, places = run(main(), timeout=90)
    finally:
        server.close()
    ends = [e for e in events if e["type"] == "tool_execution_end"]
    results = ["".join(b.get("text", "") for b in e["result"]["content"]) for e in ends]
    assert len(results) == len(MCP_FAILURES), results
    for path, result in zip(MCP_FAILURES, results):
        assert WORDS in result and "[redacted]" in result or "${RALO_T_MCP_KEY}" in result, (path, result)
    assert "MCP server `s0`" in results[0], results[0]
    assert_hidden(places)
