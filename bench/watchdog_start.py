"""What the exit watchdog costs a host: the first command (which starts
the watchdog) and the loop's stall meanwhile, in an empty host and in one
holding N MiB of Python objects; then the minor faults and system time of
rewriting those objects, and the watchdog's resident memory.

A watchdog made as a copy of the host's process costs in proportion to
the host (its page tables are copied, and every page the host writes
afterwards is copied again); one started through exec costs the same in
any host.

Usage: PYTHONPATH=build/python python3 bench/watchdog_start.py [MiB] [rounds]
Each round runs a fresh interpreter per size (0 MiB first); figures only,
nothing here asserts a time.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

ROUND = r"""
import asyncio, json, os, resource, sys, time
import ralo_sdk

mib = int(sys.argv[1])
heap = [bytearray(4000) for _ in range(mib * 1024 * 1024 // 4096)]


# The program of its own, or (in a module before it) the child that runs
# the host's own program.
def is_watchdog(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().split(b"\0")
    if argv[:3] == [b"ralo-watchdog", b"--host", str(os.getpid()).encode()]:
        return True
    with open(f"/proc/{pid}/stat") as f:
        parent = f.read().rsplit(")", 1)[1].split()[1]
    return parent == str(os.getpid()) and os.readlink(f"/proc/{pid}/exe") == os.readlink("/proc/self/exe")


def watchdog_rss():
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and is_watchdog(pid):
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Rss:"):
                            return int(line.split()[1]) / 1024
        except OSError:  # gone meanwhile
            continue
    return None


async def main():
    home = os.environ["HOME"]
    provider = await ralo_sdk.MockProvider.start(os.path.join(home, "mock"), [])
    session = await ralo_sdk.Session.create(
        {"cwd": home, "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    stall = 0.0
    ticking = True

    async def ticker():
        nonlocal stall
        last = time.perf_counter()
        while ticking:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            stall = max(stall, now - last - 0.001)
            last = now

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    stall = 0.0
    start = time.perf_counter()
    await session.execute({"type": "bash", "command": "true"})
    first = time.perf_counter() - start
    ticking = False
    await tick
    before = resource.getrusage(resource.RUSAGE_SELF)
    for block in heap:
        for at in range(0, len(block), 1024):
            block[at] = 1
    after = resource.getrusage(resource.RUSAGE_SELF)
    print(json.dumps({"first_ms": first * 1000, "stall_ms": stall * 1000,
                      "faults": after.ru_minflt - before.ru_minflt,
                      "rewrite_sys_ms": (after.ru_stime - before.ru_stime) * 1000,
                      "watchdog_rss_mib": watchdog_rss()}))
    session.close()


asyncio.run(main())
"""


def one(mib, tmp):
    done = subprocess.run([sys.executable, "-c", ROUND, str(mib)], capture_output=True, text=True,
                          env=dict(os.environ, HOME=tmp), check=True)
    return json.loads(done.stdout)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    figures = {0: [], mib: []}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(rounds):
            for size in figures:
                figures[size].append(one(size, tmp))
    for size, runs in figures.items():
        med = {key: statistics.median(r[key] for r in runs if r[key] is not None) for key in runs[0]
               if any(r[key] is not None for r in runs)}
        print(f"{size:5d} MiB host: first command {med['first_ms']:.1f} ms, loop stall {med['stall_ms']:.1f} ms, "
              f"rewrite: {med['faults']:.0f} minor faults, {med['rewrite_sys_ms']:.0f} ms system; "
              f"watchdog resident {med.get('watchdog_rss_mib', float('nan')):.1f} MiB (medians of {rounds})")


if __name__ == "__main__":
    main()
