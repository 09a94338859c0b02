"""How much of the host's memory the exit watchdog holds.

The watchdog is a copy of the engine's process, made when the first
command starts. A page both share is copied as soon as either writes it,
so whatever the copy keeps of the host's heap is paid for again as the
host goes on writing it. Allocates N MiB of Python objects, starts a
session's first command, writes every page of them, then prints the
watchdog's resident and private dirty memory beside the heap's size.

Usage: PYTHONPATH=build/python python3 bench/watchdog_memory.py [MiB]
Figures only; nothing here asserts a size.
"""

import asyncio
import os
import sys
import tempfile

import ralo_sdk


def rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields


def watchdog():
    ours = os.readlink("/proc/self/exe")
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as f:
            for pid in f.read().split():
                if os.readlink(f"/proc/{pid}/exe") == ours:
                    return int(pid)
    raise SystemExit("no watchdog found")


async def main(mib, tmp):
    heap = [bytearray(4000) for _ in range(mib * 1024 * 1024 // 4096)]
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [])
    session = await ralo_sdk.Session.create(
        {"cwd": tmp, "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    await session.execute({"type": "bash", "command": "true"})
    for block in heap:
        for at in range(0, len(block), 1024):
            block[at] = 1
    pid = watchdog()
    figures = rollup(pid)
    print(f"heap written after the copy: {mib} MiB; watchdog Rss {figures['Rss'] / 1024:.1f} MiB, "
          f"Private_Dirty {figures['Private_Dirty'] / 1024:.1f} MiB")
    session.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["HOME"] = tmp
        asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1024, tmp))
