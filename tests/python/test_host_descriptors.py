"""What the engine holds in its host stays bounded however many commands
leave jobs in the background: a plain host, PID 1 of a PID namespace and a
child subreaper (the last two inherit every orphan), each with and without
a reaper of its own. The pidfds the engine holds stay a handful while the
session runs, none are left once it is closed, and at a low limit of open
files the host can still open its own after hundreds of such commands."""

import json
import os
import subprocess
import sys

import pytest

from test_host_shapes import host_script, report_of
from test_reaping_hosts import SUBREAPER, namespace_prefix

# A reaper of the host's own: every child that ends is waited for at once,
# the engine's included.
REAPER = """
    def reap(*_):
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
    signal.signal(signal.SIGCHLD, reap)
"""

# The pidfds of this process, and whether a file can still be opened.
COUNT = """
    def pidfds():
        held = 0
        for fd in os.listdir("/proc/self/fd"):
            try:
                held += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[pidfd]"
            except OSError:  # the listing's own descriptor, closed since
                pass
        return held

    def can_open():
        try:
            os.close(os.open("/dev/null", os.O_RDONLY))
            return True
        except OSError:
            return False
"""

# Each command leaves a short job behind, orphaned as its shell ends.
JOBS = {
    "subshell_job": "echo x; (sleep 0.01 &)",
    "job_of_the_shell": "echo x; sleep 0.01 &",
    "job_in_a_session_of_its_own": "echo x; (setsid sleep 0.01 &)",
}

RUN = """
    import resource
    if {limit}:
        resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))

    async def main():
        session = await open_session()
        before = pidfds()
        most = 0
        outputs = set()
        for _ in range({count}):
            done = await session.execute({{"type": "bash", "command": {command!r}}})
            outputs.add(done["data"]["output"])
            most = max(most, pidfds())
        during = pidfds()
        session.close()
        # close() ends the session's commands; its look through the
        # processes runs on a moment after it returns, holding a pidfd of
        # each process it looks at for as long as it looks: settled once
        # many reads in a row find none.
        until(lambda: all(pidfds() == before for _ in range(100)), bound=15)
        return {{"before": before, "most": most, "during": during, "after_close": pidfds(),
                 "outputs": sorted(outputs), "can_open": can_open(), "pid": os.getpid()}}

    print(json.dumps(run(main())))
"""


def run_host(shape, reaper, body, tmp_path):
    prefix = []
    head = ""
    if shape == "pid1":
        prefix = namespace_prefix()
        if prefix is None:
            pytest.skip("no PID namespace can be made here")
    elif shape == "subreaper":
        head = SUBREAPER
    if reaper:
        head += REAPER
    script = host_script("asyncio", head + COUNT + body)
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run(prefix + [sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    report = report_of(done)
    if shape == "pid1":
        assert report["pid"] == 1
    return report


@pytest.mark.parametrize("command", sorted(JOBS))
@pytest.mark.parametrize("reaper", [False, True], ids=["no_reaper", "reaper"])
@pytest.mark.parametrize("shape", ["plain", "pid1", "subreaper"])
def test_jobs_left_behind_hold_no_descriptor(shape, reaper, command, tmp_path):
    report = run_host(shape, reaper, RUN.format(limit=0, count=60, command=JOBS[command]), tmp_path)
    assert all(output.startswith("x\n") for output in report["outputs"]), report
    # The watchdog's pidfd, and the group of a job that may still run: a
    # handful, never one a command.
    assert report["most"] <= report["before"] + 4, report
    assert report["during"] <= report["before"] + 4, report
    assert report["after_close"] == 0, report


@pytest.mark.parametrize("shape", ["plain", "pid1", "subreaper"])
def test_a_low_limit_of_open_files_still_leaves_the_host_its_own(shape, tmp_path):
    report = run_host(shape, False, RUN.format(limit=256, count=400, command=JOBS["subshell_job"]), tmp_path)
    assert all(output.startswith("x\n") for output in report["outputs"]), report
    assert report["can_open"], report
    assert report["after_close"] == 0, report
