"""The interpreter exits cleanly while the engine is still busy: runs in
flight, awaitables completing on a daemon thread's loop, sessions never
closed."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import ralo_sdk

SCENARIOS = {
    "run_in_flight_and_session_dropped": """
        async def main():
            server = StalledServer()
            provider = await start_mock(os.path.join(home, "mock"), [])
            options = mock_options(provider, os.path.join(home, "w"),
                                   models_file=server.catalog(provider.catalog_path, home))
            session = await Session.create(options)
            stream = session.events()
            session.prompt_detached("hello")
            while (await next_event(stream))["type"] != "turn_start":
                pass
            pending = session.prompt("queued", streaming_behavior="follow_up")
            del session
        asyncio.run(main())
    """,
    "completions_racing_the_exit": """
        ready = threading.Event()

        def pinger():
            async def loop():
                provider = await start_mock(os.path.join(home, "mock"), [[{"text": "ok"}]])
                session = await Session.create(mock_options(provider, os.path.join(home, "w")))
                ready.set()
                while True:
                    await asyncio.gather(*(session.execute({"type": "ping"}) for _ in range(20)),
                                         session.prompt("x", streaming_behavior="steer"))
            asyncio.run(loop())

        for _ in range(3):
            threading.Thread(target=pinger, daemon=True).start()
        ready.wait(30)
    """,
    "stream_read_pending_at_exit": """
        def reader():
            async def loop():
                provider = await start_mock(os.path.join(home, "mock"), [])
                session = await Session.create(mock_options(provider, os.path.join(home, "w")))
                await session.events().__anext__()
            asyncio.run(loop())

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        t.join(1)
    """,
}

PRELUDE = """
import asyncio, json, os, sys, threading, tempfile
sys.path[:0] = [{tests!r}, {package!r}]
from conftest import StalledServer, start_mock, mock_options, next_event
from ralo_sdk import Session
home = tempfile.mkdtemp()
os.environ["HOME"] = home
"""


def prelude():
    tests = os.path.dirname(os.path.abspath(__file__))
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    return PRELUDE.format(tests=tests, package=package)


def run_script(script, tmp_path, returncode=0):
    """Runs a script in a fresh interpreter; checks it ended as expected
    (cleanly, by default)."""
    env = dict(os.environ, HOME=str(tmp_path))
    # A hang here is the fault under test; the bound only keeps the suite
    # from hanging with it.
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == returncode, done.stderr
    return done


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_exit_with_work_in_flight(name, tmp_path):
    done = run_script(prelude() + textwrap.dedent(SCENARIOS[name]) + "\nprint('main done', flush=True)\n", tmp_path)
    assert done.stdout == "main done\n"
    assert "Fatal" not in done.stderr and "Segmentation" not in done.stderr


# A daemon the command starts: in a session of its own (out of the command's
# process group) and orphaned at once (out of its parentage). It hands its
# pid back through a FIFO before the command goes on.
DAEMON = ("mkfifo {pids}/d; (setsid sh -c 'echo $$ > {pids}/d; exec sleep 60' </dev/null >/dev/null 2>&1 &); "
          "read d < {pids}/d; echo $d > {pids}/daemon.tmp && mv {pids}/daemon.tmp {pids}/daemon; ")

# A command with a job in the background and a daemon: all must end with the
# process.
COMMAND = ("echo $$ > {pids}/shell.tmp && mv {pids}/shell.tmp {pids}/shell; " + DAEMON
           + "sleep 60 & echo $! > {pids}/job.tmp && mv {pids}/job.tmp {pids}/job; wait")

# How the session of each kind of start is made.
SESSION_SETUPS = {
    "bash_tool_call": textwrap.dedent("""
        script = [[{"toolCall": {"id": "c1", "name": "bash", "arguments": {"command": command}}}], [{"text": "done"}]]
        provider = await start_mock(os.path.join(home, "mock"), script)
        session = await Session.create(mock_options(provider, os.path.join(home, "w")))
    """),
    "direct_shell_command": textwrap.dedent("""
        provider = await start_mock(os.path.join(home, "mock"), [])
        session = await Session.create(mock_options(provider, os.path.join(home, "w")))
    """),
}

COMMAND_STARTS = {
    "bash_tool_call": SESSION_SETUPS["bash_tool_call"] + 'session.prompt_detached("run it")\n',
    "direct_shell_command": (SESSION_SETUPS["direct_shell_command"]
                             + 'pending.append(session.execute({"type": "bash", "command": command}))\n'),
    # A server that never answers and ignores the end of its input.
    "mcp_stdio_server": """
        config = os.path.join(home, ".ralo", "agent", "mcp.json")
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            # Its error output would hold the test's capture open.
            json.dump({"mcpServers": {"silent": {"command": "sh", "args": ["-c", "exec 2>/dev/null; " + command]}}}, f)
        script = [[{"toolCall": {"id": "c1", "name": "mcp", "arguments": {"action": "list", "server": "silent"}}}],
                  [{"text": "done"}]]
        provider = await start_mock(os.path.join(home, "mock"), script)
        session = await Session.create(mock_options(provider, os.path.join(home, "w")))
        session.prompt_detached("list it")
    """,
}

# Returns as soon as the command has started, leaving it running, with the
# session (dropping it would end the command).
WAIT_FOR_START = """\
    for _ in range(1000):
        if os.path.exists(os.path.join(pids, "job")):
            return session
        await asyncio.sleep(0.01)
    raise SystemExit("the command did not start")
"""


def command_script(pids, start):
    """A script whose main() starts a command as `start` does and returns
    once the command and its background job are running."""
    return (prelude()
            + f"pids = {str(pids)!r}\ncommand = {COMMAND.format(pids=pids)!r}\npending = []\n"
            + "async def main():" + textwrap.indent(textwrap.dedent(COMMAND_STARTS[start]), "    ")
            + WAIT_FOR_START)


def process_gone(pid):
    """True when the process is gone or only a zombie waiting for its reaper."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while the file was read
        return True


# How the interpreter ends once main() is done: only a normal exit runs the
# module's exit hook; a signal or os._exit leaves the engine no last word.
ENDINGS = {
    "exit": ("", 0),
    "sigterm": ("os.kill(os.getpid(), signal.SIGTERM)\n", -signal.SIGTERM),
    "os_exit": ("os._exit(0)\n", 0),
}


def assert_all_end(started):
    try:
        for _ in range(500):
            if all(process_gone(pid) for pid in started):
                break
            time.sleep(0.02)
        assert all(process_gone(pid) for pid in started)
    finally:
        for pid in started:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("name", sorted(COMMAND_STARTS))
def test_exit_ends_the_commands_the_engine_started(name, ending, tmp_path):
    pids = tmp_path / "pids"
    pids.mkdir()
    last, code = ENDINGS[ending]
    script = (command_script(pids, name) + "session = asyncio.run(main())\nprint('main done', flush=True)\n"
              + "import signal\n" + last)
    assert run_script(script, tmp_path, code).stdout == "main done\n"
    assert_all_end([int((pids / n).read_text()) for n in ("shell", "job", "daemon")])


# A command that has ended but left a job in the background: the job lives
# on while the session does (agents start servers that way), and ends with
# the process however the process ends.
DETACHED = ("echo $$ > {pids}/shell.tmp && mv {pids}/shell.tmp {pids}/shell; " + DAEMON
            + "sleep 60 >/dev/null 2>&1 & echo $! > {pids}/job.tmp && mv {pids}/job.tmp {pids}/job")

FINISHED_STARTS = {
    "bash_tool_call": SESSION_SETUPS["bash_tool_call"] + 'await session.prompt("run it")\n',
    "direct_shell_command": (SESSION_SETUPS["direct_shell_command"]
                             + 'await session.execute({"type": "bash", "command": command})\n'),
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("name", sorted(FINISHED_STARTS))
def test_exit_ends_the_jobs_of_commands_that_ended(name, ending, tmp_path):
    pids = tmp_path / "pids"
    pids.mkdir()
    last, code = ENDINGS[ending]
    script = (prelude()
              + f"pids = {str(pids)!r}\ncommand = {DETACHED.format(pids=pids)!r}\n"
              + "async def main():" + textwrap.indent(textwrap.dedent(FINISHED_STARTS[name]), "    ")
              + "    return session\n"
              + textwrap.dedent("""
                  import signal
                  session = asyncio.run(main())
                  for name in ("job", "daemon"):
                      os.kill(int(open(os.path.join(pids, name)).read()), 0)
                  print('job lives on', flush=True)
              """)
              + last)
    assert run_script(script, tmp_path, code).stdout == "job lives on\n"
    assert_all_end([int((pids / n).read_text()) for n in ("job", "daemon")])


def test_a_forked_child_leaves_the_parents_commands_alone(tmp_path):
    pids = tmp_path / "pids"
    pids.mkdir()
    script = (command_script(pids, "direct_shell_command")
              + textwrap.dedent("""
                  session = asyncio.run(main())
                  child = os.fork()
                  if child == 0:
                      sys.exit(0)  # the child's exit runs the module's exit hook too
                  os.waitpid(child, 0)
                  shell = int(open(os.path.join(pids, "shell")).read())
                  with open(f"/proc/{shell}/stat") as stat:
                      state = stat.read().rsplit(")", 1)[1].split()[0]
                  print('parent keeps its command' if state != "Z" else "killed", flush=True)
              """))
    assert run_script(script, tmp_path).stdout == "parent keeps its command\n"


def test_a_forked_child_does_not_keep_the_commands_alive_once_the_engine_is_killed(tmp_path):
    """The watchdog ends what the engine started when its input closes; a
    child forked without exec must not hold that input open."""
    pids = tmp_path / "pids"
    pids.mkdir()
    held, hold = os.pipe()  # the child (and the engine) wait on it until the test lets go
    script = (command_script(pids, "direct_shell_command")
              + textwrap.dedent(f"""
                  session = asyncio.run(main())
                  child = os.fork()
                  if child == 0:
                      os.read({held}, 1)
                      os._exit(0)
                  print(child, flush=True)
                  os.read({held}, 1)
              """))
    engine = subprocess.Popen([sys.executable, "-c", script], env=dict(os.environ, HOME=str(tmp_path)),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, pass_fds=(held,))
    os.close(held)
    try:
        child = int(engine.stdout.readline())
        engine.kill()
        engine.wait()
        assert_all_end([int((pids / n).read_text()) for n in ("shell", "job", "daemon")])
        assert not process_gone(child)
    finally:
        os.close(hold)
        engine.stdout.close()


# The watchdog is a program of its own, started through exec: it holds
# nothing of the host's memory, whatever the host had mapped when the first
# command started. It is found by its command line (it is no child of the
# host's), and maps neither the host's program nor the module.
WATCHDOG_MEMORY = """
    big = bytearray(64 << 20)

    async def main():
        provider = await start_mock(os.path.join(home, "mock"), [])
        session = await Session.create(mock_options(provider, os.path.join(home, "w")))
        await session.execute({"type": "bash", "command": "true"})  # starts the watchdog
        return session

    session = asyncio.run(main())
    import ralo_sdk._ralo
    host_files = {os.path.realpath(sys.executable), os.path.realpath(ralo_sdk._ralo.__file__)}
    watchdogs = []
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\\0")
        except OSError:  # not a process, or one that ended meanwhile
            continue
        if argv[:3] == [b"ralo-watchdog", b"--host", str(os.getpid()).encode()]:
            watchdogs.append(pid)
    assert len(watchdogs) == 1, watchdogs
    with open(f"/proc/{watchdogs[0]}/maps") as f:
        shared = [line.strip() for line in f if line.split()[-1] in host_files]
    print(shared, flush=True)
"""


def test_the_watchdog_keeps_none_of_the_hosts_memory(tmp_path):
    done = run_script(prelude() + textwrap.dedent(WATCHDOG_MEMORY), tmp_path)
    assert done.stdout == "[]\n", done.stdout


# A daemon thread follows a run that streams on (`async for` in the thread's
# own loop) as the main thread ends: the interpreter ends that thread while
# it is inside a read, in asyncio's debug mode where making a read runs
# Python code (and so lets the interpreter lock go).
STREAMING_READER_AT_EXIT = """
    followed = threading.Event()

    def follower():
        async def follow():
            script = [[{"text": "ab"} for _ in range(20000)]]
            provider = await start_mock(os.path.join(home, "mock"), script)
            session = await Session.create(mock_options(provider, os.path.join(home, "w")))
            stream = session.events()
            session.prompt_detached("stream on")
            count = 0
            async for event in stream:
                count += 1
                if count == 200:
                    followed.set()
        asyncio.run(follow())

    threading.Thread(target=follower, daemon=True).start()
    assert followed.wait(60)
"""


@pytest.mark.parametrize("debug", [["-X", "dev"], ["-X", "dev", "-X", "tracemalloc=5"]], ids=["dev", "dev+tracemalloc"])
def test_a_daemon_thread_reading_a_run_as_the_interpreter_exits(debug, tmp_path):
    script = prelude() + textwrap.dedent(STREAMING_READER_AT_EXIT) + "\nprint('main done', flush=True)\n"
    env = dict(os.environ, HOME=str(tmp_path), PYTHONASYNCIODEBUG="1")
    for _ in range(6):
        done = subprocess.run([sys.executable, *debug, "-c", script], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        assert done.stdout == "main done\n"
