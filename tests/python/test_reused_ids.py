"""No signal reaches a process or a group that merely took the number of
one the engine's commands made, and the groups those commands made are
ended with everything in them.

Each case runs in a PID namespace of its own (as root), where the kernel
hands out a chosen number next: a command leaves a job in its own process
group, the job ends, and an unrelated program of the user's starts as the
leader of a group with that very number. Every stop of the session and
every way its host ends must leave that program running. A second command
leaves a job in its group that cleared its environment, so no mark is on
it: close(), dropping the session and the host's end must end it.

The namespace's first process (the test's own, below) reaps what is
orphaned there and reports what it saw as JSON."""

import json
import os
import subprocess
import sys

import pytest

import ralo_sdk


def namespaces_allowed():
    try:
        done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
                               "echo 1 > /proc/sys/kernel/ns_last_pid"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


HOST = r"""
import asyncio, gc, os, signal, sys, tempfile
source, ending, d = sys.argv[1:4]
sys.path[:0] = [sys.argv[4], sys.argv[5]]
from conftest import start_mock, mock_options
from ralo_sdk import Session
os.environ["HOME"] = d

# A job that stays in its command's group until the test lets it end.
LEAVES_A_JOB = f"echo $$ > {d}/leader; (sh -c 'echo $$ > {d}/job; read x < {d}/hold' >/dev/null 2>&1 &)"
# A job that stays in its command's group without the engine's mark.
LEAVES_A_BARE_JOB = f"env -i /bin/sh -c 'echo $$ > {d}/bare; exec sleep 1000' >/dev/null 2>&1 &"


def call(i, command):
    return [{"toolCall": {"id": f"c{i}", "name": "bash", "arguments": {"command": command}}}]


async def main():
    script = [call(1, LEAVES_A_JOB), call(2, LEAVES_A_BARE_JOB), [{"text": "done"}]] if source == "tool" else []
    provider = await start_mock(os.path.join(d, "mock"), script)
    session = await Session.create(mock_options(provider, os.path.join(d, "w")))
    if source == "tool":
        await session.prompt("run them")
    else:
        for command in (LEAVES_A_JOB, LEAVES_A_BARE_JOB):
            answer = await session.execute({"type": "bash", "command": command})
            assert answer["data"]["exitCode"] == 0, answer
    # The thread that reads the test's word starts before the number is
    # freed: made later, it could take that number itself.
    word = asyncio.ensure_future(asyncio.to_thread(sys.stdin.readline))
    await asyncio.sleep(0)
    print("ran", flush=True)
    await word
    session.abort()
    await session.execute({"type": "abort_bash"})
    if ending == "close":
        session.close()
    elif ending == "drop":
        del session
        gc.collect()
    print("stopped", flush=True)
    await asyncio.to_thread(sys.stdin.readline)


asyncio.run(main())
if ending == "sigterm":
    os.kill(os.getpid(), signal.SIGTERM)
elif ending == "sigkill":
    os.kill(os.getpid(), signal.SIGKILL)
"""

INIT = r"""
import json, os, subprocess, sys, time
source, ending, d, tests, package = sys.argv[1:6]
statuses = {}


def reap():
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        statuses[pid] = status


def until(check, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        reap()
        if check():
            return True
        time.sleep(0.01)
    return False


def number(name):
    until(lambda: os.path.exists(os.path.join(d, name)) and open(os.path.join(d, name)).read().strip())
    return int(open(os.path.join(d, name)).read())


def running(pid):
    reap()
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


os.mkfifo(os.path.join(d, "hold"))
host = subprocess.Popen([sys.executable, "-c", sys.argv[6], source, ending, d, tests, package],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
report = {"ran": host.stdout.readline().strip()}
leader, job, bare = number("leader"), number("job"), number("bare")
# The job ends and is reaped here: its group is empty, its number free.
with open(os.path.join(d, "hold"), "w") as hold:
    hold.write("go\n")
report["group_emptied"] = until(lambda: job in statuses and not os.path.exists(f"/proc/{leader}"))
# An unrelated program of the user's takes the number as its group's.
user = None
for _ in range(50):
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(leader - 1))
    user = subprocess.Popen(["sleep", "1000"], start_new_session=True)
    if user.pid == leader:
        break
    user.kill()
    until(lambda: user.pid in statuses)
report["number_taken"] = user.pid == leader and os.getpgid(user.pid) == leader
if not report["number_taken"] and os.path.exists(f"/proc/{leader}"):
    report["number_held_by"] = open(f"/proc/{leader}/stat").read()
host.stdin.write("go\n")
host.stdin.flush()
report["stopped"] = host.stdout.readline().strip()
if ending in ("close", "drop"):
    # Their look through the processes runs on after they return: what it
    # ends has ended once the job without the mark has.
    report["bare_after_stops"] = not until(lambda: not running(bare))
report["user_after_stops"] = running(user.pid)
host.stdin.write("end\n")
host.stdin.flush()
host.stdin.close()
until(lambda: host.pid in statuses)
# Everything but this process and the user's program ends (the watchdog
# among them, once the host is gone).
others = lambda: [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) not in (1, user.pid)]
report["settled"] = until(lambda: not others())
report["user_after_exit"] = running(user.pid)
report["bare_after_exit"] = running(bare)
user.kill()
print(json.dumps(report), flush=True)
"""

ENDINGS = ["exit", "close", "drop", "sigterm", "sigkill"]


@pytest.mark.skipif(not namespaces_allowed(), reason="needs a PID namespace with ns_last_pid (root)")
@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("source", ["direct", "tool"])
def test_a_reused_group_number_is_never_signalled(source, ending, tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    done = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", INIT,
                           source, ending, str(tmp_path), tests, package, HOST],
                          capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["ran"] == "ran" and report["stopped"] == "stopped", done.stderr[-3000:]
    assert report["group_emptied"] and report["number_taken"], report
    # The user's program, leader of a group with the recorded number.
    assert report["user_after_stops"], report
    assert report["user_after_exit"], report
    # The job without the mark, in a group a command of the session made.
    if ending in ("close", "drop"):
        assert not report["bare_after_stops"], report
    assert not report["bare_after_exit"], report
    assert report["settled"], report
