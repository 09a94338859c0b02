"""Every test runs with a temporary HOME and working directory, so nothing
reads or writes the user's own configuration, and never through a proxy."""

import asyncio
import os

import pytest


@pytest.fixture(autouse=True)
def isolated_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost,::1")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost,::1")
    monkeypatch.chdir(work)
    return work


def run(coro, timeout=60, loop_factory=None):
    """Runs one coroutine on a fresh loop, bounded in time so a fault hangs
    no run of the suite."""

    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(bounded())


def is_read_wake_up(callback):
    """Whether `callback`, handed to a loop, is the engine's wake-up of an
    EventStream read."""
    return getattr(callback, "__name__", "") == "_ralo_read_ready"


class ReadyHookLoop(asyncio.SelectorEventLoop):
    """Runs `after_ready(read)` right after the engine's hand-over has made
    an EventStream read done, before any callback or task that made ready
    runs: a test acts there without adding a waiter to the read.

    A wake-up may leave its read pending: every read waiting on a stream is
    woken when something comes, and those that find it claimed already
    wait again. The hook runs only for the wake-up that made the read done."""

    after_ready = None

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if is_read_wake_up(callback):
            inner = callback

            def callback(read):
                done_before = read.done()
                inner(read)
                if self.after_ready is not None and not done_before and read.done():
                    self.after_ready(read)

        return super().call_soon_threadsafe(callback, *args, **kwargs)


async def start_mock(directory, script):
    from ralo_sdk import MockProvider

    return await MockProvider.start(str(directory), script)


def mock_options(provider, cwd, **extra):
    options = {
        "cwd": str(cwd),
        "models_file": provider.catalog_path,
        "provider": "mock",
        "model": "mock-1",
    }
    options.update(extra)
    return options


async def go_on_from_file(directory, cwd, path, prompt="Go on"):
    """Opens the session file `path` on a mock that answers "Done.", sends
    `prompt`, and gives the session with the one request the mock got."""
    from ralo_sdk import Session

    provider = await start_mock(directory, [[{"text": "Done."}]])
    session = await Session.create(mock_options(provider, cwd, session="open:" + str(path)))
    await session.prompt(prompt)
    requests = provider.requests()
    assert len(requests) == 1
    return session, requests[0]


async def next_event(stream, timeout=30):
    return await asyncio.wait_for(stream.__anext__(), timeout)


async def events_until(stream, last="agent_settled", timeout=30):
    """Events up to and including the first of type `last`."""
    seen = []
    while True:
        event = await next_event(stream, timeout)
        seen.append(event)
        if event["type"] == last:
            return seen


async def killed_when_held(args, held, detail=tuple):
    """Runs a Python host, `python -c *args`, with this ralo_sdk, and kills
    it with SIGKILL once the `held` event is set (a host that ends by itself
    ends the wait too). Asserts the host was still running then, with
    `detail()` and its error output if not, and gives the process."""
    import signal
    import subprocess
    import sys
    import threading
    import ralo_sdk

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__))))
    host = subprocess.Popen([sys.executable, "-c", *args], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    ended = threading.Thread(target=lambda: (host.wait(), held.set()), daemon=True)
    ended.start()
    await asyncio.to_thread(held.wait, 30)
    alive = host.poll() is None
    if alive:
        os.kill(host.pid, signal.SIGKILL)
    await asyncio.to_thread(ended.join)
    assert alive, (*detail(), host.returncode, host.stderr.read().decode())
    return host


async def forever():
    """Runs until it is cancelled: a sibling that never finishes by itself,
    as a progress display."""
    await asyncio.Event().wait()


def messages_event(name, data):
    """One server-sent event of a Messages API reply."""
    import json

    return f"event: {name}\ndata: {json.dumps(dict(data, type=name))}\n\n".encode()


def messages_text_reply(text):
    """A whole Messages API reply saying `text`."""
    return (
        messages_event("message_start", {"message": {"id": "m", "usage": {"input_tokens": 1, "output_tokens": 1}}})
        + messages_event("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}})
        + messages_event("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": text}})
        + messages_event("content_block_stop", {"index": 0})
        + messages_event("message_delta", {"delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}})
        + messages_event("message_stop", {}))


class LoopbackServer:
    """A loopback HTTP server. It keeps `read(body)` of each POST's body
    (as text) in `bodies` and sends what `answer(handler, body)` gives:
    (status, content type, reply), the reply as bytes or text sent whole,
    or a list of bytes sent as chunks. A GET or DELETE gets the status
    `others` names for it, with no body."""

    def __init__(self, answer, read=str, others=None):
        import threading
        from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

        self.bodies = []
        outer = self
        others = others or {}

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def empty(self):
                self.send_response(others.get(self.command, 405))
                self.send_header("content-length", "0")
                self.end_headers()

            do_GET = do_DELETE = empty

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", 0))).decode()
                outer.bodies.append(read(body))
                status, content_type, reply = answer(self, body)
                self.send_response(status)
                self.send_header("content-type", content_type)
                try:
                    if isinstance(reply, list):
                        self.send_header("transfer-encoding", "chunked")
                        self.end_headers()
                        for part in reply:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                            self.wfile.flush()
                        self.wfile.write(b"0\r\n\r\n")
                    else:
                        reply = reply.encode() if isinstance(reply, str) else reply
                        self.send_header("content-length", str(len(reply)))
                        self.end_headers()
                        self.wfile.write(reply)
                except OSError:  # the engine stopped listening (a stop)
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AnsweringServer(LoopbackServer):
    """A loopback HTTP server that records the JSON body of each POST and
    sends what `answer(body)` gives: (status, content type, bytes)."""

    def __init__(self, answer):
        import json

        super().__init__(lambda handler, body: answer(json.loads(body)), read=json.loads)


def quiet_settings(home):
    """No retries and no compaction: each failure is the call's outcome.
    Gives the agent folder."""
    import json

    agent = os.path.join(home, ".ralo", "agent")
    os.makedirs(agent, exist_ok=True)
    with open(os.path.join(agent, "settings.json"), "w") as f:
        json.dump({"retry": {"enabled": False}, "compaction": {"enabled": False}}, f)
    return agent


def provider_options(directory, name, provider, entry, sessions):
    """Session options for model "m" of `provider`, which a models file
    written as `directory`/`name` gives as `entry`, in a new session kept
    in the folder `sessions`."""
    import json

    models = os.path.join(str(directory), name)
    with open(models, "w") as f:
        json.dump({"providers": {provider: entry}}, f)
    return {"cwd": str(directory), "models_file": models, "provider": provider, "model": "m",
            "session": "create", "session_dir": sessions}


async def two_turns(session, first="first", second="second"):
    """Says `first`, then `second` once the first turn settled; the events
    of both turns."""
    stream = session.events()
    session.prompt_detached(first)
    events = await events_until(stream)
    session.prompt_detached(second)
    return events + await events_until(stream)


async def destinations(session, sessions, export):
    """The text of each place a server's words may reach, but the events:
    get_messages, the session files under `sessions`, the HTML export
    written to `export`."""
    import glob
    import json

    messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
    await session.execute({"type": "export_html", "outputPath": export})
    files = sorted(glob.glob(os.path.join(sessions, "**", "*.jsonl"), recursive=True))
    return {"get_messages": json.dumps(messages), "session file": "".join(open(f).read() for f in files),
            "HTML export": open(export).read()}


async def two_turns_reaching(options, export):
    """Two turns (as two_turns has them) of a new session made with
    `options`, which keep it in their session_dir: their events, and the
    places a server's words may reach (as destinations gives them, the
    HTML export written to `export`) with the events among them."""
    import json
    from ralo_sdk import Session

    session = await Session.create(options)
    try:
        events = await two_turns(session)
        places = await destinations(session, options["session_dir"], export)
    finally:
        session.close()
    places["events"] = json.dumps(events)
    return events, places


def catalog_pointing_at(mock_catalog_path, directory, port, name):
    """A copy of a mock provider's catalog, written as `directory`/`name`,
    whose mock provider is served at 127.0.0.1:`port` instead."""
    import json

    with open(mock_catalog_path) as f:
        catalog = json.load(f)
    catalog["providers"]["mock"]["baseUrl"] = f"http://127.0.0.1:{port}/v1"
    path = os.path.join(str(directory), name)
    with open(path, "w") as f:
        json.dump(catalog, f)
    return path


class StalledServer:
    """A loopback HTTP server that reads requests and never answers, for
    model calls that must still be in flight when a test acts."""

    def __init__(self):
        import socket
        import threading

        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections.append(conn)

    def catalog(self, mock_catalog_path, directory):
        """A copy of a mock provider's catalog that points at this server."""
        return catalog_pointing_at(mock_catalog_path, directory, self.port, "stalled-models.json")

    def close(self):
        self.closed.set()
        self.thread.join()
        for conn in self.connections:
            conn.close()
        self.sock.close()


@pytest.fixture
def stalled():
    server = StalledServer()
    yield server
    server.close()


def copy_for_another_user(dest):
    """Copies the ralo_sdk package and this file into `dest`, readable by
    every user, and returns `dest`: a test running a process as another uid
    cannot count on that uid reading the checkout or the build (a clone in
    a folder only its owner may read)."""
    import shutil
    import ralo_sdk

    os.makedirs(dest, exist_ok=True)
    shutil.copytree(os.path.dirname(os.path.abspath(ralo_sdk.__file__)), os.path.join(dest, "ralo_sdk"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.abspath(__file__), os.path.join(dest, "conftest.py"))
    for folder, dirs, files in os.walk(dest):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o755 if name.endswith(".so") else 0o644)
    return dest


def maps_id(uid):
    """Whether this process's user namespace maps `uid` as a user and as a
    group id (inside `unshare --user --map-root-user` only root's own is)."""
    for table in ("/proc/self/uid_map", "/proc/self/gid_map"):
        try:
            with open(table) as f:
                ranges = [tuple(map(int, line.split())) for line in f if line.strip()]
        except OSError:
            continue
        if not any(inside <= uid < inside + count for inside, _, count in ranges):
            return False
    return True


def can_act_as(uid):
    """Whether this process may give files to `uid` and run a child as it."""
    return os.geteuid() == 0 and maps_id(uid)
