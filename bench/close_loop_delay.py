"""The asyncio loop's worst delay while sessions are closed during bash calls.

Starts N sessions, each running one direct `bash` command that blocks until
stopped, and a heartbeat on the loop (a callback every millisecond that
records how late it ran). Each round measures the heartbeat's worst and
99th-percentile lateness over one window with nothing closed (the floor:
the same 50 commands running) and then while all N sessions are closed, one
every 2 ms, with each way of closing:

- `close()` on the loop's thread (returns at once; the storing goes on off
  the loop),
- `await aclose()`, one task per session (the wait for the storing off the
  loop),
- the wait on the loop's thread that `close()` made before (`close()` from
  `asyncio.to_thread` joined at once, which holds the loop as long), the
  reference.

Every closed session's command is checked stopped and stored.

Usage: PYTHONPATH=build/python python3 bench/close_loop_delay.py [sessions] [rounds]
Figures only; nothing here asserts a time.
"""

import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time

import ralo_sdk


class Heartbeat:
    """A callback every `period` seconds; keeps how late each one ran."""

    def __init__(self, loop, period=0.001):
        self.loop, self.period, self.late, self.running = loop, period, [], False

    def start(self):
        self.late, self.running = [], True
        self.due = time.perf_counter() + self.period
        self.loop.call_later(self.period, self.tick)

    def tick(self):
        now = time.perf_counter()
        self.late.append(max(0.0, now - self.due))
        if self.running:
            self.due = now + self.period
            self.loop.call_later(self.period, self.tick)

    def stop(self):
        self.running = False
        late = sorted(self.late)
        return late[-1] * 1000, late[int(len(late) * 0.99)] * 1000


async def start_sessions(tmp, provider, n, tag):
    sessions = []
    for i in range(n):
        session = await ralo_sdk.Session.create(
            {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock",
             "model": "mock-1", "session": "create", "session_dir": os.path.join(tmp, f"s-{tag}")})
        path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]
        stream = session.events()
        command = session.execute({"type": "bash", "command": "echo started; exec sleep 600"})
        sessions.append((session, path, stream, command))
    for _, _, stream, _ in sessions:
        while (await stream.__anext__())["type"] != "bash_execution_update":
            pass
    return sessions


def held_close(session):
    """close() waiting on the calling (loop's) thread, as it did before."""
    done = threading.Event()
    threading.Thread(target=lambda: (session.close(), done.set())).start()
    done.wait()


async def close_all(sessions, way):
    """Closes every session one way; answers the longest call and the most
    CPU time the loop's thread spent in one, in ms."""
    tasks = []
    longest = most_cpu = 0.0
    for session, _, _, _ in sessions:
        began, began_cpu = time.perf_counter(), time.thread_time()
        if way == "close() on the loop":
            session.close()
        elif way == "await aclose()":
            tasks.append(asyncio.ensure_future(session.aclose()))
        else:
            held_close(session)
        longest = max(longest, time.perf_counter() - began)
        most_cpu = max(most_cpu, time.thread_time() - began_cpu)
        await asyncio.sleep(0.002)
    await asyncio.gather(*tasks)
    for _, path, _, command in sessions:
        answer = await asyncio.wait_for(command, 30)
        assert answer["data"]["cancelled"] is True
        with open(path) as f:
            stored = [json.loads(line) for line in f if line.strip()]
        assert any(e.get("message", {}).get("role") == "bashExecution" for e in stored)
    return longest * 1000, most_cpu * 1000


WAYS = ("close() on the loop", "await aclose()", "a wait on the loop (the former close())")


async def main(n, rounds):
    loop = asyncio.get_running_loop()
    beat = Heartbeat(loop)
    figures = {"no close": []} | {way: [] for way in WAYS}
    with tempfile.TemporaryDirectory() as tmp:
        provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [])
        for r in range(rounds):
            for way in WAYS:
                sessions = await start_sessions(tmp, provider, n, f"{r}-{len(figures[way])}")
                # The floor: the same commands running, nothing closed, as
                # long as the closes take.
                beat.start()
                await asyncio.sleep(0.002 * n + 0.05)
                figures["no close"].append(beat.stop() + (None, None))
                beat.start()
                calls = await close_all(sessions, way)
                figures[way].append(beat.stop() + calls)
                del sessions
        provider.stop()
    print(f"{n} sessions, {rounds} rounds; heartbeat lateness in ms, median of the rounds (range)")
    print("| | worst | 99th percentile | longest close call | most CPU in one call |")
    print("|---|---|---|---|---|")

    def cell(values):
        return f"{statistics.median(values):.2f} ({min(values):.2f}–{max(values):.2f})"

    for name, runs in figures.items():
        calls = [c for _, _, c, _ in runs if c is not None]
        cpu = [c for _, _, _, c in runs if c is not None]
        print(f"| {name} | {cell([w for w, _, _, _ in runs])} | {cell([p for _, p, _, _ in runs])} | "
              f"{cell(calls) if calls else '–'} | {cell(cpu) if cpu else '–'} |")


if __name__ == "__main__":
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    asyncio.run(main(count, rounds))
