"""Sessions hold no descriptor between writes: thousands of them kept open
at the usual limit of 1,024 open files each write every prompt to their
files, and the host can still open files. A write that fails is told in the
session's events at once, not only when the session is left."""

import json
import os
import subprocess
import sys
import tempfile

import pytest

from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import Session

# The mock provider runs in a process of its own, outside the limit, so a
# descriptor shortage shows in the sessions and never in the mock.
MOCK = r"""
import asyncio, sys
from ralo_sdk import MockProvider

async def main():
    provider = await MockProvider.start(sys.argv[1], [[{"text": "ok"}]])
    print(provider.catalog_path, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)

asyncio.run(main())
"""

MANY = r"""
import asyncio, json, os, resource, sys
from ralo_sdk import Session

count, catalog, work, sessions = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

def open_descriptors():
    return len(os.listdir("/proc/self/fd"))

async def main():
    options = {"cwd": work, "models_file": catalog, "provider": "mock", "model": "mock-1",
               "session": "create", "session_dir": sessions}
    before = open_descriptors()
    kept, failures = [], []
    for i in range(count):
        session = await Session.create(options)
        stream = session.events()
        await session.prompt(f"prompt {i}")
        while True:
            event = await stream.__anext__()
            if event["type"] == "session_write_error":
                failures.append(event["error"])
            if event["type"] == "agent_settled":
                break
        state = await session.execute({"type": "get_state"})
        kept.append((session, state["data"]["sessionFile"], f"prompt {i}"))
    held = open_descriptors() - before
    # Every prompt is in its file while all the sessions are still open.
    missing = []
    for _, path, prompt in kept:
        try:
            with open(path) as f:
                lines = [json.loads(line) for line in f]
        except OSError as e:
            missing.append(f"{path}: {e}")
            continue
        said = [e["message"]["content"] for e in lines[1:]
                if e["type"] == "message" and e["message"]["role"] == "user"]
        if said != [prompt]:
            missing.append(f"{path}: {said}")
    # The host opens files of its own beside them.
    host = []
    try:
        for _ in range(64):
            host.append(os.open("/dev/null", os.O_RDONLY))
        host_opened = True
    except OSError:
        host_opened = False
    for fd in host:
        os.close(fd)
    closing = []
    for session, _, _ in kept:
        try:
            session.close()
        except Exception as e:
            closing.append(str(e))
    print(json.dumps({"held": held, "missing": missing[:5], "missing_count": len(missing),
                      "failures": failures[:5], "failure_count": len(failures), "host_opened": host_opened,
                      "closing": closing[:5]}))

asyncio.run(main())
"""


@pytest.fixture
def fast_folder(tmp_path):
    """A folder on memory when the machine has one: ten thousand sessions
    sync two appends each, which a disk makes slow without changing what
    is tested."""
    if os.path.isdir("/dev/shm"):
        with tempfile.TemporaryDirectory(dir="/dev/shm") as folder:
            yield folder
    else:
        yield str(tmp_path / "fast")


@pytest.mark.parametrize("count", [1100, 10000])
def test_sessions_past_the_descriptor_limit_write_every_prompt_and_leave_the_host_descriptors(count, fast_folder,
                                                                                             tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    env = dict(os.environ)
    mock = subprocess.Popen([sys.executable, "-c", MOCK, str(tmp_path / "mock")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        catalog = mock.stdout.readline().strip()
        done = subprocess.run([sys.executable, "-c", MANY, str(count), catalog, str(work),
                               os.path.join(fast_folder, "sessions")],
                              capture_output=True, text=True, timeout=600, env=env)
    finally:
        mock.stdin.close()
        mock.wait(timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout)
    assert report["failure_count"] == 0, report["failures"]
    assert report["missing_count"] == 0, report["missing"]
    assert report["host_opened"]
    assert not report["closing"]
    # Nothing of each session's stays open: a few for the engine as a whole.
    assert report["held"] < 16, report


# ---------------------------------------------------------------- failed writes


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB file system of its own (root only), unmounted at the end."""
    folder = tmp_path / "disk"
    folder.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "none", str(folder)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("mounting a small file system needs root: " + made.stderr.decode().strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], check=False)


def fill(folder):
    """Takes every free block of the file system."""
    with open(folder / "filler", "wb", buffering=0) as f:
        for size in (65536, 4096, 1):
            try:
                while f.write(b"x" * size):
                    pass
            except OSError:
                pass


def read_only(folder):
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)


# Each is one write of the session; the event must be there when it returns.
async def prompt(session):
    # Larger than a page, so a full disk has no room left for it in the
    # file's last block.
    await session.prompt("the prompt " + "w" * 8192)


async def shell_command(session):
    await session.execute({"type": "bash", "command": "head -c 8192 /dev/zero | tr '\\0' x"})


async def session_name(session):
    await session.execute({"type": "set_session_name", "name": "n" * 8192})


@pytest.mark.parametrize("failure", [fill, read_only])
@pytest.mark.parametrize("write", [prompt, shell_command, session_name])
def test_a_write_that_fails_is_told_in_the_events_at_once(failure, write, small_disk, tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "the reply"}]])
        session = await Session.create(
            mock_options(provider, tmp_path / "w", session="create", session_dir=str(small_disk / "sessions")))
        stream = session.events()
        await session.prompt("a first prompt")
        first = [e for e in await events_until(stream) if e["type"] == "session_write_error"]
        failure(small_disk)
        await write(session)
        # Already sent when the write returned: read without waiting for
        # anything else to happen.
        told = []
        while True:
            event = await next_event(stream, timeout=5)
            if event["type"] == "session_write_error":
                told.append(event)
                break
        try:
            session.close()
        except Exception:
            pass
        return first, told

    first, told = run(main())
    assert not first
    assert told and told[0]["error"], told
