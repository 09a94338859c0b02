"""Sessions held, closed and reopened: resident memory beside what is stored.

One session of big tool results is made on the mock provider and its file
copied N times. Then, in rounds, every copy is opened and sent one prompt
(a loopback server in a process of its own answers "ok"), all are held,
all are closed; the engine process's resident memory is taken after each
step, with nothing trimmed by the host (no malloc_trim), and what the C
allocator counts in use then (glibc's mallinfo2: its arenas' chunks in use
and its mapped chunks), so that memory the engine holds is told from free
pages the allocator keeps. Beside it: the bytes stored, and a plain client in a process of its own that reads every
file and keeps its messages as Python objects. The time of each open and
of the first prompt after it is noted too (medians), and the process's
threads after the close.

TEXT=words has `read` show lines of random words and numbers, which
compress about as source code does (to a third at the engine's speed), in
place of one sentence repeated.

With HOLD_CLOSED=1 the host keeps the closed session objects of a round
until the next round's sessions are all open (as a service does that
drops them only when it replaces them), so what `close()` itself gives
back is what the next round can reuse.

Usage: [HOLD_CLOSED=1] [TEXT=words] [READS=n] PYTHONPATH=build/python python3 bench/session_churn.py [N] [rounds]
(default 100 sessions, 2 rounds). Figures only; nothing here asserts a time.
"""

import asyncio
import ctypes
import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ralo_sdk = None  # imported once HOME points at a scratch directory

SERVER = r"""
import json, socket, sys, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
def sse(obj):
    return b"data: " + json.dumps(obj).encode() + b"\n\n"
REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
         sse({"choices": [{"index": 0, "delta": {"content": "ok"}}]}) +
         sse({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 10, "completion_tokens": 1, "total_tokens": 11}}) + b"data: [DONE]\n\n")
def serve(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(65536)
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    got = len(body)
    while got < length:
        got += len(conn.recv(1 << 20))
    conn.sendall(REPLY)
    conn.close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
"""

PLAIN = r"""
import json, os, sys
kept = []
for path in sys.argv[1:]:
    with open(path) as f:
        kept.append([json.loads(line) for line in f])
with open("/proc/self/statm") as f:
    print(int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE"))
"""


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def allocated():
    """Bytes the C allocator has handed out and not had back (0 where it cannot say)."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return 0
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mib(n):
    return n / (1 << 20)


async def make_session(tmp, work):
    reads = int(os.environ.get("READS", "8"))
    script = [[{"toolCall": {"id": f"c{i}", "name": "read", "arguments": {"path": "big.txt"}}}] for i in range(reads)]
    script.append([{"text": "done"}])
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), script)
    sessions = os.path.join(tmp, "made")
    session = await ralo_sdk.Session.create({"cwd": work, "models_file": provider.catalog_path, "provider": "mock",
                                             "model": "mock-1", "session": "create", "session_dir": sessions})
    await session.prompt("go")
    await session.wait_idle()
    session.close()
    provider.stop()
    return [os.path.join(r, f) for r, _, fs in os.walk(sessions) for f in fs if f.endswith(".jsonl")][0]


async def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "w")
        os.makedirs(work)
        with open(os.path.join(work, "big.txt"), "w") as f:
            if os.environ.get("TEXT") == "words":
                # Lines that compress about as a source file does (to a
                # third), not as one sentence repeated does.
                rng = random.Random(7)
                words = ["alpha", "bravo", "delta", "gamma", "kappa", "sigma", "omega", "theta", "lambda", "zeta"]
                for i in range(4000):
                    f.write(f"{i}: " + " ".join(rng.choice(words) for _ in range(6)) + f" {rng.random():.8f}\n")
            else:
                for i in range(4000):
                    f.write(f"line {i}: the quick brown fox jumps over the lazy dog\n")
        made = await make_session(tmp, work)
        files = []
        for i in range(n):
            path = os.path.join(tmp, "copies", f"s{i}.jsonl")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(made, path)
            files.append(path)
        stored = sum(os.path.getsize(p) for p in files)

        server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline())
        catalog = os.path.join(tmp, "catalog.json")
        compat = {"supportsUsageInStreaming": False, "supportsDeveloperRole": False,
                  "supportsReasoningEffort": False}
        model = {"id": "mock-1", "name": "Mock 1", "contextWindow": 1 << 30, "maxTokens": 4096}
        with open(catalog, "w") as f:
            json.dump({"providers": {"mock": {"name": "Mock", "baseUrl": f"http://127.0.0.1:{port}/v1",
                                              "api": "openai-completions", "apiKey": "stub-val", "compat": compat,
                                              "models": [model]}}}, f)
        plain = int(subprocess.run([sys.executable, "-c", PLAIN, *files], capture_output=True, text=True,
                                   check=True).stdout)
        floor = plain - int(subprocess.run([sys.executable, "-c", PLAIN], capture_output=True, text=True,
                                           check=True).stdout)
        print(f"{n} sessions of {mib(stored / n):.2f} MiB stored each, {mib(stored):.0f} MiB in all; "
              f"a plain client holding their messages as Python objects: {mib(floor):.0f} MiB")
        print(f"{'round':>5} {'start':>8} {'held':>8} {'closed':>8} {'held/stored':>12} "
              f"{'open ms':>8} {'1st prompt ms':>14} {'threads':>8} {'in use held':>12} {'in use closed':>14}")
        hold_closed = os.environ.get("HOLD_CLOSED") == "1"
        closed_held = []
        try:
            for r in range(rounds):
                start = rss()
                held, opens, firsts = [], [], []
                for path in files:
                    t0 = time.perf_counter()
                    s = await ralo_sdk.Session.create({"cwd": work, "models_file": catalog, "provider": "mock",
                                                       "model": "mock-1", "session": "open:" + path})
                    t1 = time.perf_counter()
                    await s.prompt("again")
                    await s.wait_idle()
                    t2 = time.perf_counter()
                    opens.append(t1 - t0)
                    firsts.append(t2 - t1)
                    held.append(s)
                at_peak = rss()
                closed_held.clear()
                in_use_held = allocated()
                for s in held:
                    s.close()
                if hold_closed:
                    closed_held = held
                    held = []
                held.clear()
                gc.collect()
                await asyncio.sleep(2)
                closed = rss()
                in_use_closed = allocated()
                print(f"{r:>5} {mib(start):>7.0f}M {mib(at_peak):>7.0f}M {mib(closed):>7.0f}M "
                      f"{(at_peak - start) / stored:>12.2f} {statistics.median(opens) * 1000:>8.1f} "
                      f"{statistics.median(firsts) * 1000:>14.1f} {len(os.listdir('/proc/self/task')):>8} "
                      f"{mib(in_use_held):>11.0f}M {mib(in_use_closed):>13.0f}M")
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
