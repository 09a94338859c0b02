"""A command that leaves a job running in the background, through the bash
tool and as a direct shell command: the call returns when its shell ends,
even while the job holds the command's output; the answer says which
process still runs and holds that output (and says nothing when the job
sent its output elsewhere); the job goes on running — also when it writes
to that output later — until close() ends it, or the exit watchdog once
the host is killed. Each job is held by a FIFO the test opens when it
chooses."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from ralo_sdk import Session
from conftest import events_until, mock_options, run, start_mock
from test_child_processes import all_end, read_pid
from test_shutdown import prelude


def job(d):
    """A job that reports its pid, waits for the test, writes a line to its
    output and then leaves a mark that the line went out."""
    return (f"sh -c 'echo $$ > {d}/pid.tmp && mv {d}/pid.tmp {d}/pid; read x < {d}/hold; "
            f"echo LATE-LINE; echo wrote > {d}/wrote.tmp && mv {d}/wrote.tmp {d}/wrote'")


# How each command starts the job, and whether its output stays the
# command's.
SHAPES = {
    "background": (lambda d: f"{job(d)} & echo started", True),
    "nohup": (lambda d: f"nohup {job(d)} & echo started", True),
    "setsid": (lambda d: f"setsid {job(d)} & echo started", True),
    "output_to_a_file": (lambda d: f"{job(d)} > {d}/log 2>&1 & echo started", False),
    "prints_later": (lambda d: f"{job(d)} & echo started", True),
}

NOTICE = "still running and holds this command's output"


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def release(d):
    """Lets the job go on past its wait."""
    fd = os.open(d / "hold", os.O_WRONLY | os.O_NONBLOCK)
    os.write(fd, b"go\n")
    os.close(fd)


async def answer_of(session, source, command):
    """What the command answers, through the source asked for."""
    if source == "direct":
        done = await session.execute({"type": "bash", "command": command})
        return done["data"]["output"]
    stream = session.events()
    await session.prompt("run it")
    events = await events_until(stream)
    end = next(e for e in events if e["type"] == "tool_execution_end")
    assert end["isError"] is False, end
    return end["result"]["content"][0]["text"]


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("source", ["tool", "direct"])
def test_a_background_job_does_not_hold_the_call(source, shape, tmp_path):
    d = tmp_path / "job"
    d.mkdir()
    os.mkfifo(d / "hold")
    make, holds_output = SHAPES[shape]
    command = make(d)
    script = ([[{"toolCall": {"id": "c1", "name": "bash", "arguments": {"command": command}}}],
               [{"text": "done"}]] if source == "tool" else [])

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        # Bounded: without the fix the call waits for the job, for ever.
        answer = await asyncio.wait_for(answer_of(session, source, command), 30)
        pid = await asyncio.to_thread(read_pid, d / "pid")
        report = {"answer": answer, "pid": pid, "running": running(pid)}
        if shape == "prints_later":
            # Its line goes to a pipe still read: the job lives on to its end.
            release(d)
            report["wrote"] = await asyncio.to_thread(read_pid_text, d / "wrote")
            report["ended_by_itself"] = await all_end([pid])
        session.close()
        report["ended"] = await all_end([pid])
        return report

    report = run(main(), timeout=60)
    assert report["answer"].startswith("started\n"), report
    assert report["running"], report
    if holds_output:
        assert NOTICE in report["answer"], report
        assert str(report["pid"]) in report["answer"], report
    else:
        # Its output went to the file it named: nothing holds the answer.
        assert report["answer"] == "started\n", report
    if shape == "prints_later":
        assert report["wrote"] == "wrote\n", report
        assert report["ended_by_itself"], report
        assert "LATE-LINE" not in report["answer"], report
    assert report["ended"], report


def read_pid_text(path):
    """The text of a file once it is there, within a bound."""
    for _ in range(1000):
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.01)
    raise AssertionError(f"{path} never written")


# A host killed once its call has returned: the watchdog ends the job.
KILLED_HOST = """
async def main():
    provider = await start_mock(os.path.join(home, "mock"), [])
    session = await Session.create(mock_options(provider, os.path.join(home, "w")))
    done = await session.execute({{"type": "bash", "command": {command!r}}})
    print(json.dumps({{"output": done["data"]["output"]}}), flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
import signal
asyncio.run(main())
"""


@pytest.mark.parametrize("shape", ["background", "setsid"])
def test_a_killed_host_takes_the_background_job_with_it(shape, tmp_path):
    d = tmp_path / "job"
    d.mkdir()
    os.mkfifo(d / "hold")
    script = prelude() + textwrap.dedent(KILLED_HOST.format(command=SHAPES[shape][0](d)))
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert NOTICE in json.loads(done.stdout)["output"]
    pid = read_pid(d / "pid")
    assert run(all_end([pid]))
