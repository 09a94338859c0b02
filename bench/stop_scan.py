"""How long a stop holds the caller's thread (an asyncio loop's) with
thousands of processes on the machine.

Starts N idle processes (`sleep`, unrelated to the engine), then, on an
asyncio loop, times the call itself for `close()`, for dropping a
`Session` (the last reference, garbage collected before) and for `abort()` (the
reference: it looks at no process), each on a fresh session that ran one
direct command, several rounds in turn; medians and ranges in ms.

Usage: PYTHONPATH=build/python python3 bench/stop_scan.py [processes] [rounds]
Figures only; nothing here asserts a time.
"""

import asyncio
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time

import ralo_sdk


def start_idle(count):
    """`count` sleeping processes, made by one shell; answers it."""
    script = f"i=0; while [ $i -lt {count} ]; do sleep 1000 & i=$((i+1)); done; echo ready; wait"
    shell = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE, text=True, start_new_session=True)
    assert shell.stdout.readline().strip() == "ready"
    return shell


async def one_round(tmp, n):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, f"mock{n}"), [])
    timings = {}
    for stop in ("abort", "close", "drop"):
        session = await ralo_sdk.Session.create(
            {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock",
             "model": "mock-1"})
        await session.execute({"type": "bash", "command": "true"})
        # Earlier garbage is collected first, so the drop's figure is the
        # drop itself; the name and getrefcount's argument are the only
        # references left, so `del` ends the session there.
        gc.collect()
        assert sys.getrefcount(session) == 2
        start = time.perf_counter()
        if stop == "abort":
            session.abort()
        elif stop == "close":
            session.close()
        else:
            del session
        timings[stop] = (time.perf_counter() - start) * 1000
    return timings


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    shell = start_idle(count)
    try:
        processes = sum(1 for p in os.listdir("/proc") if p.isdigit())
        with tempfile.TemporaryDirectory() as tmp:
            os.environ["HOME"] = tmp
            results = {"abort": [], "close": [], "drop": []}
            for n in range(rounds):
                for stop, ms in asyncio.run(one_round(tmp, n)).items():
                    results[stop].append(ms)
        print(f"{processes} processes on the machine, {rounds} rounds")
        for stop, values in results.items():
            print(f"{stop:6s} median {statistics.median(values):8.3f} ms  "
                  f"range {min(values):.3f}-{max(values):.3f} ms")
    finally:
        os.killpg(shell.pid, 9)
        shell.wait()


if __name__ == "__main__":
    main()
