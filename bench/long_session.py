"""Engine time and memory per turn of one long session, beside a plain client.

One prompt drives a session through N tool turns (each reply reads a small
file) and a final text reply, against a mock provider in a process of its
own. The mock notes when it has written each reply and when the whole next
request has arrived: what lies between is the client's time for that turn
(reading the reply, running the tool, storing both messages, building and
sending the next request). At a few turns it also notes the client's
resident memory and the bytes of its session file.

The plain client beside it, in a process of its own, does the same loop
against the same mock: it encodes each message once when it joins the
conversation, sends the fixed fields and the encoded messages joined, reads
the streamed reply, reads the file, and appends each message's line to a
file of its own with a sync, as the engine does.

With PER_PROMPT=n every (n + 1)th reply is a text reply that ends a prompt
and the next prompt follows (the plain client appends the reply and the same
user message); with REOPEN=t the session is closed at the first prompt
boundary from turn t on and its file opened again.

Per checkpoint turn: the median time of the turns around it (engine and
plain client), and the memory per turn and the session-file bytes per turn
between the checkpoints.

Usage: [PER_PROMPT=n] [REOPEN=t,...] PYTHONPATH=build/python python3 bench/long_session.py [turns...]
(default 10 1000 2000 10000; SESSION=in-memory keeps the engine's session
in memory). Figures only; nothing here asserts a time.
"""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile

from sse_prelude import PRELUDE

ralo_sdk = None  # imported once HOME points at a scratch directory

WINDOW = 5  # turns on each side of a checkpoint whose times are taken

MOCK = PRELUDE + r"""
turns, files, save, per = int(sys.argv[1]), sys.argv[3], sys.argv[4], int(sys.argv[5])
marks = [int(a) for a in sys.argv[2].split(",") if a]

def reply(i):
    # With `per`, every (per + 1)th reply ends a prompt with text.
    if i < turns and not (per and i % (per + 1) == per):
        call = {"index": 0, "id": f"call_{i}", "type": "function",
                "function": {"name": "read", "arguments": json.dumps({"path": "notes.txt"})}}
        return HEAD + chunk({"tool_calls": [call]}) + chunk({}, "tool_calls", USAGE) + b"data: [DONE]\n\n"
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

arrived, sent, sizes, memory = [], [], [], {}
buf = bytearray(1 << 20)
for i in range(turns + 1):
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    body, length = read_head(conn)
    if len(buf) < length:
        buf = bytearray(length * 2)
    view = memoryview(buf)
    got = min(len(body), length)
    view[:got] = body[:got]
    while got < length:
        n = conn.recv_into(view[got:length])
        if n == 0:
            raise SystemExit("client closed inside its request")
        got += n
    arrived.append(time.perf_counter())
    sizes.append(length)
    if i == 0 and save != "-":
        with open(save, "wb") as f:
            f.write(view[:length])
    if i in marks:
        memory[i] = [rss(), file_bytes()]
    conn.sendall(reply(i))
    conn.shutdown(socket.SHUT_WR)
    conn.close()
    sent.append(time.perf_counter())
print(json.dumps({"arrived": arrived, "sent": sent, "sizes": sizes, "memory": memory}), flush=True)
"""

PLAIN = r"""
import json, os, socket, sys

def apply(line, state):
    if not line.startswith(b"data: ") or line.startswith(b"data: [DONE]"):
        return
    text, calls = state
    for choice in json.loads(line[6:]).get("choices", []):
        delta = choice.get("delta", {})
        text.append(delta.get("content") or "")
        for c in delta.get("tool_calls") or []:
            entry = calls.setdefault(c["index"], {"id": "", "type": "function",
                                                  "function": {"name": "", "arguments": ""}})
            entry["id"] = c.get("id") or entry["id"]
            fn = c.get("function", {})
            entry["function"]["name"] += fn.get("name") or ""
            entry["function"]["arguments"] += fn.get("arguments") or ""

def call(port, head, encoded):
    body = head + b"[" + b",".join(encoded) + b"]}"
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    state, pending, in_body = ([], {}), b"", False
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
            apply(line, state)
    apply(pending, state)
    sock.close()
    text, calls = state
    return "".join(text), [calls[k] for k in sorted(calls)]

def main(port, template_path, work, log_path, requests):
    with open(template_path) as f:
        template = json.load(f)
    first = [m for m in template["messages"] if m.get("role") not in ("assistant", "tool")][:2]
    fields = {k: v for k, v in template.items() if k != "messages"}
    head = json.dumps(fields).encode()[:-1] + (b", " if fields else b"") + b'"messages": '
    encoded = [json.dumps(m).encode() for m in first]
    log = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def keep(line):
        # Each message joins the conversation once: encoded, appended, synced.
        encoded.append(line)
        os.write(log, line + b"\n")
        os.fsync(log)

    for line in encoded:
        os.write(log, line + b"\n")
    os.fsync(log)
    for _ in range(requests):
        text, tool_calls = call(port, head, encoded)
        if not tool_calls:
            # A prompt's end: the next prompt's words join as the engine's do.
            keep(json.dumps({"role": "assistant", "content": text}).encode())
            keep(json.dumps(first[-1]).encode())
            continue
        keep(json.dumps({"role": "assistant", "content": text or None, "tool_calls": tool_calls}).encode())
        for c in tool_calls:
            args = json.loads(c["function"]["arguments"])
            with open(os.path.join(work, args["path"])) as f:
                content = f.read()
            keep(json.dumps({"role": "tool", "tool_call_id": c["id"], "content": content}).encode())

main(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
"""


def start_mock(turns, marks, files, save="-", per=0):
    proc = subprocess.Popen([sys.executable, "-c", MOCK, str(turns), ",".join(map(str, marks)), files, save, str(per)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, port


def finish_mock(proc):
    out, _ = proc.communicate(timeout=3600)
    if proc.returncode != 0:
        raise SystemExit(f"mock failed with {proc.returncode}")
    return json.loads(out)


def write_catalog(path, port):
    compat = {"supportsUsageInStreaming": False, "supportsDeveloperRole": False, "supportsReasoningEffort": False}
    # A window no conversation here comes near: nothing is compacted.
    model = {"id": "mock-1", "name": "Mock 1", "contextWindow": 1 << 30, "maxTokens": 4096}
    doc = {"providers": {"mock": {"name": "Mock", "baseUrl": f"http://127.0.0.1:{port}/v1",
                                  "api": "openai-completions", "apiKey": "stub-val", "compat": compat,
                                  "models": [model]}}}
    with open(path, "w") as f:
        json.dump(doc, f)


def prompt_count(turns, per):
    return 1 if not per else sum(1 for i in range(turns + 1) if i == turns or i % (per + 1) == per)


async def engine_run(tmp, turns, marks, work, name, source="create", per=0, reopen=()):
    sessions = os.path.join(tmp, f"sessions-{name}")
    os.makedirs(sessions)
    proc, port = start_mock(turns, marks, sessions, per=per)
    proc.stdin.write(f"{os.getpid()}\n")
    proc.stdin.flush()
    catalog = os.path.join(tmp, f"catalog-{name}.json")
    write_catalog(catalog, port)
    options = {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1",
               "session": source, "session_dir": sessions}
    session = await ralo_sdk.Session.create(options)
    reopen = sorted(reopen)
    for n in range(prompt_count(turns, per)):
        if reopen and n * (per + 1) >= reopen[0]:
            # The session goes on from its file, opened anew.
            reopen.pop(0)
            session.close()
            path = [os.path.join(r, f) for r, _, fs in os.walk(sessions) for f in fs if f.endswith(".jsonl")]
            session = await ralo_sdk.Session.create({**options, "session": "open:" + path[0]})
        await session.prompt("go")
        await session.wait_idle()
    report = finish_mock(proc)
    session.close()
    return report


def plain_run(tmp, turns, marks, work, template_path, name, per=0):
    files = os.path.join(tmp, f"plain-{name}")
    os.makedirs(files)
    proc, port = start_mock(turns, marks, files, per=per)
    client = subprocess.Popen([sys.executable, "-c", PLAIN, str(port), template_path, work,
                               os.path.join(files, "log.jsonl"), str(turns + 1)])
    proc.stdin.write(f"{client.pid}\n")
    proc.stdin.flush()
    report = finish_mock(proc)
    if client.wait() != 0:
        raise SystemExit("plain client failed")
    return report


def turn_times(report):
    # Turn i's time: from the reply to request i written to request i + 1 whole.
    return [b - a for a, b in zip(report["sent"], report["arrived"][1:])]


def around(times, turn):
    lo, hi = max(0, turn - WINDOW), min(len(times), turn + WINDOW)
    return statistics.median(times[lo:hi]) * 1000


async def main():
    source = os.environ.get("SESSION", "create")
    marks = [int(a) for a in sys.argv[1:]] or [10, 1000, 2000, 10000]
    turns = max(marks) + WINDOW
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "w")
        os.makedirs(work)
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("ship on Friday\n" * 4)
        # Warm-up, and the engine's first request as the plain client's.
        await engine_run(tmp, 2, [], work, "warm")
        template_path = os.path.join(tmp, "first-request.json")
        proc, port = start_mock(0, [], tmp, template_path)
        proc.stdin.write(f"{os.getpid()}\n")
        proc.stdin.flush()
        catalog = os.path.join(tmp, "catalog-template.json")
        write_catalog(catalog, port)
        provider_probe = await ralo_sdk.Session.create(
            {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1", "session": "in-memory"})
        await provider_probe.prompt("go")
        await provider_probe.wait_idle()
        provider_probe.close()
        finish_mock(proc)

        per = int(os.environ.get("PER_PROMPT", "0"))
        reopen = [int(a) for a in os.environ.get("REOPEN", "").split(",") if a]
        engine = await engine_run(tmp, turns, marks, work, "engine", source, per, reopen)
        plain = plain_run(tmp, turns, marks, work, template_path, "plain", per)
        et, pt = turn_times(engine), turn_times(plain)
        shape = f"{prompt_count(turns, per)} prompts of {per} tool turns" if per else "one prompt"
        if reopen:
            shape += f", reopened at turns {','.join(map(str, reopen))}"
        print(f"one session, {turns} turns ({shape}); medians of turns {WINDOW} each side of the mark")
        print(f"{'turn':>6} {'engine ms':>10} {'plain ms':>9} {'ratio':>6} {'request KiB':>12}")
        for m in marks:
            e, p = around(et, m), around(pt, m)
            print(f"{m:>6} {e:>10.3f} {p:>9.3f} {e / p:>6.2f} {engine['sizes'][m] / 1024:>12.1f}")
        print(f"engine time, all turns: {sum(et):.1f} s; plain client: {sum(pt):.1f} s")
        if per:
            # Turn i ends with the text reply i: what follows it is the next
            # prompt's first request.
            firsts = [i for i in range(len(et)) if i % (per + 1) == per]
            rest = [i for i in range(len(et)) if i % (per + 1) != per]
            for name, picked in (("a prompt's first request", firsts), ("the other turns", rest)):
                e = statistics.mean(et[i] for i in picked) * 1000
                p = statistics.mean(pt[i] for i in picked) * 1000
                print(f"{name}, mean over the session: engine {e:.3f} ms, plain {p:.3f} ms, ratio {e / p:.2f}")
        print("memory per turn between marks (resident, KiB), beside the session file's bytes per turn")
        print(f"{'turns':>13} {'engine':>8} {'plain':>8} {'engine file':>12} {'plain file':>11} {'engine/file':>12}")
        for a, b in zip(marks, marks[1:]):
            ea, eb = engine["memory"][str(a)], engine["memory"][str(b)]
            pa, pb = plain["memory"][str(a)], plain["memory"][str(b)]
            n = b - a
            em, pm = (eb[0] - ea[0]) / n / 1024, (pb[0] - pa[0]) / n / 1024
            ef, pf = (eb[1] - ea[1]) / n / 1024, (pb[1] - pa[1]) / n / 1024
            print(f"{a:>6}-{b:<6} {em:>8.2f} {pm:>8.2f} {ef:>12.2f} {pf:>11.2f} {(em / ef if ef else float('nan')):>12.2f}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
