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

With EARLIER=e the session first runs e prompts of EARLIER_TURNS tool turns
(10 by default), and the marks count the turns of the long prompt that
follows; THEN=reopen closes the session and opens its file again before it,
THEN=branch runs one more earlier prompt and moves the leaf back before it,
so the long prompt starts a branch (the plain client keeps that prompt: its
conversation is the longer one).

With TABLE=1: prompts of 1, 10 and 2,000 tool turns (LENGTHS) after 0, 1 and
50 earlier prompts (EARLIERS), as the session ran on, reopened and on a
branch, each beside a plain client of the same plan: the prompt's first
request (for a reopened session it holds the close and the open too), the
median of its last turns, and its memory per turn beside its session-file
bytes per turn.

Per checkpoint turn: the median time of the turns around it (engine and
plain client), and the memory per turn and the session-file bytes per turn
between the checkpoints.

NO_USAGE=1 makes the mock report no usage in its replies. API=anthropic-messages,
openai-responses or google-generative-ai has the engine talk that API to the
mock (the same replies in its form); the plain client stays on chat
completions, the floor of the same loop.

Usage: [PER_PROMPT=n] [REOPEN=t,...] [EARLIER=e [THEN=reopen|branch]] [TABLE=1] [NO_USAGE=1]
PYTHONPATH=build/python python3 bench/long_session.py [turns...]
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
plan, files, save = [int(a) for a in sys.argv[1].split(",")], sys.argv[3], sys.argv[4]
marks = [int(a) for a in sys.argv[2].split(",") if a]
if os.environ.get("NO_USAGE"):
    USAGE = None  # a server that reports no usage
# Each prompt of the plan takes its count of tool-call replies, then a text
# reply that ends it.
ends, at = set(), -1
for n in plan:
    at += n + 1
    ends.add(at)
turns = at

API = os.environ.get("API", "openai-completions")


def events(pairs):
    return HEAD + b"".join(b"event: " + n.encode() + b"\ndata: " + json.dumps(d).encode() + b"\n\n" for n, d in pairs)


def reply_other(i):
    # The same replies in the engine's other APIs: a call of read, or "done".
    call = i not in ends
    if API == "anthropic-messages":
        start = {"type": "message_start", "message": {"id": "m", "type": "message", "role": "assistant",
                                                      "content": [], "model": "m",
                                                      "usage": {"input_tokens": 10, "output_tokens": 1}}}
        if call:
            block = {"type": "tool_use", "id": f"toolu_{i}", "name": "read", "input": {}}
            delta = {"type": "input_json_delta", "partial_json": json.dumps({"path": "notes.txt"})}
            stop = "tool_use"
        else:
            block, delta, stop = {"type": "text", "text": ""}, {"type": "text_delta", "text": "done"}, "end_turn"
        return events([("message_start", start),
                       ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": block}),
                       ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": delta}),
                       ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                       ("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop},
                                          "usage": {"output_tokens": 5}}),
                       ("message_stop", {"type": "message_stop"})])
    if API == "openai-responses":
        if call:
            item = {"type": "function_call", "id": f"fc_{i}", "call_id": f"call_{i}", "name": "read",
                    "arguments": json.dumps({"path": "notes.txt"})}
            added = {**item, "arguments": ""}
        else:
            item = {"type": "message", "id": f"msg_{i}", "role": "assistant",
                    "content": [{"type": "output_text", "text": "done", "annotations": []}]}
            added = {**item, "content": []}
        usage = {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
        evs = [{"type": "response.created", "response": {"id": f"resp_{i}"}},
               {"type": "response.output_item.added", "output_index": 0, "item": added},
               {"type": "response.output_item.done", "output_index": 0, "item": item},
               {"type": "response.completed", "response": {"id": f"resp_{i}", "status": "completed", "usage": usage}}]
        return events([(e["type"], e) for e in evs])
    # google-generative-ai
    part = {"functionCall": {"name": "read", "args": {"path": "notes.txt"}}} if call else {"text": "done"}
    doc = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP"}],
           "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15}}
    return HEAD + b"data: " + json.dumps(doc).encode() + b"\n\n"


def reply(i):
    if API != "openai-completions":
        return reply_other(i)
    if i not in ends:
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


def start_mock(plan, marks, files, save="-", api=None):
    env = {**os.environ, "API": api or os.environ.get("API", "openai-completions")}
    proc = subprocess.Popen([sys.executable, "-c", MOCK, ",".join(map(str, plan)), ",".join(map(str, marks)), files, save],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    port = int(proc.stdout.readline())
    return proc, port


def finish_mock(proc):
    out, _ = proc.communicate(timeout=3600)
    if proc.returncode != 0:
        raise SystemExit(f"mock failed with {proc.returncode}")
    return json.loads(out)


def write_catalog(path, port, api=None):
    compat = {"supportsUsageInStreaming": False, "supportsDeveloperRole": False, "supportsReasoningEffort": False}
    # A window no conversation here comes near: nothing is compacted.
    model = {"id": "mock-1", "name": "Mock 1", "contextWindow": 1 << 30, "maxTokens": 4096}
    api = api or os.environ.get("API", "openai-completions")
    base = f"http://127.0.0.1:{port}" + {"openai-completions": "/v1", "openai-responses": "/v1",
                                          "google-generative-ai": "/v1beta"}.get(api, "")
    provider = {"name": "Mock", "baseUrl": base, "api": api, "apiKey": "stub-val", "models": [model]}
    if api == "openai-completions":
        provider["compat"] = compat
    doc = {"providers": {"mock": provider}}
    with open(path, "w") as f:
        json.dump(doc, f)


def per_prompt_plan(turns, per):
    # Replies 0..turns, every (per + 1)th a text reply ending a prompt, the
    # last one too: the tool turns of each prompt.
    if not per:
        return [turns]
    plan, run = [], 0
    for i in range(turns + 1):
        if i == turns or i % (per + 1) == per:
            plan.append(run)
            run = 0
        else:
            run += 1
    return plan


def prompt_starts(plan):
    # The index of each prompt's first request.
    starts, at = [], 0
    for n in plan:
        starts.append(at)
        at += n + 1
    return starts


async def engine_run(tmp, plan, marks, work, name, source="create", before=None):
    # `before` maps a prompt's index to what happens to the session just
    # before it: "reopen" (closed and its file opened again) or "branch" (the
    # leaf moved back before the last prompt, which this one replaces).
    before = before or {}
    sessions = os.path.join(tmp, f"sessions-{name}")
    os.makedirs(sessions)
    proc, port = start_mock(plan, marks, sessions)
    proc.stdin.write(f"{os.getpid()}\n")
    proc.stdin.flush()
    catalog = os.path.join(tmp, f"catalog-{name}.json")
    write_catalog(catalog, port)
    options = {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1",
               "session": source, "session_dir": sessions}
    session = await ralo_sdk.Session.create(options)
    for n in range(len(plan)):
        if before.get(n) == "reopen":
            session.close()
            path = [os.path.join(r, f) for r, _, fs in os.walk(sessions) for f in fs if f.endswith(".jsonl")]
            session = await ralo_sdk.Session.create({**options, "session": "open:" + path[0]})
        elif before.get(n) == "branch":
            users = (await session.execute({"type": "get_fork_messages"}))["data"]["messages"]
            reply = await session.execute({"type": "fork", "entryId": users[-1]["entryId"]})
            assert reply["success"], reply
        await session.prompt("go")
        await session.wait_idle()
    report = finish_mock(proc)
    session.close()
    return report


def plain_run(tmp, plan, marks, work, template_path, name):
    # The plain client keeps every prompt, one left behind by a branch too:
    # its conversation is the longer one.
    files = os.path.join(tmp, f"plain-{name}")
    os.makedirs(files)
    # The plain client speaks chat completions whatever API the engine is
    # measured on: the floor is the same loop's work, not an API's.
    proc, port = start_mock(plan, marks, files, api="openai-completions")
    client = subprocess.Popen([sys.executable, "-c", PLAIN, str(port), template_path, work,
                               os.path.join(files, "log.jsonl"), str(sum(plan) + len(plan))])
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


async def setup(tmp):
    # A working folder with the file every tool turn reads, a warm-up, and
    # the engine's first request as the plain client's template.
    work = os.path.join(tmp, "w")
    os.makedirs(work)
    with open(os.path.join(work, "notes.txt"), "w") as f:
        f.write("ship on Friday\n" * 4)
    await engine_run(tmp, [2], [], work, "warm")
    template_path = os.path.join(tmp, "first-request.json")
    proc, port = start_mock([0], [], tmp, template_path, api="openai-completions")
    proc.stdin.write(f"{os.getpid()}\n")
    proc.stdin.flush()
    catalog = os.path.join(tmp, "catalog-template.json")
    write_catalog(catalog, port, api="openai-completions")
    provider_probe = await ralo_sdk.Session.create(
        {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1", "session": "in-memory"})
    await provider_probe.prompt("go")
    await provider_probe.wait_idle()
    provider_probe.close()
    finish_mock(proc)
    return work, template_path


def later_plan(earlier, turns, then):
    # `earlier` prompts of EARLIER_TURNS tool turns, then one of `turns`;
    # on a branch, one more earlier prompt that the branch leaves behind.
    each = int(os.environ.get("EARLIER_TURNS", "10"))
    plan = [each] * (earlier + (then == "branch")) + [turns]
    before = {len(plan) - 1: then} if then in ("reopen", "branch") else {}
    return plan, before


def memory_line(engine, plain, a, b, label):
    ea, eb = engine["memory"][str(a)], engine["memory"][str(b)]
    pa, pb = plain["memory"][str(a)], plain["memory"][str(b)]
    n = b - a
    em, pm = (eb[0] - ea[0]) / n / 1024, (pb[0] - pa[0]) / n / 1024
    ef, pf = (eb[1] - ea[1]) / n / 1024, (pb[1] - pa[1]) / n / 1024
    return f"{label:>13} {em:>8.2f} {pm:>8.2f} {ef:>12.2f} {pf:>11.2f} {(em / ef if ef else float('nan')):>12.2f}"


async def table(tmp, work, template_path, source):
    # Prompts of 1, 10 and 2,000 tool turns after 0, 1 and 50 earlier
    # prompts, in the session as it ran on, reopened from its file, and on a
    # branch; each beside the plain client of the same plan.
    lengths = [int(a) for a in os.environ.get("LENGTHS", "1,10,2000").split(",")]
    earliers = [int(a) for a in os.environ.get("EARLIERS", "0,1,50").split(",")]
    print(f"a prompt of L tool turns after E earlier prompts of {os.environ.get('EARLIER_TURNS', '10')}; "
          f"turns: median of the prompt's last {2 * WINDOW} (all when fewer); memory over the prompt's turns")
    print(f"{'L':>5} {'E':>3} {'session':>8} {'first ms':>9} {'plain':>7} {'turn ms':>8} {'plain':>7} {'ratio':>6} "
          f"{'KiB/turn':>9} {'file':>6} {'x file':>7}")
    for length in lengths:
        for earlier in earliers:
            for then in ("live",) if earlier == 0 else ("live", "reopen", "branch"):
                plan, before = later_plan(earlier, length, then)
                s = prompt_starts(plan)[-1]
                marks = [s, s + length]
                name = f"{length}-{earlier}-{then}"
                engine = await engine_run(tmp, plan, marks, work, "e" + name, source, before)
                plain = plain_run(tmp, plan, marks, work, template_path, "p" + name)
                et, pt = turn_times(engine), turn_times(plain)
                first = f"{et[s - 1] * 1000:>9.3f} {pt[s - 1] * 1000:>7.3f}" if s else f"{'-':>9} {'-':>7}"
                lo = max(s, s + length - 2 * WINDOW)
                e, p = statistics.median(et[lo:s + length]) * 1000, statistics.median(pt[lo:s + length]) * 1000
                ea, eb = engine["memory"][str(marks[0])], engine["memory"][str(marks[1])]
                em, ef = (eb[0] - ea[0]) / length / 1024, (eb[1] - ea[1]) / length / 1024
                print(f"{length:>5} {earlier:>3} {then:>8} {first} {e:>8.3f} {p:>7.3f} {e / p:>6.2f} "
                      f"{em:>9.2f} {ef:>6.2f} {(em / ef if ef else float('nan')):>7.2f}", flush=True)


async def main():
    source = os.environ.get("SESSION", "create")
    marks = [int(a) for a in sys.argv[1:]] or [10, 1000, 2000, 10000]
    with tempfile.TemporaryDirectory() as tmp:
        work, template_path = await setup(tmp)
        if os.environ.get("TABLE"):
            await table(tmp, work, template_path, source)
            return
        turns = max(marks) + WINDOW
        if "EARLIER" in os.environ:
            # The marks count the turns of the last prompt.
            then = os.environ.get("THEN", "live")
            plan, before = later_plan(int(os.environ["EARLIER"]), turns, then)
            offset = prompt_starts(plan)[-1]
            shape = f"{len(plan) - 1} earlier prompts, then one of {turns} tool turns ({then})"
        else:
            per = int(os.environ.get("PER_PROMPT", "0"))
            plan, offset = per_prompt_plan(turns, per), 0
            reopen = [int(a) for a in os.environ.get("REOPEN", "").split(",") if a]
            starts = prompt_starts(plan)
            before = {}
            for t in reopen:
                at = next((n for n, st in enumerate(starts) if st >= t), None)
                if at:
                    before[at] = "reopen"
            shape = f"{len(plan)} prompts of {per} tool turns" if per else "one prompt"
            if reopen:
                shape += f", reopened at turns {','.join(map(str, reopen))}"
        at = [offset + m for m in marks]
        engine = await engine_run(tmp, plan, at, work, "engine", source, before)
        plain = plain_run(tmp, plan, at, work, template_path, "plain")
        et, pt = turn_times(engine), turn_times(plain)
        print(f"one session, {len(et)} turns ({shape}); medians of turns {WINDOW} each side of the mark")
        print(f"{'turn':>6} {'engine ms':>10} {'plain ms':>9} {'ratio':>6} {'request KiB':>12}")
        for m, g in zip(marks, at):
            e, p = around(et, g), around(pt, g)
            print(f"{m:>6} {e:>10.3f} {p:>9.3f} {e / p:>6.2f} {engine['sizes'][g] / 1024:>12.1f}")
        print(f"engine time, all turns: {sum(et):.1f} s; plain client: {sum(pt):.1f} s")
        if len(plan) > 1:
            # Turn i that ends with a text reply is followed by the next
            # prompt's first request.
            ends = {st - 1 for st in prompt_starts(plan)[1:]}
            firsts = [i for i in range(len(et)) if i in ends]
            rest = [i for i in range(len(et)) if i not in ends]
            for name, picked in (("a prompt's first request", firsts), ("the other turns", rest)):
                e = statistics.mean(et[i] for i in picked) * 1000
                p = statistics.mean(pt[i] for i in picked) * 1000
                print(f"{name}, mean over the session: engine {e:.3f} ms, plain {p:.3f} ms, ratio {e / p:.2f}")
        print("memory per turn between marks (resident, KiB), beside the session file's bytes per turn")
        print(f"{'turns':>13} {'engine':>8} {'plain':>8} {'engine file':>12} {'plain file':>11} {'engine/file':>12}")
        for (a, b), (ga, gb) in zip(zip(marks, marks[1:]), zip(at, at[1:])):
            print(memory_line(engine, plain, ga, gb, f"{a:>6}-{b:<6}"))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch_home:
        os.environ["HOME"] = scratch_home
        os.environ["NO_PROXY"] = "127.0.0.1,localhost,::1"
        import ralo_sdk
        asyncio.run(main())
