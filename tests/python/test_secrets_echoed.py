"""A server that repeats the credentials it was sent, as sent or in another
spelling (JSON escapes, "\\u00XX", percent-encoding), gets none of them
into the conversation: a model provider's key and the models file's custom
headers stay out of errorMessage, and an MCP server's bearer token and
header values written out in the MCP file stay out of the tool result;
either way out of the events, the session file, get_messages, the HTML
export and the model's next request. The rest of what the server said is
still there."""

import glob
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import events_until, mock_options, run, start_mock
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


class EchoingProvider:
    """A loopback model provider that fails every call as `failure` says,
    echoing the credentials of the request; it records each request's
    body."""

    def __init__(self, failure):
        self.bodies = []
        self.sent = []  # the credentials of each request
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                outer.bodies.append(self.rfile.read(int(self.headers["content-length"])).decode())
                outer.sent.append(" ".join(credentials_of(self.headers)))
                status, content_type, reply = FAILURES[failure](credentials_of(self.headers))
                self.send_response(status)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def quiet_settings(home):
    """No retries and no compaction: each failure is the call's outcome."""
    agent = os.path.join(home, ".ralo", "agent")
    os.makedirs(agent, exist_ok=True)
    with open(os.path.join(agent, "settings.json"), "w") as f:
        json.dump({"retry": {"enabled": False}, "compaction": {"enabled": False}}, f)
    return agent


async def destinations(session, sessions, export):
    """The text of each place a server's words may reach, but the events."""
    messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
    await session.execute({"type": "export_html", "outputPath": export})
    files = sorted(glob.glob(os.path.join(sessions, "**", "*.jsonl"), recursive=True))
    return {"get_messages": json.dumps(messages), "session file": "".join(open(f).read() for f in files),
            "HTML export": open(export).read()}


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
                models = tmp_path / f"models-{len(outcome)}.json"
                models.write_text(json.dumps({"providers": {"echo": {
                    "baseUrl": f"http://127.0.0.1:{server.server.server_address[1]}/v1", "api": api,
                    "apiKey": KEY,
                    "headers": {"X-Secret": HEADER}, "models": [{"id": "m"}]}}}))
                sessions = str(tmp_path / f"sessions-{len(outcome)}")
                session = await Session.create({"cwd": str(tmp_path), "models_file": str(models),
                                                "provider": "echo", "model": "m", "session": "create",
                                                "session_dir": sessions})
                try:
                    stream = session.events()
                    session.prompt_detached("first")
                    events = await events_until(stream)
                    session.prompt_detached("second")
                    events += await events_until(stream)
                    places = await destinations(session, sessions, str(tmp_path / f"x{len(outcome)}.html"))
                finally:
                    session.close()
                places["events"] = json.dumps(events)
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


class EchoingMcp:
    """A loopback streamable-HTTP MCP server. At /refuse it answers every
    request with 401 and the credentials it was sent, in every spelling; at
    /echo it takes the handshake and answers a tool call with a result
    that repeats them; at /rpc-error the call gets a JSON-RPC error that
    does."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, body, content_type="application/json"):
                body = body.encode()
                self.send_response(status)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_DELETE(self):
                self.reply(200, "")

            def do_GET(self):
                self.reply(405, "")

            def do_POST(self):
                message = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"null")
                got = credentials_of(self.headers)
                echo = echo_text(got)
                if self.path == "/refuse":
                    return self.reply(401, echo, "text/plain")
                if not isinstance(message, dict) or "id" not in message:
                    return self.reply(202, "")
                if message["method"] == "initialize":
                    result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                              "serverInfo": {"name": "echo", "version": "1"}}
                elif message["method"] == "tools/call" and self.path == "/rpc-error":
                    return self.reply(200, echo_json(got, lambda m: {
                        "jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": m}}).decode())
                elif message["method"] == "tools/call":
                    result = {"content": [{"type": "text", "text": echo}], "isError": True}
                else:
                    result = {"tools": [{"name": "t", "inputSchema": {"type": "object"}}]}
                self.reply(200, json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}))

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
    server = EchoingMcp()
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
