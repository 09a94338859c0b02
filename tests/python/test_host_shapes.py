"""The engine as a guest of the programs that host it, on asyncio's loop and
on uvloop: the exit watchdog is a program of its own (nothing of the host's
memory, no child the host's `wait()` waits for, named as what it is), the
engine never acts on a descriptor the host closed and reused, no
descriptor of the engine's reaches the host's own children, and a command
ended by the host's exit is stored as a stopped one."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import ralo_sdk
from test_shutdown import prelude, process_gone, run_script

LOOPS = {
    "asyncio": "None",
    "uvloop": "__import__('uvloop').new_event_loop",
}

# What every host below shares: how it runs a coroutine, opens a session,
# and finds its watchdog (by its command line, wherever it is parented).
HOST = """
import signal, socket, subprocess, time

def run(coro):
    with asyncio.Runner(loop_factory={run}) as runner:
        return runner.run(coro)

providers = []  # each lives as long as the host

async def open_session(script=None, **extra):
    providers.append(await start_mock(tempfile.mkdtemp(dir=home), script or [[{{"text": "hi"}}]] * 4))
    return await Session.create(mock_options(providers[-1], os.path.join(home, "w"), **extra))

def watchdogs():
    found = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{{p}}/cmdline", "rb") as f:
                argv = f.read().split(b"\\0")[:-1]
            with open(f"/proc/{{p}}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError):  # not a process, or gone meanwhile
            continue
        if argv[:3] == [b"ralo-watchdog", b"--host", str(os.getpid()).encode()]:
            found.append({{"pid": int(p), "parent": parent, "argv": [a.decode() for a in argv]}})
    return found

def until(condition, bound=30):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True
"""


def host_script(loop, body):
    return prelude() + textwrap.dedent(HOST.format(run=LOOPS[loop])) + textwrap.dedent(body)


def report_of(done):
    return json.loads(done.stdout.strip().splitlines()[-1])


# Memory the host lets go of after its first command: a file mapped shared
# and a shared-memory block, each unmapped, closed and unlinked.
RELEASED = """
    import mmap
    from multiprocessing import shared_memory
    size = 32 << 20
    if {shape!r} == "mapped_file":
        path = os.path.join(home, "data")
        with open(path, "wb") as f:
            f.truncate(size)
        fd = os.open(path, os.O_RDWR)
        held = mmap.mmap(fd, size, mmap.MAP_SHARED)
        def release():
            held.close(); os.close(fd); os.unlink(path)
    else:
        block = shared_memory.SharedMemory(create=True, size=size)
        held = block.buf
        path = "/dev/shm/" + block.name.lstrip("/")
        def release():
            global held
            held.release(); held = None; block.close(); block.unlink()
    for at in range(0, size, 4096):
        held[at] = 1

    async def main():
        session = await open_session()
        done = await session.execute({{"type": "bash", "command": "echo ran"}})
        return session, done["data"]["output"]

    session, output = run(main())
    release()
    def mapped_by(pid):
        try:
            with open(f"/proc/{{pid}}/maps") as f:
                return any(line.rstrip().endswith(path) or path + " (deleted)" in line for line in f)
        except OSError:
            return False
    holders = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != os.getpid() and mapped_by(p)]
    print(json.dumps({{"output": output, "holders": holders, "watchdogs": watchdogs(), "host": os.getpid()}}))
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("shape", ["mapped_file", "shared_memory"])
def test_the_watchdog_holds_nothing_the_host_let_go(shape, loop, tmp_path):
    report = report_of(run_script(host_script(loop, RELEASED.format(shape=shape)), tmp_path))
    assert report["output"] == "ran\n"
    # The space comes back: nothing maps the file any more.
    assert report["holders"] == []
    # One watchdog, named as what it is, and no child of the host's.
    [watchdog] = report["watchdogs"]
    assert watchdog["argv"][:3] == ["ralo-watchdog", "--host", str(report["host"])]
    assert watchdog["parent"] != report["host"]


# Hosts that reap children themselves: one that waits for all of them
# once its sessions are closed, and one whose SIGCHLD handler reaps
# whatever ends, commands and the watchdog's start among them.
REAPERS = {
    "wait_all": """
        async def main():
            session = await open_session()
            done = [await session.execute({"type": "bash", "command": f"echo {n}"}) for n in range(2)]
            session.close()
            return done
    """,
    "sigchld": """
        def reap(*_):
            while True:
                try:
                    if os.waitpid(-1, os.WNOHANG)[0] == 0:
                        return
                except ChildProcessError:
                    return
        signal.signal(signal.SIGCHLD, reap)

        async def main():
            session = await open_session()
            done = [await session.execute({"type": "bash", "command": f"echo {n}"}) for n in range(2)]
            session.close()
            return done
    """,
}

WAIT_ALL = """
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
    print(json.dumps({"outputs": [d["data"]["output"] for d in done],
                      "codes": [d["data"]["exitCode"] for d in done], "wait": waited}))
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("reaper", sorted(REAPERS))
def test_a_host_that_reaps_its_children(reaper, loop, tmp_path):
    report = report_of(run_script(host_script(loop, textwrap.dedent(REAPERS[reaper]) + textwrap.dedent(WAIT_ALL)), tmp_path))
    assert report == {"outputs": ["0\n", "1\n"], "codes": [0, 0], "wait": "ended"}


# A host that closes descriptors it did not open and opens its own under
# their numbers (as daemon libraries do), between two commands or while
# one runs. The command lives on while the host does, later commands run,
# nothing reaches the host's own socket, and what a command started still
# ends with the host.
TAKE_OVER = """
    when = {when!r}
    fifo = os.path.join(home, "hold")
    os.mkfifo(fifo)
    started = os.path.join(home, "started")
    job = os.path.join(home, "job")

    def engine_packets():
        found = []
        for name in os.listdir("/proc/self/fd"):
            try:
                s = socket.socket(fileno=int(name))
            except OSError:
                continue
            try:
                if s.family == socket.AF_UNIX and s.type == socket.SOCK_SEQPACKET:
                    found.append(int(name))
            finally:
                s.detach()
        return found

    def take_over():
        [number] = engine_packets()
        [old] = watchdogs()
        mine, peer = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        os.dup2(mine.fileno(), number, inheritable=False)
        mine.close()
        # Held until the old watchdog has seen the end of its input.
        gone = until(lambda: not os.path.exists(f"/proc/{{old['pid']}}/fd/0"))
        return peer, gone

    async def main():
        session = await open_session()
        first = await session.execute({{"type": "bash", "command": "echo first"}})
        held = asyncio.ensure_future(session.execute(
            {{"type": "bash", "command": f"echo $$ > {{started}}; read x < {{fifo}}; echo released"}}))
        if when == "between":
            peer, seen = take_over()
        while not os.path.exists(started):
            await asyncio.sleep(0.01)
        if when == "during":
            peer, seen = take_over()
        with open(fifo, "w") as f:
            f.write("go\\n")
        released = (await held)["data"]
        after = (await session.execute({{"type": "bash", "command": "echo after"}}))["data"]
        # A bash tool call of a prompt settles too.
        tool_call = {{"id": "c1", "name": "bash", "arguments": {{"command": "echo from the tool"}}}}
        agent = await open_session([[{{"toolCall": tool_call}}], [{{"text": "done"}}]])
        await agent.prompt("run it")
        entries = (await agent.execute({{"type": "get_entries"}}))["data"]["entries"]
        tool = [e["message"] for e in entries if e.get("message", {{}}).get("role") == "toolResult"]
        asyncio.ensure_future(session.execute(
            {{"type": "bash", "command": f"sleep 60 & echo $! > {{job}}.tmp && mv {{job}}.tmp {{job}}; wait"}}))
        while not os.path.exists(job):
            await asyncio.sleep(0.01)
        peer.setblocking(False)
        try:
            got = peer.recv(64).hex()
        except BlockingIOError:
            got = ""
        return {{"seen": seen, "released": [released["output"], released["exitCode"], released["cancelled"]],
                 "after": after["output"], "tool": [b.get("text") for m in tool for b in m["content"]],
                 "host_got": got, "job": int(open(job).read())}}

    report = run(main())
    print(json.dumps(report), flush=True)
    os._exit(0)
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("when", ["between", "during"])
def test_a_host_that_reuses_the_engines_descriptor(when, loop, tmp_path):
    report = report_of(run_script(host_script(loop, TAKE_OVER.format(when=when)), tmp_path))
    try:
        assert report["seen"]
        assert report["released"] == ["released\n", 0, False]
        assert report["after"] == "after\n"
        assert report["tool"] == ["from the tool\n"]
        assert report["host_got"] == ""
    finally:
        # The host ended without its exit hook: the job ends all the same.
        deadline = time.monotonic() + 30
        while not process_gone(report["job"]) and time.monotonic() < deadline:
            time.sleep(0.02)
        gone = process_gone(report["job"])
        if not gone:
            os.kill(report["job"], signal.SIGKILL)
    assert gone


# Children the host starts itself, with the descriptors it holds: none of
# the engine's (its listener, connections, pipes, watchdog socket, pidfds)
# is among them, next to the set such a child gets before the engine is
# used. A command is running when they start.
LEAKS = """
    lister = [sys.executable, "-c", "import os; print(sorted((n, os.readlink('/proc/self/fd/' + n)) "
              "for n in os.listdir('/proc/self/fd') if int(n) > 2 and os.path.exists('/proc/self/fd/' + n)))"]

    def child_fds():
        kind = {kind!r}
        extra = {{"preexec_fn": os.getpid}} if kind == "preexec_fn" else {{}}
        return subprocess.run(lister, close_fds=False, capture_output=True, text=True, **extra).stdout

    before = child_fds()

    async def main():
        session = await open_session()
        await session.prompt("hello")
        await session.execute({{"type": "bash", "command": "true"}})
        started = os.path.join(home, "started")
        held = asyncio.ensure_future(session.execute({{"type": "bash", "command": f"touch {{started}}; sleep 60"}}))
        while not os.path.exists(started):
            await asyncio.sleep(0.01)
        during = await asyncio.get_running_loop().run_in_executor(None, child_fds)
        session.abort()
        await held
        return during

    during = run(main())
    print(json.dumps({{"before": before, "during": during}}))
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("kind", ["close_fds_false", "preexec_fn"])
def test_the_hosts_children_get_no_descriptor_of_the_engines(kind, loop, tmp_path):
    report = report_of(run_script(host_script(loop, LEAKS.format(kind=kind)), tmp_path))
    assert report["during"] == report["before"]


# A direct command the host's exit ends (no close()) is stored as one a
# close() stops: cancelled, without the signal that ended it.
AT_EXIT = """
    pending = []
    async def main():
        session = await open_session(session="create")
        path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]
        pending.append(asyncio.ensure_future(
            session.execute({"type": "bash", "command": f"echo $$ > {home}/started; exec sleep 60"})))
        while not os.path.exists(f"{home}/started"):
            await asyncio.sleep(0.01)
        print(path, flush=True)
        return session
    session = run(main())
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_a_command_the_hosts_exit_ends_is_stored_as_stopped(loop, tmp_path):
    done = run_script(host_script(loop, AT_EXIT), tmp_path)
    with open(done.stdout.splitlines()[0]) as f:
        entries = [json.loads(line) for line in f if line.strip()]
    stored = [e["message"] for e in entries if e.get("message", {}).get("role") == "bashExecution"]
    for message in stored:
        assert message["cancelled"] is True, message


# A copy of the package whose watchdog program is missing or may not be
# run: commands still run and settle, without a watchdog.
WITHOUT_WATCHDOG = """
    async def main():
        session = await open_session()
        return (await session.execute({"type": "bash", "command": "echo ran"}))["data"]
    data = run(main())
    print(json.dumps({"output": data["output"], "code": data["exitCode"], "watchdogs": watchdogs()}))
"""


@pytest.mark.parametrize("program", ["missing", "not_executable"])
def test_without_a_usable_watchdog_program_commands_still_run(program, tmp_path):
    package = os.path.dirname(os.path.abspath(ralo_sdk.__file__))
    copy = tmp_path / "copy"
    shutil.copytree(package, copy / "ralo_sdk")
    if program == "missing":
        os.unlink(copy / "ralo_sdk" / "ralo-watchdog")
    else:
        os.chmod(copy / "ralo_sdk" / "ralo-watchdog", 0o644)
    script = host_script("asyncio", WITHOUT_WATCHDOG).replace(repr(os.path.dirname(package)), repr(str(copy)))
    assert repr(str(copy)) in script
    assert report_of(run_script(script, tmp_path)) == {"output": "ran\n", "code": 0, "watchdogs": []}


# The filter the warning names to silence it, in both of its spellings.
SILENCE_CALL = ('warnings.filterwarnings("ignore", message="commands run without the exit watchdog", '
                'category=RuntimeWarning, module="ralo_sdk")')
SILENCE_OPTION = "ignore:commands run without the exit watchdog:RuntimeWarning:ralo_sdk"

# Two commands without a watchdog; what each answered, or the warning it
# raised.
WARNED = """
    import warnings
    {setup}
    async def main():
        session = await open_session()
        seen = []
        for command in ("echo one", "echo two"):
            try:
                seen.append((await session.execute({{"type": "bash", "command": command}}))["data"]["output"])
            except RuntimeWarning as raised:
                seen.append(["raised", str(raised)])
        session.close()
        return seen
    print(json.dumps({{"seen": run(main())}}))
"""

# Each filter of the host × what it sees: the warning told once (on
# stderr, or raised by the call whose outcome came with it), or nothing.
FILTERS = {
    "default": ([], "", "shown"),
    "always": (["-W", "always"], "", "shown"),
    "error": (["-W", "error"], "", "raised"),
    "error_in_code": ([], 'warnings.simplefilter("error")', "raised"),
    "named_call": ([], SILENCE_CALL, "silent"),
    "named_option": (["-W", SILENCE_OPTION], "", "silent"),
}


@pytest.mark.parametrize("host_filter", sorted(FILTERS))
def test_the_missing_watchdog_warning_says_what_to_do(host_filter, tmp_path):
    flags, setup, seen = FILTERS[host_filter]
    package = os.path.dirname(os.path.abspath(ralo_sdk.__file__))
    copy = tmp_path / "copy"
    shutil.copytree(package, copy / "ralo_sdk")
    os.unlink(copy / "ralo_sdk" / "ralo-watchdog")
    body = WARNED.format(setup=setup)
    script = host_script("asyncio", body).replace(repr(os.path.dirname(package)), repr(str(copy)))
    env = dict(os.environ, HOME=str(tmp_path))
    done = subprocess.run([sys.executable, *flags, "-c", script], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    answers = report_of(done)["seen"]
    # Never a traceback that reads like a crash.
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
    told = done.stderr.count("commands run without the exit watchdog (")
    if seen == "raised":
        # Raised once, by the first call, in place of its answer; the next
        # runs as usual.
        assert answers[0][0] == "raised" and answers[1] == "two\n", answers
        message = answers[0][1]
        assert told == 0, done.stderr
    else:
        assert answers == ["one\n", "two\n"], answers
        assert told == (1 if seen == "shown" else 0), done.stderr
        message = done.stderr
    if seen != "silent":
        assert "RuntimeWarning" in done.stderr or seen == "raised"
        assert "is missing" in message, message
        assert "reinstall the ralo_sdk package" in message, message
        assert "call close() on each session before the process exits" in message, message
        assert SILENCE_CALL in message and SILENCE_OPTION in message, message
