"""What the engine does with the exit watchdog's program when it is not the
working one it expects, on asyncio's loop and uvloop: one that never
reports (stuck, another version's), one that forks and waits, one that
exits at once, one that is missing, may not be run, or lies on a `noexec`
mount. The first command runs and settles without it (a stuck program is
ended within the start's bound), a fork in the host does not wait for the
start, the host is told once through `warnings` what is lost and why, and
a later command starts a working program put in its place."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import ralo_sdk
from test_host_shapes import LOOPS, host_script, report_of
from test_shutdown import process_gone, run_script

# A stand-in for the program, compiled per test: it writes its pid to
# STARTED (the forked one's, when it forks), then behaves as its row says. Its descriptors are the ones the
# engine gives the real one (the socket on 0).
FAKE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static void note(const char *path) {
    FILE *f = fopen(path, "w");
    if (f) { fprintf(f, "%d\n", (int)getpid()); fclose(f); }
}

int main(void) {
#if defined(FORK)
    /* The first process leaves; the one it forked keeps the socket. */
    if (fork() > 0) _exit(0);
#endif
    note(STARTED ".tmp");
    rename(STARTED ".tmp", STARTED);
#if defined(HOLD)
    /* Held on a FIFO nobody writes to: it never reports. */
    int fd = open(HOLD, O_RDONLY);
    char c;
    (void)!read(fd, &c, 1);
#elif defined(FORK)
    for (;;) pause();
#endif
    return 0;
}
"""

# Program rows: how the copy's program is made unusable.
PROGRAMS = ["sleeps", "forks_and_sleeps", "exits_at_once", "missing", "not_executable", "noexec_mount"]
# What the warning names for each row.
REASONS = {
    "sleeps": "did not report within",
    "forks_and_sleeps": "did not report within",
    "exits_at_once": "ended before it reported",
    "missing": "is missing",
    "not_executable": "cannot be run",
    "noexec_mount": "cannot be started",
}

HOST = """
    import threading, warnings
    warnings.simplefilter("always")
    told = []
    warnings.showwarning = lambda message, category, *rest: told.append([category.__name__, str(message)])
    program = os.path.join(os.path.dirname(ralo_sdk._ralo.__file__), "ralo-watchdog")
    started = {started!r}
    forked = {{}}

    def fork_during_the_start():
        # Once the program runs (and is held), the host forks: the fork
        # must not wait for the start.
        until(lambda: os.path.exists(started), 60)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        forked["code"] = os.waitpid(pid, 0)[1]
        with open(started) as f:
            fake = int(f.read())
        try:
            with open(f"/proc/{{fake}}/stat") as f:
                forked["while_held"] = f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            forked["while_held"] = False

    async def main():
        session = await open_session()
        forking = None
        if {held!r}:
            forking = threading.Thread(target=fork_during_the_start)
            forking.start()
        first = await session.execute({{"type": "bash", "command": "echo one"}})
        if forking:
            forking.join()
        second = await session.execute({{"type": "bash", "command": "exit 3"}})
        without = watchdogs()
        # A working program put in place (as an upgrade does): the next
        # command starts it.
        {working}
        third = await session.execute({{"type": "bash", "command": "echo three"}})
        return [first["data"], second["data"], third["data"]], without

    done, without = run(main())
    print(json.dumps({{"results": [[d["output"], d["exitCode"]] for d in done], "told": told,
                      "forked": forked, "without": without, "with": watchdogs()}}))
"""

REPLACE = """shutil.copy2({real!r}, program + ".new"); os.replace(program + ".new", program)"""
REMOUNT = """subprocess.run(["mount", "-o", "remount,bind,exec", program], check=True)"""


@pytest.fixture(scope="module")
def compiler():
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the stand-in programs")
    return cc


def can_mount_noexec(folder):
    folder.mkdir()
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            f"mount -t tmpfs -o noexec none {folder}"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("program", PROGRAMS)
def test_an_unusable_watchdog_program(program, loop, tmp_path, compiler):
    package = os.path.dirname(os.path.abspath(ralo_sdk.__file__))
    real = os.path.join(package, "ralo-watchdog")
    where = tmp_path / "copy"
    shell_prefix = ""
    shutil.copytree(package, where / "ralo_sdk")
    copied = where / "ralo_sdk" / "ralo-watchdog"
    if program == "noexec_mount":
        if shutil.which("unshare") is None or not can_mount_noexec(tmp_path / "probe"):
            pytest.skip("cannot mount a file system here")
        # The program is on a noexec mount of its own (a bind mount of the
        # file), in a mount namespace of the host's own.
        shell_prefix = f"mount --bind {copied} {copied} && mount -o remount,bind,noexec {copied} && "
    started = str(tmp_path / "started")
    hold = tmp_path / "hold"
    os.mkfifo(hold)
    fake = tmp_path / "fake"
    if program in ("sleeps", "forks_and_sleeps", "exits_at_once"):
        mode = {"sleeps": [f'-DHOLD="{hold}"'], "forks_and_sleeps": ["-DFORK"], "exits_at_once": []}[program]
        subprocess.run([compiler, "-O1", "-o", str(fake), f'-DSTARTED="{started}"', *mode, "-x", "c", "-"],
                       input=FAKE, text=True, check=True)
        shutil.copy2(fake, copied)
    elif program == "missing":
        os.unlink(copied)
    elif program == "not_executable":
        os.chmod(copied, 0o644)
    held = program in ("sleeps", "forks_and_sleeps")
    working = REMOUNT if program == "noexec_mount" else REPLACE.format(real=real)
    body = HOST.format(started=started, held=held, working=working)
    script = host_script(loop, "import ralo_sdk, shutil\n" + textwrap.dedent(body))
    script = script.replace(repr(os.path.dirname(package)), repr(str(where)))
    assert repr(str(where)) in script
    if shell_prefix:
        path = tmp_path / "host.py"
        path.write_text(script)
        env = dict(os.environ, HOME=str(tmp_path))
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                               shell_prefix + f"exec {sys.executable} {path}"],
                              env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    else:
        done = run_script(script, tmp_path)
    report = report_of(done)
    # Every command ran and settled, with its own exit code.
    assert report["results"] == [["one\n", 0], ["", 3], ["three\n", 0]]
    # Told once, as a RuntimeWarning saying what is lost and why.
    [(category, message)] = [told for told in report["told"] if "watchdog" in told[1]]
    assert category == "RuntimeWarning"
    assert "commands run without the exit watchdog" in message and REASONS[program] in message, message
    assert "keeps running" in message
    assert report["without"] == []
    # A working program in its place is started by a later command.
    assert len(report["with"]) == 1
    if held:
        assert report["forked"] == {"code": 0, "while_held": True}
    if program in ("sleeps", "forks_and_sleeps"):
        # What the stuck program was, and what it forked, were ended.
        with open(started) as f:
            assert process_gone(int(f.read()))
