"""A secret taken from the environment into the user's own MCP settings
("${NAME}" in a command, an argument, a variable, a working directory, a
URL, a header or a token) is never shown, stored or sent: whatever fails,
the tool result, the events, the session file, the model's next request,
the status of the servers and the engine's standard error name the
setting as the configuration writes it."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

from conftest import can_act_as, copy_for_another_user

SECRET = "sk-RALO-ENV-SECRET-4242"
# A host name that libcurl resolves to loopback by itself.
SECRET_HOST = "sk-ralo-secret-host-4242.localhost"
ENV = {"RALO_T_SECRET": SECRET, "RALO_T_HOST": SECRET_HOST}
NOBODY = 65534

# A stdio server that refuses the handshake naming what it was given: its
# arguments and the variable KEY.
REFUSING_SERVER = textwrap.dedent("""
    import json, os, sys
    for line in sys.stdin:
        message = json.loads(line)
        if message.get("id") is None:
            continue
        said = "bad key in %s and %s" % (sys.argv[1:], os.environ.get("KEY"))
        sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"],
                                     "error": {"code": -32000, "message": said}}) + "\\n")
        sys.stdout.flush()
""")


# Bytes of a refusal's text that the error shows at most.
ERROR_TEXT_LIMIT = 300


class EchoingServer:
    """A loopback HTTP server that refuses every request with 401, its body
    the request line and headers it was sent: a server that echoes what
    it got, secrets and all. At the path /cut the body is the authorization
    header alone, placed so that the error text's cut falls in the middle
    of the token."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                if self.path == "/cut":
                    shown = ERROR_TEXT_LIMIT - len(" Bearer ") - 15
                    body = ("refused " + "x" * (shown - len("refused ")) + " " + self.headers["authorization"])
                else:
                    body = "refused: " + self.requestline + " " + " ".join(
                        f"{k}: {v}" for k, v in self.headers.items())
                body = body.encode()
                self.send_response(401)
                self.send_header("content-type", "text/plain")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


_held_ports = []


def closed_port():
    """A loopback port nothing listens on (bound, never listened to, held
    for the test's run so nobody else takes it)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    _held_ports.append(sock)
    return sock.getsockname()[1]


# (case, the server's settings given the case's folder and the echoing
# server's port, what to make in the folder first, what the tool result
# says with "{d}" for the folder). In `make`, "file:", "locked:" (a folder
# its user cannot enter) and "gone:" (a folder removed once the session has
# read the configuration, before the server starts) name what is made at
# the expanded name.
CASES = [
    ("cwd, missing folder", lambda d, port: {"command": "sh", "args": ["-c", "cat"],
                                             "cwd": "/nonexistent/${RALO_T_SECRET}"}, None,
     "working directory /nonexistent/${RALO_T_SECRET}: No such file or directory"),
    ("cwd, missing folder under home", lambda d, port: {"command": "sh", "cwd": "~/${RALO_T_SECRET}/srv"}, None,
     "working directory ~/${RALO_T_SECRET}/srv: No such file or directory"),
    ("cwd, not a folder", lambda d, port: {"command": "sh", "cwd": f"{d}/file-${{RALO_T_SECRET}}"},
     f"file:file-{SECRET}", "working directory {d}/file-${RALO_T_SECRET}: Not a directory"),
    ("cwd, not enterable", lambda d, port: {"command": "sh", "cwd": f"{d}/locked-${{RALO_T_SECRET}}"},
     f"locked:locked-{SECRET}", "working directory {d}/locked-${RALO_T_SECRET}: Permission denied"),
    ("cwd, folder gone before the start", lambda d, port: {"command": "sh", "cwd": f"{d}/gone-${{RALO_T_SECRET}}"},
     f"gone:gone-{SECRET}", "working directory {d}/gone-${RALO_T_SECRET}: No such file or directory"),
    ("command, not found", lambda d, port: {"command": "/nonexistent/${RALO_T_SECRET}/srv"}, None,
     "No such file or directory"),
    ("command, not executable", lambda d, port: {"command": f"{d}/srv-${{RALO_T_SECRET}}"},
     f"file:srv-{SECRET}", "Permission denied"),
    ("args, server exits at once", lambda d, port: {"command": "sh", "args": ["-c", "exit 3", "${RALO_T_SECRET}"]},
     None, "MCP server"),
    ("args, server echoes them", lambda d, port: {"command": sys.executable,
                                                  "args": [f"{d}/server.py", "--key=${RALO_T_SECRET}"]},
     None, "bad key in ['--key=${RALO_T_SECRET}']"),
    ("env, server echoes it", lambda d, port: {"command": sys.executable, "args": [f"{d}/server.py"],
                                               "env": {"KEY": "${RALO_T_SECRET}"}},
     None, "and ${RALO_T_SECRET}"),
    ("url host, refused connection", lambda d, port: {"url": f"http://${{RALO_T_HOST}}:{closed_port()}/mcp"}, None,
     "${RALO_T_HOST}"),
    ("url path, server echoes it", lambda d, port: {"url": f"http://127.0.0.1:{port}/mcp/${{RALO_T_SECRET}}"}, None,
     "POST /mcp/${RALO_T_SECRET}"),
    # A token written out in the URL's query is hidden as the request sent it.
    ("url query written out, server echoes it", lambda d, port: {"url": f"http://127.0.0.1:{port}/mcp?key={SECRET}"},
     None, "POST /mcp?key=[redacted]"),
    ("header, refused connection", lambda d, port: {"url": f"http://127.0.0.1:{closed_port()}/mcp",
                                                    "headers": {"X-Key": "${RALO_T_SECRET}"}}, None,
     "Failed to connect"),
    ("header, server echoes it", lambda d, port: {"url": f"http://127.0.0.1:{port}/mcp",
                                                  "headers": {"X-Key": "${RALO_T_SECRET}"}}, None,
     "X-Key: ${RALO_T_SECRET}"),
    ("bearer token, server echoes it", lambda d, port: {"url": f"http://127.0.0.1:{port}/mcp",
                                                        "bearerToken": "${RALO_T_SECRET}"}, None,
     "Bearer ${RALO_T_SECRET}"),
    ("bearer token variable, server echoes it", lambda d, port: {"url": f"http://127.0.0.1:{port}/mcp",
                                                                 "bearerTokenEnv": "RALO_T_SECRET"}, None,
     "Bearer ${RALO_T_SECRET}"),
    # The echo is cut at the error text's limit in the middle of the token:
    # no piece of it is left either.
    ("bearer token cut in the echo", lambda d, port: {"url": f"http://127.0.0.1:{port}/cut",
                                                      "bearerToken": "${RALO_T_SECRET}"}, None,
     "xxx Bearer ${RALO_T_"),
]


@pytest.fixture(scope="module")
def echoing():
    server = EchoingServer()
    yield server
    server.close()


def run_case(base, entry, remove, user):
    """The case's outcome (see mcp_secret_case) and the standard error of
    the process that ran it."""
    here = os.path.dirname(os.path.abspath(__file__))
    case = json.dumps({"base": base, "entry": entry, "env": ENV, "remove": remove})
    if user is None:
        argv = [sys.executable, os.path.join(here, "mcp_secret_case.py"), case]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    else:
        lib = copy_for_another_user(os.path.join(base, "lib"))
        shutil.copy(os.path.join(here, "mcp_secret_case.py"), lib)
        os.chmod(os.path.join(lib, "mcp_secret_case.py"), 0o644)
        argv = [sys.executable, os.path.join(lib, "mcp_secret_case.py"), case]
        env = dict(os.environ, PYTHONPATH=lib)
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120, user=user, group=user,
                              extra_groups=[], cwd=base, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


@pytest.mark.parametrize("name,entry,make,says", CASES, ids=[c[0] for c in CASES])
def test_a_failing_server_never_shows_a_secret_from_its_settings(name, entry, make, says, echoing):
    user = None
    if make and make.startswith("locked:") and os.geteuid() == 0:
        # Root enters any folder: a user who cannot enter it runs the case.
        if not can_act_as(NOBODY):
            pytest.skip("a folder root can enter needs another user, and acting as one needs root with the id mapped")
        user = NOBODY
    # A folder every user may read: the case may run as another user.
    base = tempfile.mkdtemp(prefix="ralo-mcp-secrets-")
    try:
        os.chmod(base, 0o755)
        with open(os.path.join(base, "server.py"), "w") as f:
            f.write(REFUSING_SERVER)
        os.makedirs(os.path.join(base, "home"))
        os.makedirs(os.path.join(base, "work"))
        if user is not None:
            for folder in ("home", "work", ""):
                os.chown(os.path.join(base, folder), user, user)
        remove = None
        if make:
            kind, leaf = make.split(":", 1)
            path = os.path.join(base, leaf)
            if kind == "file":
                with open(path, "w") as f:
                    f.write("not a folder, nor a program\n")
            else:
                os.mkdir(path, 0o000 if kind == "locked" else 0o755)
            if kind == "gone":
                if user is not None:
                    os.chown(path, user, user)
                remove = path
        outcome, stderr = run_case(base, entry(base, echoing.port), remove, user)
        results = outcome["results"]
        assert len(results) == 2, outcome
        listed, status = results
        assert says.replace("{d}", base) in listed, listed
        assert '"s"' in status and "failed" in status, status
        places = {"tool results": "\n".join(results), "events": outcome["events"],
                  "session file": outcome["session_file"], "model requests": "\n".join(outcome["requests"]),
                  "stderr": stderr}
        assert places["session file"] and places["model requests"]
        for secret in (SECRET, SECRET_HOST, SECRET[:12]):
            holding = [place for place, text in places.items() if secret in text]
            assert not holding, f"{secret} in {holding}: {listed}"
    finally:
        for folder, dirs, files in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(base)
