"""Cost of session events reaching a Python subscriber.

A loopback chat-completions server in its own process streams one reply of
N text deltas (four characters each). Per round, interleaved:

  floor/queue   a thread hands N event-shaped dicts to the loop through
                `call_soon_threadsafe(queue.put_nowait, item)`, one wake of
                the loop per item; the consumer awaits `queue.get()`;
  floor/wake    the same thread appends to a deque and wakes the loop only
                while the consumer waits for an item;
  engine/sub    one prompt whose reply is the N deltas, read to its end with
                `async for` over `session.events()` (the session keeps up to
                131,072 events for a slow reader): wall time per event;
  engine/none   the same prompt with no subscriber (`wait_idle`): wall time
                per delta;
  abort/sub     an endless reply with a subscriber following every event:
                `abort()` once the server has sent 20,000 deltas, then the
                time until `wait_idle()` answers;
  abort/none    the same without a subscriber.

Medians over the rounds. Nothing here asserts a time.

With `aborts`, only the two abort cases, `pairs` times each in turn, and
their spread (median, quartiles, 90th percentile, how many took 4 ms or
more), for comparing two builds run one after the other.

With `polls`, a polling reader: before each of `rounds` events,
`asyncio.wait([stream.__anext__()], timeout=0)` repeated 0, 2,000 or
20,000 times, the reads dropped; then the reads still alive, the
process's resident memory, and the steer-and-read round trip (a read
made, a steer, the read awaited), medians over the rounds.

Usage: PYTHONPATH=build/python python3 bench/event_stream.py [rounds] [deltas]
       PYTHONPATH=build/python python3 bench/event_stream.py aborts [pairs]
       PYTHONPATH=build/python python3 bench/event_stream.py polls [rounds]
"""

import asyncio
import collections
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ralo_sdk = None  # imported once HOME points at a scratch directory

SERVER = r"""
import json, socket, sys, threading, time

CHUNK = ("data: " + json.dumps({"id": "b", "object": "chat.completion.chunk",
         "choices": [{"index": 0, "delta": {"content": "abcd"}}]}, separators=(",", ":")) + "\n\n").encode()
LAST = ("data: " + json.dumps({"id": "b", "object": "chat.completion.chunk",
        "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}, separators=(",", ":")) + "\n\n"
        "data: [DONE]\n\n").encode()
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
BATCH = 500
sent = 0  # deltas sent by endless replies, reported on request

def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(body) < length:
        more = conn.recv(65536)
        if not more:
            return None
        body += more
    return lines[0].split(" ")[1]

def serve(conn):
    global sent
    try:
        path = read_request(conn)
        if path is None:
            return
        if path.startswith("/sent"):
            text = str(sent).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(text), text))
            return
        conn.sendall(HEAD)
        mode = path.split("/")[1]
        if mode == "endless":
            sent = 0
            deadline = time.monotonic() + 120
            while sent < 20_000_000 and time.monotonic() < deadline:
                conn.sendall(CHUNK * BATCH)
                sent += BATCH
        else:
            left = int(mode[1:])
            while left > 0:
                n = min(left, BATCH)
                conn.sendall(CHUNK * n)
                left -= n
            conn.sendall(LAST)
    except OSError:
        pass
    finally:
        conn.close()

sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", 0))
sock.listen(64)
print(sock.getsockname()[1], flush=True)
while True:
    conn, _ = sock.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

ABORT_AFTER = 20_000
# Room for every delta of a reply, as a reader that follows every one sets it.
CAPACITY = 1 << 17


def event_like(i):
    return {"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "contentIndex": 0, "delta": "abcd"}, "i": i}


async def floor_queue(n):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def produce():
        for i in range(n):
            loop.call_soon_threadsafe(queue.put_nowait, event_like(i))

    start = time.perf_counter()
    thread = threading.Thread(target=produce)
    thread.start()
    for _ in range(n):
        await queue.get()
    elapsed = time.perf_counter() - start
    thread.join()
    return elapsed / n


async def floor_wake(n):
    loop = asyncio.get_running_loop()
    items = collections.deque()
    lock = threading.Lock()
    waiter = [None]

    def wake(fut):
        if not fut.done():
            fut.set_result(None)

    def produce():
        for i in range(n):
            item = event_like(i)
            with lock:
                items.append(item)
                fut, waiter[0] = waiter[0], None
            if fut is not None:
                loop.call_soon_threadsafe(wake, fut)

    start = time.perf_counter()
    thread = threading.Thread(target=produce)
    thread.start()
    for _ in range(n):
        while True:
            with lock:
                if items:
                    items.popleft()
                    break
                fut = loop.create_future()
                waiter[0] = fut
            await fut
    elapsed = time.perf_counter() - start
    thread.join()
    return elapsed / n


def catalog(tmp, port, mode, template):
    with open(template) as f:
        data = json.load(f)
    data["providers"]["mock"]["baseUrl"] = f"http://127.0.0.1:{port}/{mode}/v1"
    path = os.path.join(tmp, f"models-{mode}.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


async def new_session(tmp, models_file):
    work = os.path.join(tmp, "w")
    os.makedirs(work, exist_ok=True)
    return await ralo_sdk.Session.create({"cwd": work, "models_file": models_file, "provider": "mock", "model": "mock-1",
                                          "event_capacity": CAPACITY})


async def engine_sub(tmp, models_file, n):
    session = await new_session(tmp, models_file)
    stream = session.events()
    start = time.perf_counter()
    session.prompt_detached("go")
    updates = lagged = 0
    async for event in stream:
        kind = event["type"]
        if kind == "message_update":
            updates += 1
        elif kind == "event_lag":
            lagged += 1
        elif kind == "agent_settled":
            break
    elapsed = time.perf_counter() - start
    if lagged:
        print(f"  (engine/sub: the stream lagged {lagged} times)")
    return elapsed / updates


async def engine_none(tmp, models_file, n):
    session = await new_session(tmp, models_file)
    start = time.perf_counter()
    await session.prompt("go")
    await session.wait_idle()
    return (time.perf_counter() - start) / n


def server_sent(port):
    import http.client

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/sent")
    value = int(conn.getresponse().read())
    conn.close()
    return value


async def abort_idle(tmp, models_file, port, subscribe):
    session = await new_session(tmp, models_file)
    follower = None
    if subscribe:
        stream = session.events()

        async def follow():
            async for event in stream:
                if event["type"] == "agent_settled":
                    return

        follower = asyncio.ensure_future(follow())
    session.prompt_detached("go")
    # Both abort at the same point of the reply (the run's final message,
    # written and sent at the abort, is as long either way).
    while await asyncio.to_thread(server_sent, port) < ABORT_AFTER:
        await asyncio.sleep(0.001)
    start = time.perf_counter()
    session.abort()
    await session.wait_idle()
    elapsed = time.perf_counter() - start
    if follower is not None:
        await follower
    return elapsed


def show(name, values, unit, scale):
    vals = [v * scale for v in values]
    print(f"  {name:<12} median {statistics.median(vals):9.2f} {unit}   range {min(vals):.2f}-{max(vals):.2f}")
    return statistics.median(vals)


def spread(name, values):
    ms = sorted(v * 1e3 for v in values)
    at = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    slow = sum(v >= 4 for v in ms)
    print(f"  {name:<12} median {statistics.median(ms):6.2f} ms   quartiles {at(0.25):.2f}-{at(0.75):.2f}"
          f"   p90 {at(0.9):.2f}   max {ms[-1]:.2f}   >= 4 ms: {slow} of {len(ms)}")


async def aborts_only(tmp, port, mock, pairs):
    endless = catalog(tmp, port, "endless", mock.catalog_path)
    await engine_none(tmp, catalog(tmp, port, "n100", mock.catalog_path), 100)
    figures = collections.defaultdict(list)
    for _ in range(pairs):
        figures["abort/sub"].append(await abort_idle(tmp, endless, port, True))
        figures["abort/none"].append(await abort_idle(tmp, endless, port, False))
    print(f"{pairs} aborts each way, interleaved")
    for name in ("abort/sub", "abort/none"):
        spread(name, figures[name])


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def polled(tmp, mock, polls, rounds):
    work = os.path.join(tmp, f"w-polls-{polls}")
    os.makedirs(work, exist_ok=True)
    session = await ralo_sdk.Session.create({"cwd": work, "models_file": mock.catalog_path, "provider": "mock",
                                             "model": "mock-1"})
    stream = session.events()
    trips, alive = [], []
    for _ in range(rounds):
        for _ in range(polls):
            await asyncio.wait([stream.__anext__()], timeout=0)
        alive.append(sum(1 for o in gc.get_objects() if type(o).__name__ == "EventRead"))
        # The reader waits, then the event comes: every read the stream
        # keeps listed is woken by it.
        start = time.perf_counter()
        read = stream.__anext__()
        session.steer("x")
        await read
        trips.append(time.perf_counter() - start)
        await session.execute({"type": "clear_queue"})
        await stream.__anext__()
    print(f"  {polls:>6} polls between events   reads alive at the event {statistics.median(alive):8.0f}"
          f"   resident {resident_mb():6.1f} MB   steer and read {statistics.median(trips) * 1e3:8.3f} ms")


async def polls_only(rounds):
    with tempfile.TemporaryDirectory() as tmp:
        mock = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [])
        print(f"a polling reader, {rounds} events each (medians)")
        for polls in (0, 2000, 20000):
            await polled(tmp, mock, polls, rounds)
            gc.collect()


async def with_server(body):
    """Runs body(tmp, port, mock) beside the loopback server and the mock's catalog."""
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        with tempfile.TemporaryDirectory() as tmp:
            mock = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [])
            await body(tmp, port, mock)
    finally:
        server.kill()
        server.wait()


async def rounds_of_all(tmp, port, mock, rounds, n):
    counted = catalog(tmp, port, f"n{n}", mock.catalog_path)
    endless = catalog(tmp, port, "endless", mock.catalog_path)
    # Warm-up: runtime, HTTP library, catalog.
    await engine_none(tmp, catalog(tmp, port, "n100", mock.catalog_path), 100)
    figures = collections.defaultdict(list)
    for _ in range(rounds):
        figures["floor/queue"].append(await floor_queue(n))
        figures["floor/wake"].append(await floor_wake(n))
        figures["engine/sub"].append(await engine_sub(tmp, counted, n))
        figures["engine/none"].append(await engine_none(tmp, counted, n))
        figures["abort/sub"].append(await abort_idle(tmp, endless, port, True))
        figures["abort/none"].append(await abort_idle(tmp, endless, port, False))
    print(f"{n} deltas, {rounds} interleaved rounds")
    per = {name: show(name, figures[name], "us/event", 1e6) for name in
           ("floor/queue", "floor/wake", "engine/sub", "engine/none")}
    ab = {name: show(name, figures[name], "ms", 1e3) for name in ("abort/sub", "abort/none")}
    print(f"  engine/sub / floor/queue {per['engine/sub'] / per['floor/queue']:5.2f}"
          f"   abort sub / none {ab['abort/sub'] / ab['abort/none']:5.2f}")


async def main():
    if len(sys.argv) > 1 and sys.argv[1] == "polls":
        await polls_only(int(sys.argv[2]) if len(sys.argv) > 2 else 20)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "aborts":
        pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
        await with_server(lambda tmp, port, mock: aborts_only(tmp, port, mock, pairs))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    await with_server(lambda tmp, port, mock: rounds_of_all(tmp, port, mock, rounds, n))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
