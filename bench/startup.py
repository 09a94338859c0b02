"""Start-up cost of the Python module.

Each round starts fresh interpreters, one after the other so they share the
machine's load of the moment:

  bare      `python3 -c pass`, the reference;
  import    `python3 -c "import ralo_sdk"`;
  asyncio   the standard modules the session child imports and an empty
            `asyncio.run`: the floor of any asyncio program, the reference
            for the next two;
  asyncio + import   the same, then `import ralo_sdk`: what the import adds
            to a program that uses the module (asyncio has already loaded
            OpenSSL, for one);
  session   import, start the mock provider, create the first Session, run
            one prompt to its end and exit (the whole one-turn process);
  two prompts  the same with a second prompt on the same session, for the
            first prompt beside a later one; once more with a pause of
            0.3 s before the first prompt, so that the HTTP library's
            background load has ended before it.

Per child: wall time, peak RSS and minor page faults (from wait4). The
session child also reports, measured inside itself, the import, the first
`Session.create` and the first prompt, each with its own page faults, and the exit (from
its last line until the parent sees it end; no fault count). Faults
are shown because on a virtual machine each costs far more than on bare
hardware, so they let the times be judged elsewhere.

Medians and minimums over all rounds; nothing here asserts a time.

Usage: PYTHONPATH=build/python python3 bench/startup.py [rounds]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

SESSION = """
import asyncio, json, os, resource, sys, time

def mark():
    return time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def since(start):
    now = mark()
    return [(now[0] - start[0]) * 1000, now[1] - start[1]]

t = mark()
import ralo_sdk
figures = {"import": since(t)}

async def main(tmp):
    t = mark()
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [[{"text": "done"}], [{"text": "again"}]])
    figures["MockProvider.start"] = since(t)
    t = mark()
    session = await ralo_sdk.Session.create(
        {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    figures["first Session.create"] = since(t)
    if len(sys.argv) > 3:
        # Time for the HTTP library's background load to end first.
        await asyncio.sleep(0.3)
    t = mark()
    await session.prompt("hello")
    await session.wait_idle()
    figures["first prompt"] = first = since(t)
    if len(sys.argv) > 2:
        # The two-prompt child: the first prompt beside a later one of the
        # same process and session.
        t = mark()
        await session.prompt("hello again")
        await session.wait_idle()
        run = "two-prompt run, library loaded first" if len(sys.argv) > 3 else "two-prompt run"
        figures.clear()
        figures[f"first prompt ({run})"] = first
        figures[f"second prompt ({run})"] = since(t)

asyncio.run(main(sys.argv[1]))
figures["end"] = time.monotonic()
print(json.dumps(figures))
"""

ASYNCIO = """
import asyncio, json, os, resource, sys, time
async def main():
    pass
asyncio.run(main())
"""

BARE = "bare python3 -c pass"
FLOOR = "python3 + asyncio.run(no-op)"
CHILDREN = {
    BARE: "pass",
    "python3 + import ralo_sdk": "import ralo_sdk",
    FLOOR: ASYNCIO,
    "asyncio + import ralo_sdk": ASYNCIO + "import ralo_sdk\n",
    "whole one-turn process": SESSION,
    "two-prompt process": SESSION,
    "two-prompt process, library loaded first": SESSION,
}
# Extra arguments of a child.
ARGS = {"two-prompt process": ["2"], "two-prompt process, library loaded first": ["2", "wait"]}
# What each child is set against in the differences.
REFERENCE = {
    "python3 + import ralo_sdk": BARE,
    FLOOR: BARE,
    "asyncio + import ralo_sdk": FLOOR,
    "whole one-turn process": FLOOR,
}


def run_child(code, tmp, env, args=()):
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-c", code, tmp, *args], env=env, stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    ended = time.monotonic()
    wall = (time.perf_counter() - start) * 1000
    proc.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"child failed: {code[:40]!r}")
    inner = json.loads(out) if out.strip() else {}
    if "end" in inner:
        # From the script's last line to the parent seeing the exit: the
        # interpreter's finalisation and the engine's exit hook.
        inner["exit"] = [(ended - inner.pop("end")) * 1000, 0]
    return {"wall": wall, "rss": usage.ru_maxrss / 1024, "faults": usage.ru_minflt}, inner


def line(name, values, unit, fmt="7.1f"):
    return (f"  {name:<30} median {statistics.median(values):{fmt}} {unit}"
            f"  min {min(values):{fmt}} {unit}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    outer = {name: [] for name in CHILDREN}
    inner = {}
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"))
        os.makedirs(env["HOME"])
        for name, code in CHILDREN.items():  # warm the page cache
            run_child(code, tmp, env, ARGS.get(name, ()))
        for _ in range(rounds):
            for name, code in CHILDREN.items():
                figures, reported = run_child(code, tmp, env, ARGS.get(name, ()))
                outer[name].append(figures)
                for step, (ms, faults) in reported.items():
                    inner.setdefault(step, []).append((ms, faults))
    print(f"{rounds} rounds, children run interleaved; medians and minimums")
    print("whole processes (wall time, peak RSS, minor page faults):")
    for name, samples in outer.items():
        print(line(name, [s["wall"] for s in samples], "ms"))
        print(line("", [s["rss"] for s in samples], "MiB"))
        print(line("", [s["faults"] for s in samples], "faults", "7.0f"))
    # Over a reference: the median of the per-round differences (children of
    # one round ran back to back) and the difference of the minimums.
    for reference in (BARE, FLOOR):
        print(f"over {reference}:")
        base = outer[reference]
        for name in (n for n, r in REFERENCE.items() if r == reference):
            for key, unit, fmt in (("wall", "ms", "7.1f"), ("faults", "faults", "7.0f")):
                paired = statistics.median(s[key] - b[key] for s, b in zip(outer[name], base))
                of_min = min(s[key] for s in outer[name]) - min(b[key] for b in base)
                print(f"  {name if key == 'wall' else '':<30} median {paired:{fmt}} {unit}  min {of_min:{fmt}} {unit}")
    print("inside the one-turn process:")
    for step, samples in inner.items():
        print(line(step, [ms for ms, _ in samples], "ms", "7.2f"))
        print(line("", [f for _, f in samples], "faults", "7.0f"))


if __name__ == "__main__":
    main()
