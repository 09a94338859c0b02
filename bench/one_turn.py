"""One-turn cost of the Python module against the scripted provider.

Whole process: a fresh interpreter starts, imports the module, starts the
mock provider, creates a session, runs one prompt until it settles and
exits; wall time and peak RSS per run. The reference beside it is the same
interpreter running `import asyncio` only.

In process: Session.create plus one prompt to its end, repeated in one
interpreter; the reference is one `ping` protocol command round trip.

Usage: PYTHONPATH=build/python python3 bench/one_turn.py [runs]
Figures only; nothing here asserts a time.
"""

import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time

TURN = """
import asyncio, os, sys
import ralo_sdk

async def main(tmp):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [[{"text": "done"}]])
    session = await ralo_sdk.Session.create(
        {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    await session.prompt("hello")
    await session.wait_idle()

asyncio.run(main(sys.argv[1]))
"""

REFERENCE = "import asyncio"


def child_run(code, tmp, env):
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code, tmp], env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"child failed with {proc.returncode}")
    return wall, usage.ru_maxrss / 1024  # KiB -> MiB


def summarise(name, samples):
    walls = [w * 1000 for w, _ in samples]
    rss = [r for _, r in samples]
    print(f"{name:<28} wall median {statistics.median(walls):7.1f} ms  min {min(walls):7.1f} ms"
          f"  peak RSS max {max(rss):6.1f} MiB")


async def in_process(runs, tmp):
    import ralo_sdk

    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [[{"text": "done"}]])
    options = {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock",
               "model": "mock-1"}
    # Warm-up: the runtime, the catalog and the registry load once per process.
    warm = await ralo_sdk.Session.create(options)
    await warm.prompt("warm")
    turns, pings = [], []
    for _ in range(runs):
        start = time.perf_counter()
        session = await ralo_sdk.Session.create(options)
        await session.prompt("hello")
        turns.append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        await session.execute({"type": "ping"})
        pings.append((time.perf_counter() - start) * 1000)
    print(f"{'in-process create + turn':<28} median {statistics.median(turns):7.3f} ms  min {min(turns):7.3f} ms")
    print(f"{'in-process ping (reference)':<28} median {statistics.median(pings):7.3f} ms  min {min(pings):7.3f} ms")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"))
        os.makedirs(env["HOME"])
        child_run(TURN, tmp, env)  # warm the page cache
        turn = [child_run(TURN, tmp, env) for _ in range(runs)]
        ref = [child_run(REFERENCE, tmp, env) for _ in range(runs)]
        summarise("whole process, one turn", turn)
        summarise("python + import asyncio", ref)
        os.environ["HOME"] = env["HOME"]
        asyncio.run(in_process(runs * 10, tmp))


if __name__ == "__main__":
    main()
