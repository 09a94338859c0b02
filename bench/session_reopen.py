"""The first request after opening a big session file, beside the open and a plain client.

A small session of a usual shape (prompts, each a few `read` calls of
files of a few kB, now and then a larger one, and a text reply) is made on
the mock provider; its file is then grown to each size asked for by
repeating its turns in the engine's own format (fresh entry ids and call
ids, each entry's parent the one before it, the replies' usage growing with
the conversation). The engine must see every message of the grown file.

Per size, a few runs, each on a fresh copy of the file: the open
(`Session.create` with `open:<path>`), the first prompt's first request
(from the `prompt()` call to the whole request arriving at a loopback
server in a process of its own, which notes when), and the worst delay of
the caller's asyncio loop meanwhile (a ticker that sleeps 1 ms and notes
the longest gap beyond it). Beside them, in the same run: the ticker's
worst gap while the loop is idle as long, and a plain client in a process
of its own that reads the same file, parses every line, follows the last
entry's lineage and writes the chat-completions body of its messages.

Usage: PYTHONPATH=build/python python3 bench/session_reopen.py [MB...]
(default 2 20; RUNS=n runs per size, default 3). Figures only; nothing here
asserts a time.
"""

import asyncio
import json
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from long_session import write_catalog
from sse_prelude import PRELUDE

ralo_sdk = None  # imported once HOME points at a scratch directory

# Answers every request "ok" and prints, per request, when the whole of it
# had arrived (the system's monotonic clock, which the bench reads too).
MOCK = PRELUDE + r"""
REPLY = HEAD + chunk({"content": "ok"}) + chunk({}, "stop", USAGE) + b"data: [DONE]\n\n"
while True:
    conn, _ = listener.accept()
    body, length = read_head(conn)
    got = len(body)
    while got < length:
        data = conn.recv(1 << 20)
        if not data:
            raise SystemExit("client closed inside its request")
        got += len(data)
    print(json.dumps({"arrived": time.monotonic(), "bytes": length}), flush=True)
    conn.sendall(REPLY)
    conn.shutdown(socket.SHUT_WR)
    conn.close()
"""

# Reads a session file as a client of its own would before its first
# request: every line parsed, the last entry's lineage followed, its
# messages written as a chat-completions body. Prints its two times.
PLAIN = r"""
import json, sys, time
t0 = time.monotonic()
with open(sys.argv[1]) as f:
    lines = [json.loads(line) for line in f]
t1 = time.monotonic()
by_id = {e["id"]: e for e in lines[1:]}
chain, at = [], lines[-1]["id"]
while at is not None:
    chain.append(by_id[at])
    at = by_id[at]["parentId"]
messages = []
for e in reversed(chain):
    if e["type"] != "message":
        continue
    m = e["message"]
    if m["role"] == "user":
        messages.append({"role": "user", "content": m["content"]})
    elif m["role"] == "assistant":
        text = "".join(b["text"] for b in m["content"] if b["type"] == "text")
        calls = [{"id": b["id"], "type": "function",
                  "function": {"name": b["name"], "arguments": json.dumps(b["arguments"])}}
                 for b in m["content"] if b["type"] == "toolCall"]
        out = {"role": "assistant", "content": text or None}
        if calls:
            out["tool_calls"] = calls
        messages.append(out)
    else:
        text = "".join(b["text"] for b in m["content"] if b["type"] == "text")
        messages.append({"role": "tool", "tool_call_id": m["toolCallId"], "content": text})
messages.append({"role": "user", "content": "again"})
body = json.dumps({"model": "mock-1", "stream": True, "messages": messages}).encode()
t2 = time.monotonic()
print(json.dumps({"read": t1 - t0, "body": t2 - t1, "messages": len(messages) - 1, "bytes": len(body)}))
"""


async def make_seed(tmp, work):
    # Ten prompts of two to five reads each; every seventh read is of the
    # large file.
    files = [f"f{i}.txt" for i in range(6)]
    for i, name in enumerate(files):
        with open(os.path.join(work, name), "w") as f:
            f.write("".join(f"{name} line {n}: the quick brown fox jumps over the lazy dog\n"
                            for n in range(30 + 15 * i)))
    with open(os.path.join(work, "large.txt"), "w") as f:
        f.write("".join(f"large line {n}: the quick brown fox jumps over the lazy dog\n" for n in range(600)))
    script, prompts, reads = [], 10, 0
    for p in range(prompts):
        for _ in range(2 + p % 4):
            name = "large.txt" if reads % 7 == 6 else files[reads % len(files)]
            script.append([{"toolCall": {"id": f"c{reads}", "name": "read", "arguments": {"path": name}}}])
            reads += 1
        script.append([{"text": f"Read them; prompt {p} done."}])
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), script)
    made = os.path.join(tmp, "made")
    session = await ralo_sdk.Session.create({"cwd": work, "models_file": provider.catalog_path, "provider": "mock",
                                             "model": "mock-1", "session": "create", "session_dir": made})
    for p in range(prompts):
        await session.prompt(f"Please read the next files ({p}).")
        await session.wait_idle()
    session.close()
    provider.stop()
    return [os.path.join(r, f) for r, _, fs in os.walk(made) for f in fs if f.endswith(".jsonl")][0]


def grow(seed, path, size):
    """Writes `path`: the seed's header and opening entries, then its turns
    again and again until the file holds `size` bytes; returns its number
    of messages."""
    with open(seed) as f:
        header, *entries = [json.loads(line) for line in f]
    first = next(i for i, e in enumerate(entries) if e["type"] == "message")
    opening, turns = entries[:first], entries[first:]
    used = set()

    def fresh():
        while True:
            new = secrets.token_hex(4)
            if new not in used:
                used.add(new)
                return new

    messages, last, written, round_no, tokens = 0, opening[-1]["id"], 0, 0, 0
    with open(path, "w") as f:
        for e in [header, *opening]:
            line = json.dumps(e, separators=(",", ":"))
            f.write(line + "\n")
            written += len(line) + 1
        while True:
            for e in turns:
                e = json.loads(json.dumps(e))
                e["id"], e["parentId"] = fresh(), last
                last = e["id"]
                m = e.get("message", {})
                if m.get("role") == "assistant":
                    for b in m["content"]:
                        if b["type"] == "toolCall":
                            b["id"] = f"{b['id']}_{round_no}"
                    # What a service would have counted by now.
                    m["usage"]["input"] = tokens
                    m["usage"]["totalTokens"] = tokens + m["usage"]["output"]
                elif m.get("role") == "toolResult":
                    m["toolCallId"] = f"{m['toolCallId']}_{round_no}"
                line = json.dumps(e, separators=(",", ":"))
                f.write(line + "\n")
                written += len(line) + 1
                tokens += len(line) // 4
                messages += 1 if m else 0
                if written >= size and m.get("role") == "assistant" and m.get("stopReason") == "stop":
                    # A prompt's end: the file stops where a session would.
                    return messages
            round_no += 1


async def ticker(state):
    # The longest the loop took beyond a 1 ms sleep.
    while state["on"]:
        t = time.monotonic()
        await asyncio.sleep(0.001)
        state["worst"] = max(state["worst"], time.monotonic() - t - 0.001)


async def worst_idle_gap(seconds):
    state = {"on": True, "worst": 0.0}
    task = asyncio.ensure_future(ticker(state))
    await asyncio.sleep(seconds)
    state["on"] = False
    await task
    return state["worst"]


async def one_run(path, options, mock):
    state = {"on": True, "worst": 0.0}
    task = asyncio.ensure_future(ticker(state))
    await asyncio.sleep(0.01)
    t0 = time.monotonic()
    session = await ralo_sdk.Session.create({**options, "session": "open:" + path})
    t1 = time.monotonic()
    prompt = asyncio.ensure_future(session.prompt("again"))
    # Read off the loop, which the ticker is watching.
    arrived = json.loads(await asyncio.get_running_loop().run_in_executor(None, mock.stdout.readline))
    await prompt
    state["on"] = False
    await task
    await session.wait_idle()
    session.close()
    return {"open": t1 - t0, "first": arrived["arrived"] - t1, "worst": state["worst"], "bytes": arrived["bytes"],
            "whole": arrived["arrived"] - t0}


async def check_messages(path, options, expected):
    session = await ralo_sdk.Session.create({**options, "session": "open:" + path})
    reply = await session.execute({"type": "get_messages"})
    session.close()
    seen = len(reply.get("data", reply)["messages"])
    if seen != expected:
        raise SystemExit(f"the engine sees {seen} messages of {expected} in {path}")


async def main():
    sizes = [float(a) for a in sys.argv[1:]] or [2, 20]
    runs = int(os.environ.get("RUNS", "3"))
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "w")
        os.makedirs(work)
        seed = await make_seed(tmp, work)
        mock = subprocess.Popen([sys.executable, "-c", MOCK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(mock.stdout.readline())
        mock.stdin.write(f"{os.getpid()}\n")
        mock.stdin.flush()
        catalog = os.path.join(tmp, "catalog.json")
        write_catalog(catalog, port)
        options = {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1"}
        try:
            print(f"load average at the start: {os.getloadavg()[0]:.1f}")
            print(f"{'file':>9} {'msgs':>6} {'run':>3} {'open ms':>8} {'1st req ms':>11} {'loop worst ms':>14} "
                  f"{'idle worst ms':>14} {'plain read ms':>14} {'plain body ms':>14} {'request MiB':>12}")
            for mb in sizes:
                grown = os.path.join(tmp, f"grown-{mb:g}.jsonl")
                count = grow(seed, grown, int(mb * (1 << 20)))
                await check_messages(shutil.copyfile(grown, os.path.join(tmp, "check.jsonl")), options, count)
                rows = []
                for r in range(runs):
                    copy = shutil.copyfile(grown, os.path.join(tmp, f"run-{mb:g}-{r}.jsonl"))
                    engine = await one_run(copy, options, mock)
                    idle = await worst_idle_gap(engine["whole"])
                    plain = json.loads(subprocess.run([sys.executable, "-c", PLAIN, grown], capture_output=True,
                                                      text=True, check=True).stdout)
                    rows.append((engine, plain))
                    print(f"{os.path.getsize(grown) / (1 << 20):>7.1f}MB {count:>6} {r:>3} {engine['open'] * 1e3:>8.1f} "
                          f"{engine['first'] * 1e3:>11.1f} {engine['worst'] * 1e3:>14.1f} {idle * 1e3:>14.1f} "
                          f"{plain['read'] * 1e3:>14.1f} {plain['body'] * 1e3:>14.1f} "
                          f"{engine['bytes'] / (1 << 20):>12.2f}")
                med = lambda key, side=0: statistics.median(row[side][key] for row in rows) * 1e3  # noqa: E731
                print(f"{'':>9} median: open {med('open'):.1f} ms, first request {med('first'):.1f} ms, "
                      f"loop worst {med('worst'):.1f} ms; plain client read {med('read', 1):.1f} ms + body "
                      f"{med('body', 1):.1f} ms")
            print(f"load average at the end: {os.getloadavg()[0]:.1f}")
        finally:
            mock.kill()
            mock.wait()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
