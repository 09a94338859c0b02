"""Hosts that inherit the exit watchdog as their own child: PID 1 of a PID
namespace (as `docker run … python app.py`) and a child subreaper, on
asyncio's loop and uvloop. One that waits for all its children once its
sessions are closed is not held up by the watchdog; one that ends without
its exit hook takes what its commands started with it; exit codes stay
right."""

import json
import os
import random
import shutil
import subprocess
import sys
import time

import pytest

from test_host_shapes import LOOPS, host_script, report_of

SUBREAPER = """
    import ctypes
    if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "prctl")
"""

# Three commands (one leaves a job in the background), the session closed,
# then every child waited for until there is none.
WAIT_ALL = """
    async def main():
        session = await open_session()
        done = [await session.execute({{"type": "bash", "command": command}})
                for command in ("echo 0", "exit 3", "sleep {tag} >/dev/null 2>&1 & echo job")]
        session.close()
        return done

    done = run(main())
    # The bound only turns a wait that never ends into a report.
    def hung(*_):
        raise TimeoutError
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(20)
    try:
        while True:
            os.wait()
    except ChildProcessError:
        waited = "ended"
    except TimeoutError:
        waited = "hung"
    signal.alarm(0)
    print(json.dumps({{"outputs": [d["data"]["output"] for d in done],
                      "codes": [d["data"]["exitCode"] for d in done], "wait": waited, "pid": os.getpid()}}))
"""

# Commands running when the host ends without its exit hook: a job in the
# background and a daemon out of the command's group and parentage.
ENDS = """
    async def main():
        session = await open_session()
        codes = [(await session.execute({{"type": "bash", "command": command}}))["data"]["exitCode"]
                 for command in ("true", "exit 3")]
        ready = os.path.join(home, "ready")
        asyncio.ensure_future(session.execute({{"type": "bash", "command":
            f"(setsid sleep {tag} </dev/null >/dev/null 2>&1 &); sleep {tag} & touch {{ready}}; wait"}}))
        while not os.path.exists(ready):
            await asyncio.sleep(0.01)
        print(json.dumps({{"codes": codes, "pid": os.getpid()}}), flush=True)
        os._exit(0)

    run(main())
"""


def namespace_prefix():
    """How to run a program as PID 1 of a PID namespace of its own; None
    where this machine does not allow it."""
    if shutil.which("unshare") is None:
        return None
    # --kill-child: the host goes with unshare, should the test stop it.
    for prefix in (["unshare", "-pf", "--kill-child", "--mount-proc"],
                   ["unshare", "-Upf", "--map-root-user", "--kill-child", "--mount-proc"]):
        if subprocess.run(prefix + ["true"], capture_output=True).returncode == 0:
            return prefix
    return None


def running_with(tag):
    """The processes whose command line is `sleep TAG`."""
    found = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if f.read().split(b"\0")[:2] == [b"sleep", tag.encode()]:
                    found.append(int(p))
        except (OSError, ValueError):
            continue
    return found


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("ending", ["wait_all", "ends_without_exit_hook"])
@pytest.mark.parametrize("shape", ["pid1", "subreaper"])
def test_a_host_that_inherits_the_watchdog(shape, ending, loop, tmp_path):
    prefix = []
    body = ""
    if shape == "pid1":
        prefix = namespace_prefix()
        if prefix is None:
            pytest.skip("no PID namespace can be made here")
    else:
        body = SUBREAPER
    tag = f"{3000 + random.randrange(1000)}.{random.randrange(10 ** 6)}"
    body += (WAIT_ALL if ending == "wait_all" else ENDS).format(tag=tag)
    script = host_script(loop, body)
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run(prefix + [sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=120)
    try:
        assert done.returncode == 0, done.stderr
        report = report_of(done)
        if shape == "pid1":
            assert report["pid"] == 1
        if ending == "wait_all":
            assert report == {"outputs": ["0\n", "", "job\n"], "codes": [0, 3, 0], "wait": "ended",
                              "pid": report["pid"]}
        else:
            assert report["codes"] == [0, 3]
        # Nothing the commands started outlives the host.
        deadline = time.monotonic() + 30
        while running_with(tag) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert running_with(tag) == []
    finally:
        for pid in running_with(tag):
            os.kill(pid, 9)
