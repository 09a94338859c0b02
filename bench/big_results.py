"""Memory a session holds for big tool results, beside what it stores.

One prompt drives a session through N tool turns (120 by default) against a
loopback chat-completions server in a process of its own; each reply calls
`read` on 2 to 10 text files at once (100 to 500 kB of result text in the
turn) or on one PNG file (an image of 100 to 490 kB of base64; the text
tools cut a result at 50 KiB, an image is kept whole). The server notes the
client's resident memory (`/proc/{pid}/statm`) when the first request and
when the last one has arrived whole, and the bytes of the session file
then.

Beside it, in the same run and against the same server, a plain client in
a process of its own keeps the conversation's messages as Python objects
(each result's text once), encodes the whole request for each call, and
appends each message's line to a file of its own with a sync.

Printed: resident memory at the first and at the last request, the growth
between them beside the bytes stored, for the engine and the plain client;
and the engine's resident memory once the run is idle, after `close()`, and
once the session object is gone too.

KIND=text (the default): whole files of 50 kB; KIND=cut: files of 160 kB
that `read` cuts to 50 KiB, whose results' details hold the shown text
again (so the session file stores it twice); KIND=image: PNG files.

PROMPTS=n sends n such prompts one after the other to the same session, and
the figures are given for each (growth over the prompt's own turns); each
prompt's calls have ids of their own, unless SAME_IDS=1 (a service that
numbers its calls anew in every conversation's turn).

Usage: [KIND=text|cut|image] [SESSION=in-memory] [TURNS=n] [PROMPTS=n] [SAME_IDS=1] PYTHONPATH=build/python python3 bench/big_results.py
Figures only; nothing here asserts a time or a size.
"""

import asyncio
import base64
import gc
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

from sse_prelude import PRELUDE

ralo_sdk = None  # imported once HOME points at a scratch directory

PATTERNS = 24  # turn i calls what turn i % PATTERNS of the plan says
TEXT_FILES = 10
SHOWN = 51200  # the bytes of a text file `read` shows at most

SERVER = PRELUDE + r"""
turns, files, plan, prompts = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])
same_ids = sys.argv[5] == "1"

def reply(n):
    # Each prompt's calls have ids of their own, as a service gives them
    # (with SAME_IDS=1 every prompt's calls have the first prompt's ids).
    p, i = divmod(n, turns + 1)
    if i < turns:
        calls = [{"index": k, "id": f"call_{i}_{k}" if p == 0 or same_ids else f"call_{p}_{i}_{k}", "type": "function",
                  "function": {"name": "read", "arguments": json.dumps({"path": path})}}
                 for k, path in enumerate(plan[i % len(plan)])]
        return HEAD + chunk({"tool_calls": calls}) + chunk({}, "tool_calls", USAGE) + b"data: [DONE]\n\n"
    return HEAD + chunk({"content": "done"}) + chunk({}, "stop", USAGE) + b"data: [DONE]\n\n"

def rss():
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def file_bytes():
    total = 0
    for root, _, names in os.walk(files):
        for n in names:
            total += os.path.getsize(os.path.join(root, n))
    return total

memory, sizes = {}, []
for i in range((turns + 1) * prompts):
    conn, _ = listener.accept()
    body, length = read_head(conn, 1 << 20)
    got = len(body)
    while got < length:
        n = len(conn.recv(1 << 20))
        if n == 0:
            raise SystemExit("client closed inside its request")
        got += n
    sizes.append(length)
    if i % (turns + 1) in (0, turns):
        memory[i] = [rss(), file_bytes()]
    conn.sendall(reply(i))
    conn.shutdown(socket.SHUT_WR)
    conn.close()
print(json.dumps({"memory": memory, "sizes": sizes}), flush=True)
"""

PLAIN = r"""
import base64, json, os, socket, sys

def apply(line, calls):
    if not line.startswith(b"data: ") or line.startswith(b"data: [DONE]"):
        return
    for choice in json.loads(line[6:]).get("choices", []):
        for c in choice.get("delta", {}).get("tool_calls") or []:
            entry = calls.setdefault(c["index"], {"id": "", "type": "function",
                                                  "function": {"name": "", "arguments": ""}})
            entry["id"] = c.get("id") or entry["id"]
            fn = c.get("function", {})
            entry["function"]["name"] += fn.get("name") or ""
            entry["function"]["arguments"] += fn.get("arguments") or ""

def call(port, messages):
    body = json.dumps({"model": "mock-1", "stream": True, "messages": messages}).encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    del body
    calls, pending, in_body = {}, b"", False
    while True:
        data = sock.recv(65536)
        if not data:
            break
        pending += data
        if not in_body:
            if b"\r\n\r\n" not in pending:
                continue
            pending = pending.split(b"\r\n\r\n", 1)[1]
            in_body = True
        *lines, pending = pending.split(b"\n")
        for line in lines:
            apply(line, calls)
    apply(pending, calls)
    sock.close()
    return [calls[k] for k in sorted(calls)]

def main(port, work, log_path, requests, shown, prompts):
    messages = []
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def keep(message):
        messages.append(message)
        os.write(log, json.dumps(message).encode() + b"\n")
        os.fsync(log)

    for _ in range(prompts):
        keep({"role": "user", "content": "go"})
        prompt(port, work, shown, requests, messages, keep)

def prompt(port, work, shown, requests, messages, keep):
    for _ in range(requests):
        tool_calls = call(port, messages)
        if not tool_calls:
            break
        keep({"role": "assistant", "content": None, "tool_calls": tool_calls})
        for c in tool_calls:
            path = os.path.join(work, json.loads(c["function"]["arguments"])["path"])
            with open(path, "rb") as f:
                data = f.read()
            if path.endswith(".png"):
                keep({"role": "tool", "tool_call_id": c["id"], "content": "Read image file [image/png]"})
                keep({"role": "user", "content": [{"type": "image_url", "image_url": {
                    "url": "data:image/png;base64," + base64.b64encode(data).decode()}}]})
            else:
                text = data.decode()
                if len(data) > shown:
                    # The first lines within the bytes `read` shows, and its note.
                    text = data[:shown].rsplit(b"\n", 1)[0].decode()
                    text += "\n\n[Showing lines 1-%d. Use offset to continue.]" % text.count("\n")
                keep({"role": "tool", "tool_call_id": c["id"], "content": text})

main(int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
"""


def png(width, height, rng):
    # Noise does not compress: the file is about width * height * 3 bytes.
    rows = b"".join(b"\x00" + rng.randbytes(width * 3) for _ in range(height))

    def part(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            part(b"IDAT", zlib.compress(rows, 1)) + part(b"IEND", b""))


def write_images(work, rng):
    # One image a turn, of 100 to 490 kB of base64 (files of 75 to 367 kB),
    # spread evenly over PATTERNS turns.
    plan, sizes = [], {}
    for i in range(PATTERNS):
        encoded = 100_000 + 390_000 * i // (PATTERNS - 1)
        data = png(256, max(1, encoded * 3 // 4 // (256 * 3)), rng)
        name = f"img{i}.png"
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        sizes[name] = len(base64.b64encode(data))
        plan.append([name])
    return plan, sizes


def write_texts(work, rng, cut):
    # Files of 50 kB of distinct lines, which `read` shows whole (with `cut`,
    # files of 160 kB, of which it shows the first 50 KiB, and the result's
    # details hold that text again). Turn i reads 2 to 10 of them at once
    # (the calls run in parallel), 100 to 500 kB of result text in all,
    # spread evenly over PATTERNS turns.
    words = ["alpha", "bravo", "delta", "gamma", "kappa", "sigma", "omega", "theta", "lambda", "zeta"]
    names = []
    for j in range(TEXT_FILES):
        text, n = "", 0
        while len(text) < (160_000 if cut else 50_000):
            text += f"{j}:{n}: " + " ".join(rng.choice(words) for _ in range(8)) + f" {rng.random():.12f}\n"
            n += 1
        if not cut:
            text = text[:50_000 - 1] + "\n"
        name = f"t{j}.txt"
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
        names.append(name)
    plan = []
    for i in range(PATTERNS):
        k = 2 + 8 * i // (PATTERNS - 1)
        plan.append([names[(i + c) % TEXT_FILES] for c in range(k)])
    return plan, {n: SHOWN if cut else 50_000 for n in names}


def start_server(turns, files, prompts):
    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(turns), files, json.dumps(PLAN), str(prompts),
                             os.environ.get("SAME_IDS", "0")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def finish_server(proc):
    out, _ = proc.communicate(timeout=3600)
    if proc.returncode != 0:
        raise SystemExit(f"server failed with {proc.returncode}")
    return json.loads(out)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mib(n):
    return n / (1 << 20)


async def engine_run(tmp, turns, work, source, prompts):
    sessions = os.path.join(tmp, "sessions")
    os.makedirs(sessions)
    proc, port = start_server(turns, sessions, prompts)
    proc.stdin.write(f"{os.getpid()}\n")
    proc.stdin.flush()
    catalog = os.path.join(tmp, "catalog.json")
    compat = {"supportsUsageInStreaming": False, "supportsDeveloperRole": False, "supportsReasoningEffort": False}
    # A window no conversation here comes near: nothing is compacted.
    model = {"id": "mock-1", "name": "Mock 1", "contextWindow": 1 << 30, "maxTokens": 4096,
             "input": ["text", "image"]}
    with open(catalog, "w") as f:
        json.dump({"providers": {"mock": {"name": "Mock", "baseUrl": f"http://127.0.0.1:{port}/v1",
                                          "api": "openai-completions", "apiKey": "stub-val", "compat": compat,
                                          "models": [model]}}}, f)
    session = await ralo_sdk.Session.create({"cwd": work, "models_file": catalog, "provider": "mock",
                                             "model": "mock-1", "session": source, "session_dir": sessions})
    for _ in range(prompts):
        await session.prompt("go")
        await session.wait_idle()
    report = finish_server(proc)
    gc.collect()
    report["idle"] = rss()
    session.close()
    closed = rss()
    await asyncio.sleep(2)
    report["close_only"] = min(closed, rss())
    # The session's memory goes with the object, not with close().
    del session
    # What the close frees comes back on the engine's threads, in steps:
    # the least resident memory of the next 8 s.
    gc.collect()
    report["closed"] = rss()
    for _ in range(16):
        await asyncio.sleep(0.5)
        report["closed"] = min(report["closed"], rss())
    return report


def plain_run(tmp, turns, work, prompts):
    files = os.path.join(tmp, "plain")
    os.makedirs(files)
    proc, port = start_server(turns, files, prompts)
    client = subprocess.Popen([sys.executable, "-c", PLAIN, str(port), work, os.path.join(files, "log.jsonl"),
                               str(turns + 1), str(SHOWN), str(prompts)])
    proc.stdin.write(f"{client.pid}\n")
    proc.stdin.flush()
    report = finish_server(proc)
    if client.wait() != 0:
        raise SystemExit("plain client failed")
    return report


PLAN = []


async def main():
    source = os.environ.get("SESSION", "create")
    kind = os.environ.get("KIND", "text")
    turns = int(os.environ.get("TURNS", "120"))
    prompts = int(os.environ.get("PROMPTS", "1"))
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "w")
        os.makedirs(work)
        rng = random.Random(7)
        plan, sizes = write_images(work, rng) if kind == "image" else write_texts(work, rng, kind == "cut")
        PLAN[:] = plan
        per_turn = [sum(sizes[n] for n in plan[i % PATTERNS]) for i in range(turns)]
        results = sum(per_turn)
        start = rss()
        engine = await engine_run(tmp, turns, work, source, prompts)
        plain = plain_run(tmp, turns, work, prompts)
        print(f"one session, {turns} tool turns of {min(per_turn) / 1000:.0f}-{max(per_turn) / 1000:.0f} kB "
              f"{kind} results ({mib(results):.1f} MiB in all); session: {source}; "
              f"last request {mib(engine['sizes'][-1]):.1f} MiB")
        print(f"{'':>13} {'prompt':>6} {'first req':>10} {'last req':>10} {'growth':>10} {'stored':>10} "
              f"{'growth/stored':>14} {'growth/results':>15}")
        for name, r in (("engine", engine), ("plain client", plain)):
            for p in range(prompts):
                first = p * (turns + 1)
                a, b = r["memory"][str(first)], r["memory"][str(first + turns)]
                stored = b[1] - a[1]
                ratio = f"{(b[0] - a[0]) / stored:>14.2f}" if stored else f"{'-':>14}"
                print(f"{name:>13} {p:>6} {mib(a[0]):>9.1f}M {mib(b[0]):>9.1f}M {mib(b[0] - a[0]):>9.1f}M "
                      f"{mib(stored):>9.1f}M {ratio} {(b[0] - a[0]) / results:>15.2f}")
        print(f"engine process: {mib(start):.1f} MiB before the session, {mib(engine['idle']):.1f} MiB idle, "
              f"{mib(engine['close_only']):.1f} MiB 2 s after close(), "
              f"{mib(engine['closed']):.1f} MiB once the session object is gone")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
