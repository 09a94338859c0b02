"""Whatever the source of a credential, a server that refuses the call by
repeating the request it got (its target and every header: as sent, inside
a JSON message, or percent-encoded) gets no part of it into the
conversation: neither the whole secret nor any run of 12 of its characters
reaches errorMessage, the events, the session file, get_messages, the HTML
export or the model's next request. The sources are the ones no list of
configured keys names: a key from the environment, AWS keys with a session
token (environment, credentials file, profile) signing a Bedrock request,
the access token gcloud gives for Vertex, the base URL's login, query and
path token. The server's other words stay."""

import base64
import json
import os
import stat
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import events_until, run
from ralo_sdk import Session
from test_secrets_echoed import destinations, quiet_settings

WORDS = "refused-by-the-echoing-gateway"
PIECE = 12
# Holds "/" and "+", which the escapes spell differently.
SESSION_TOKEN = "IQoJ" + base64.b64encode(bytes(range(256)) * 2).decode()[:696]
KEY_ID = "ASIAECHOKEYID0001XYZ"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
ENV_KEY = "xai-ENVkey-0123456789abcdef"
GCLOUD_TOKEN = "ya29.ADCtoken-0123456789abcdef"
LOGIN = "gwpass-LOGIN-0123456789"
QUERY = "qk-QUERYtoken-0123456789"
PATH_TOKEN = "pt0123456789PATHtokenXYZ"
STUB = "stub-key-0123456789abcdef"


def dump(handler):
    return f"{handler.command} {handler.path}\n" + "".join(f"{k}: {v}\n" for k, v in handler.headers.items())


FORMS = {
    "as sent": lambda d: ("text/plain", f"{WORDS}: {d}"),
    "in a JSON message": lambda d: ("application/json", json.dumps({"message": f"{WORDS}: {d}"})),
    "percent-encoded": lambda d: ("text/plain", f"{WORDS}: " + urllib.parse.quote(d, safe="")),
}


class EchoingGateway:
    """Refuses every call with 403 and the request it got, in one form; it
    keeps each request's body and dump."""

    def __init__(self, form):
        self.bodies, self.dumps = [], []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                outer.bodies.append(self.rfile.read(int(self.headers.get("content-length", 0))).decode())
                outer.dumps.append(dump(self))
                content_type, text = FORMS[form](dump(self))
                reply = text.encode()
                self.send_response(403)
                self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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
        f.write(f"#!/bin/sh\necho {GCLOUD_TOKEN}\n")
    os.chmod(path, stat.S_IRWXU)
    monkeypatch.setenv("PATH", bin_dir + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("GOOGLE_CLOUD_PROJECT", "proj")
    monkeypatch.setenv("GOOGLE_CLOUD_LOCATION", "us-east5")


# source: (provider id, api, base URL given the port, models-file apiKey or
# None, setup of the home and environment, the secrets sent)
SOURCES = {
    "key from the environment": (
        "xai", "openai-completions", lambda p: f"http://127.0.0.1:{p}/v1", None,
        lambda home, mp: mp.setenv("XAI_API_KEY", ENV_KEY), [ENV_KEY]),
    "AWS keys from the environment": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", None,
        lambda home, mp: [mp.setenv("AWS_ACCESS_KEY_ID", KEY_ID), mp.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY),
                          mp.setenv("AWS_SESSION_TOKEN", SESSION_TOKEN)], [SESSION_TOKEN, KEY_ID, SECRET_KEY]),
    "AWS keys from the credentials file": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", None,
        lambda home, mp: aws_keys_file(home, "default"), [SESSION_TOKEN, KEY_ID, SECRET_KEY]),
    "AWS keys of a profile": (
        "amazon-bedrock", "bedrock-converse-stream", lambda p: f"http://127.0.0.1:{p}/br", None,
        lambda home, mp: [aws_keys_file(home, "work"), mp.setenv("AWS_PROFILE", "work")],
        [SESSION_TOKEN, KEY_ID, SECRET_KEY]),
    "Vertex application-default credentials": (
        "google-vertex", "google-vertex", lambda p: f"http://127.0.0.1:{p}/vx", None, fake_gcloud, [GCLOUD_TOKEN]),
    "base URL login": (
        "echo", "anthropic-messages", lambda p: f"http://gwuser:{LOGIN}@127.0.0.1:{p}/a", STUB,
        lambda home, mp: None, [base64.b64encode(f"gwuser:{LOGIN}".encode()).decode(), LOGIN, STUB]),
    "base URL query token": (
        "echo", "google-generative-ai", lambda p: f"http://127.0.0.1:{p}/g?key={QUERY}", STUB,
        lambda home, mp: None, [QUERY, STUB]),
    "base URL path token": (
        "echo", "vesk-messages", lambda p: f"http://127.0.0.1:{p}/gw/{PATH_TOKEN}/v1", STUB,
        lambda home, mp: None, [PATH_TOKEN, STUB]),
}


def pieces(secret):
    return {secret[i:i + PIECE] for i in range(len(secret) - PIECE + 1)}


@pytest.mark.parametrize("source", list(SOURCES))
def test_no_source_of_a_sent_credential_reaches_the_conversation(source, tmp_path, monkeypatch):
    provider, api, base_url, api_key, setup, secrets = SOURCES[source]
    home = os.environ["HOME"]
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                 "AWS_BEARER_TOKEN_BEDROCK", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
                 "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_CLOUD_API_KEY", "XAI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    quiet_settings(home)
    setup(home, monkeypatch)
    servers = {form: EchoingGateway(form) for form in FORMS}
    try:
        async def main():
            outcome = {}
            for n, (form, server) in enumerate(servers.items()):
                entry = {"baseUrl": base_url(server.port), "api": api, "models": [{"id": "m"}]}
                if api_key:
                    entry["apiKey"] = api_key
                models = tmp_path / f"models-{n}.json"
                models.write_text(json.dumps({"providers": {provider: entry}}))
                sessions = str(tmp_path / f"sessions-{n}")
                session = await Session.create({"cwd": str(tmp_path), "models_file": str(models),
                                                "provider": provider, "model": "m", "session": "create",
                                                "session_dir": sessions})
                try:
                    stream = session.events()
                    session.prompt_detached("first")
                    events = await events_until(stream)
                    session.prompt_detached("second")
                    events += await events_until(stream)
                    places = await destinations(session, sessions, str(tmp_path / f"x{n}.html"))
                finally:
                    session.close()
                places["events"] = json.dumps(events)
                places["next request"] = server.bodies[-1] if server.bodies else ""
                errors = [e["message"].get("errorMessage", "") for e in events if e["type"] == "message_end"
                          and e["message"].get("role") == "assistant"]
                places["errorMessage"] = "\n".join(errors)
                outcome[form] = (places, errors)
            return outcome

        outcome = run(main(), timeout=120)
    finally:
        for server in servers.values():
            server.close()
    for form, (places, errors) in outcome.items():
        sent = "".join(servers[form].dumps)
        assert len(servers[form].dumps) >= 2, (form, errors)
        # The request carried the secret the checks look for.
        assert secrets[0] in sent, (form, sent)
        assert errors and all(WORDS in e for e in errors), (form, errors)
        for secret in secrets:
            for place, text in places.items():
                found = [p for p in pieces(secret) if p in text]
                assert not found, f"{form}: {place} holds {found[:3]} of a secret: {errors}"
