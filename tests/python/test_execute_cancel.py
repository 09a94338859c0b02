"""Giving up the awaitable of `Session.execute` for a command whose work
goes on past a dropped caller ends that work as its own abort does: a
compaction given up while its summary call is held stops that call, sends
its `compaction_end` in the cancelled form, stores nothing, and leaves the
session ready for the next prompt with its history as it was."""

import asyncio
import json
import select
import socket
import threading

import pytest

from conftest import catalog_pointing_at, events_until, mock_options, start_mock
from ralo_sdk import Session
from test_prompt_cancel import PROMPT_TIMEOUT, TIMEOUT_MOVE, run_on_clock_loop


class Hold:
    """One request held by a HeldProxy: `arrived` is set once the proxy
    holds it, `release()` passes it on, `dropped` is set when the engine
    closes its connection first."""

    def __init__(self):
        self.arrived = threading.Event()
        self.released = threading.Event()
        self.dropped = threading.Event()

    def release(self):
        self.released.set()


class HeldProxy:
    """A loopback HTTP server between the engine and the mock provider.
    Each connection carries one request: it is recorded and passed on to the
    mock, whose reply comes back whole, except the first request after each
    `hold_next()`, which gets no answer until that hold is released."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.bodies = []
        self.lock = threading.Lock()
        self.next_hold = None
        self.closed = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self.accept, daemon=True)
        self.acceptor.start()

    def hold_next(self):
        hold = Hold()
        with self.lock:
            self.next_hold = hold
        return hold

    def forget(self, hold):
        """Disarms `hold` when no request has taken it yet."""
        with self.lock:
            if self.next_hold is hold:
                self.next_hold = None

    def requests(self):
        with self.lock:
            return [json.loads(b) for b in self.bodies]

    def accept(self):
        while not self.closed.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            worker = threading.Thread(target=self.serve, args=(conn,), daemon=True)
            self.threads.append(worker)
            worker.start()

    def serve(self, conn):
        with conn:
            conn.settimeout(30)
            request = self.read_request(conn)
            if request is None:
                return
            with self.lock:
                hold, self.next_hold = self.next_hold, None
            if hold is not None:
                hold.arrived.set()
                if not self.wait_for_release(conn, hold):
                    hold.dropped.set()
                    return
            self.pass_on(conn, request)

    def read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        with self.lock:
            self.bodies.append(body)
        return head + b"\r\n\r\n" + body

    def wait_for_release(self, conn, hold):
        """True once released; False when the engine closed the connection
        first (or the proxy closes)."""
        while not hold.released.is_set() and not self.closed.is_set():
            readable, _, _ = select.select([conn], [], [], 0.05)
            if not readable:
                continue
            try:
                if not conn.recv(1, socket.MSG_PEEK):
                    return False
            except OSError:  # reset rather than closed
                return False
        return hold.released.is_set()

    def pass_on(self, conn, request):
        with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30) as upstream:
            upstream.sendall(request)
            try:
                while chunk := upstream.recv(65536):
                    conn.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                # The engine dropped the call (an abort) while its reply was
                # being passed on: nobody is left to hear the rest.
                return

    def catalog(self, mock_catalog_path, directory):
        return catalog_pointing_at(mock_catalog_path, directory, self.port, "held-models.json")

    def close(self):
        self.closed.set()
        self.acceptor.join()
        for worker in self.threads:
            worker.join(30)
        self.sock.close()


def mock_port(provider):
    with open(provider.catalog_path) as f:
        url = json.load(f)["providers"]["mock"]["baseUrl"]
    return int(url.split(":")[2].split("/")[0])


async def session_through_proxy(tmp_path, script):
    """A HeldProxy in front of a mock provider that answers `script`, and a
    session whose model calls go through the proxy. The caller closes the
    proxy."""
    provider = await start_mock(tmp_path / "mock", script)
    proxy = HeldProxy(mock_port(provider))
    # The mock serves for as long as the proxy passes requests on to it.
    proxy.upstream = provider
    try:
        options = mock_options(provider, tmp_path / "w")
        options["models_file"] = proxy.catalog(provider.catalog_path, tmp_path)
        return proxy, await Session.create(options)
    except BaseException:
        proxy.close()
        raise


async def awaiting(awaitable):
    return await awaitable


# Each lets the task start awaiting the command's future before giving up.
async def give_up_by_cancel(pending):
    task = asyncio.create_task(awaiting(pending))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def give_up_by_timeout(pending):
    task = asyncio.create_task(asyncio.wait_for(pending, PROMPT_TIMEOUT))
    await asyncio.sleep(0)
    asyncio.get_running_loop().offset += TIMEOUT_MOVE
    with pytest.raises(asyncio.TimeoutError):
        await task


def text_of(message):
    content = message["content"]
    if isinstance(content, str):
        return content
    return "".join(block.get("text", "") for block in content)


@pytest.mark.parametrize("give_up", [give_up_by_cancel, give_up_by_timeout])
def test_a_compaction_given_up_ends_cancelled_and_the_session_goes_on(give_up, tmp_path):
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    # Everything but the newest words is old enough to be summarized.
    settings.write_text(json.dumps({"compaction": {"keepRecentTokens": 1}}))

    async def main():
        proxy, session = await session_through_proxy(tmp_path, [[{"text": "first reply"}], [{"text": "second reply"}]])
        try:
            stream = session.events()
            await session.prompt("first question")
            await events_until(stream, "agent_settled")

            hold = proxy.hold_next()
            compacting = session.execute({"type": "compact"})
            assert await asyncio.to_thread(hold.arrived.wait, 30)
            await give_up(compacting)
            ending = await events_until(stream, "compaction_end")
            dropped = await asyncio.to_thread(hold.dropped.wait, 30)
            after_end = len(proxy.requests())

            await asyncio.wait_for(session.prompt("second question"), 60)
            messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
            entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
            return ending, dropped, after_end, proxy.requests(), messages, entries
        finally:
            proxy.close()

    ending, dropped, after_end, requests, messages, entries = run_on_clock_loop(main())
    kinds = [e["type"] for e in ending]
    assert kinds.count("compaction_start") == 1 and kinds[-1] == "compaction_end"
    assert ending[-1]["error"] == "Compaction cancelled" and ending[-1]["summary"] == ""
    # The held summary call was ended by the engine, and nothing followed it.
    assert dropped
    assert after_end == 2
    assert len(requests) == 3
    # Nothing was compacted: the next prompt sees the whole conversation.
    assert not any(e["type"] == "compaction" for e in entries)
    assert [(m["role"], text_of(m)) for m in messages] == [
        ("user", "first question"), ("assistant", "first reply"),
        ("user", "second question"), ("assistant", "second reply")]
    sent = [text_of(m) for m in requests[2]["messages"] if m["role"] in ("user", "assistant")]
    assert sent == ["first question", "first reply", "second question"]
