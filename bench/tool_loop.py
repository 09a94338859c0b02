"""Engine cost per model call in a tool loop, against a plain-Python floor.

One prompt drives N tool turns (each reply reads a small file) and a final
text reply, so a run makes N + 1 model calls against the scripted provider.
The engine figure is the prompt's wall time divided by its model calls.

The floor beside it is a plain Python client in a process of its own doing
the same loop against the same mock: it posts the engine's own first request
(same system prompt, same tool definitions) with the conversation appended,
reads the streamed reply from a plain socket, applying each line as it
arrives, reads the file the tool
call names, appends the assistant message and the tool result (each message
encoded once, when it joins the conversation) and calls again. It times its
own loop, so its start-up is not counted.

Runs are paired and interleaved (engine, floor, engine, floor, ...) so a
loaded machine weighs on both alike. Besides wall time per call, CPU time
and voluntary context switches (getrusage, all threads) are shown per call;
the mock serves both sides from this process, so the floor's figures add
this process's share while the floor client runs to the client's own.

Usage: PYTHONPATH=build/python python3 bench/tool_loop.py [repeats] [sizes...]
Figures only; nothing here asserts a time.
"""

import asyncio
import json
import os
import resource
import statistics
import sys
import tempfile
import time

ralo_sdk = None  # imported once HOME points at a scratch directory


def script(calls):
    turns = []
    for i in range(calls):
        turns.append([{"toolCall": {"id": f"call_{i}", "name": "read", "arguments": {"path": "notes.txt"}}}])
    turns.append([{"text": "done"}])
    return turns


def usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), u.ru_utime + u.ru_stime, u.ru_nvcsw


def per_call(before, after, calls):
    return tuple((b - a) / calls for a, b in zip(before, after))


async def engine_run(tmp, calls, work):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, f"mock-e{calls}"), script(calls))
    options = {"cwd": work, "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"}
    session = await ralo_sdk.Session.create(options)
    before = usage()
    await session.prompt("go")
    await session.wait_idle()
    after = usage()
    requests = provider.requests()
    if len(requests) != calls + 1:
        raise SystemExit(f"engine made {len(requests)} model calls, expected {calls + 1}")
    return per_call(before, after, calls + 1), requests[0]


FLOOR = r"""
import json, os, resource, socket, sys, time

def usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return time.perf_counter(), u.ru_utime + u.ru_stime, u.ru_nvcsw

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
    # The body is the request's fixed fields and the messages, each message
    # encoded once when it joined the conversation.
    body = head + b"[" + b",".join(encoded) + b"]}"
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    # The reply ends when the server closes; each line is applied as it
    # arrives, after the header block.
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

def main(port, template_path, work):
    with open(template_path) as f:
        template = json.load(f)
    first = [m for m in template["messages"] if m.get("role") not in ("assistant", "tool")][:2]
    fields = {k: v for k, v in template.items() if k != "messages"}
    head = json.dumps(fields).encode()[:-1] + (b", " if fields else b"") + b'"messages": '
    encoded = [json.dumps(m).encode() for m in first]
    made = 0
    json.loads(json.dumps(template))  # the JSON code warm, as in the engine's process
    before = usage()
    while True:
        text, tool_calls = call(port, head, encoded)
        made += 1
        if not tool_calls:
            break
        encoded.append(json.dumps({"role": "assistant", "content": text or None, "tool_calls": tool_calls}).encode())
        for c in tool_calls:
            args = json.loads(c["function"]["arguments"])
            with open(os.path.join(work, args["path"])) as f:
                content = f.read()
            encoded.append(json.dumps({"role": "tool", "tool_call_id": c["id"], "content": content}).encode())
    after = usage()
    print(json.dumps({"made": made, "usage": [b - a for a, b in zip(before, after)]}))

main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
"""


def parent_usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw


async def floor_run(tmp, calls, work, template_path):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, f"mock-f{calls}"), script(calls))
    with open(provider.catalog_path) as f:
        base = json.load(f)["providers"]["mock"]["baseUrl"]
    port = int(base.rsplit(":", 1)[1].split("/")[0])
    # The floor client runs in a process of its own, timing its own loop;
    # the mock's share (served on the engine's threads here) is this
    # process's CPU time and switches while the client runs.
    cpu0, csw0 = parent_usage()
    proc = await asyncio.create_subprocess_exec(sys.executable, "-c", FLOOR, str(port), template_path, work,
                                                stdout=asyncio.subprocess.PIPE)
    out, _ = await proc.communicate()
    cpu1, csw1 = parent_usage()
    if proc.returncode != 0:
        raise SystemExit(f"floor client failed with {proc.returncode}")
    report = json.loads(out)
    if report["made"] != calls + 1:
        raise SystemExit(f"floor made {report['made']} model calls, expected {calls + 1}")
    wall, cpu, csw = report["usage"]
    return per_call((0, 0, 0), (wall, cpu + cpu1 - cpu0, csw + csw1 - csw0), calls + 1)


def show(name, samples):
    wall = statistics.median(s[0] for s in samples) * 1000
    cpu = statistics.median(s[1] for s in samples) * 1000
    csw = statistics.median(s[2] for s in samples)
    print(f"  {name:<8} wall/call {wall:6.3f} ms   cpu/call {cpu:6.3f} ms   voluntary csw/call {csw:6.1f}")
    return wall


async def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    sizes = [int(a) for a in sys.argv[2:]] or [10, 50, 400]
    with tempfile.TemporaryDirectory() as tmp:
        work = os.path.join(tmp, "w")
        os.makedirs(work)
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("ship on Friday\n" * 4)
        # Warm-up: runtime, catalog, registry and the first HTTP call.
        _, template = await engine_run(tmp, 2, work)
        template_path = os.path.join(tmp, "first-request.json")
        with open(template_path, "w") as f:
            json.dump(template, f)
        await floor_run(tmp, 2, work, template_path)
        results = {}
        for calls in sizes:
            engine, floor = [], []
            for _ in range(repeats):
                figures, _ = await engine_run(tmp, calls, work)
                engine.append(figures)
                floor.append(await floor_run(tmp, calls, work, template_path))
            print(f"{calls} tool calls ({calls + 1} model calls), median of {repeats} paired runs")
            e = show("engine", engine)
            f = show("floor", floor)
            print(f"  engine / floor {e / f:5.2f}")
            results[calls] = e
        if len(results) > 1:
            first, last = sizes[0], sizes[-1]
            print(f"engine per call at {last} / at {first}: {results[last] / results[first]:5.2f}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
