"""Engine cost per model call in a tool loop, against a plain-Python floor.

One prompt drives N tool turns (each reply reads a small file) and a final
text reply, so a run makes N + 1 model calls against the scripted provider.
The engine figure is the prompt's wall time divided by its model calls.

The floor beside it is a plain Python client doing the same loop against
the same mock in the same process: it posts the engine's own first request
(same system prompt, same tool definitions) with the conversation appended,
reads the streamed reply, reads the file the tool call names, appends the
assistant message and the tool result, and calls again.

Runs are paired and interleaved (engine, floor, engine, floor, ...) so a
loaded machine weighs on both alike. Besides wall time per call, the process
CPU time and voluntary context switches (getrusage, all threads; the mock
serves both sides) are shown per call.

Usage: PYTHONPATH=build/python python3 bench/tool_loop.py [repeats] [sizes...]
Figures only; nothing here asserts a time.
"""

import asyncio
import http.client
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


def floor_call(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = json.dumps(body).encode()
    conn.request("POST", "/v1/chat/completions", data, {"content-type": "application/json"})
    resp = conn.getresponse()
    text, calls = "", {}
    for raw in resp.read().decode().split("\n"):
        if not raw.startswith("data: ") or raw == "data: [DONE]":
            continue
        for choice in json.loads(raw[6:]).get("choices", []):
            delta = choice.get("delta", {})
            text += delta.get("content") or ""
            for c in delta.get("tool_calls") or []:
                entry = calls.setdefault(c["index"], {"id": "", "type": "function",
                                                      "function": {"name": "", "arguments": ""}})
                entry["id"] = c.get("id") or entry["id"]
                fn = c.get("function", {})
                entry["function"]["name"] += fn.get("name") or ""
                entry["function"]["arguments"] += fn.get("arguments") or ""
    conn.close()
    return text, [calls[k] for k in sorted(calls)]


def floor_loop(port, template, work, calls):
    body = dict(template)
    messages = [m for m in template["messages"] if m.get("role") != "assistant" and m.get("role") != "tool"][:2]
    body["messages"] = messages
    made = 0
    while True:
        text, tool_calls = floor_call(port, body)
        made += 1
        if not tool_calls:
            return made
        messages.append({"role": "assistant", "content": text or None, "tool_calls": tool_calls})
        for call in tool_calls:
            args = json.loads(call["function"]["arguments"])
            with open(os.path.join(work, args["path"])) as f:
                content = f.read()
            messages.append({"role": "tool", "tool_call_id": call["id"], "content": content})


async def floor_run(tmp, calls, work, template):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, f"mock-f{calls}"), script(calls))
    with open(provider.catalog_path) as f:
        base = json.load(f)["providers"]["mock"]["baseUrl"]
    port = int(base.rsplit(":", 1)[1].split("/")[0])
    before = usage()
    # The floor runs on a worker thread so the event loop (and the mock on the
    # engine's threads) are free, as they are for the engine run.
    made = await asyncio.to_thread(floor_loop, port, template, work, calls)
    after = usage()
    if made != calls + 1:
        raise SystemExit(f"floor made {made} model calls, expected {calls + 1}")
    return per_call(before, after, calls + 1)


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
        await floor_run(tmp, 2, work, template)
        results = {}
        for calls in sizes:
            engine, floor = [], []
            for _ in range(repeats):
                figures, _ = await engine_run(tmp, calls, work)
                engine.append(figures)
                floor.append(await floor_run(tmp, calls, work, template))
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
