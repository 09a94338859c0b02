"""Every install path the packaging offers carries a working module and the
exit watchdog's program beside it: `pip install .`, a wheel, an editable
install and an sdist, each into a fresh virtual environment (no index, no
network), from a copy of the sources.

By default the module this suite runs against (the build on PYTHONPATH)
is packaged as it is (RALO_BUILT_MODULE_DIR), so that each path costs
seconds rather than a build of the whole project; the sdist is checked to
carry every source file the build reads. With RALO_INSTALL_FULL_BUILD=1
each path builds the project from its own sources instead (minutes each;
a compiler cache helps), as a user's install does."""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

import pytest

import ralo_sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTS = pathlib.Path(__file__).resolve().parent
FULL_BUILD = os.environ.get("RALO_INSTALL_FULL_BUILD") == "1"
# What the build reads, which an sdist must carry.
BUILD_SOURCES = ("CMakeLists.txt", "cmake/", "ralo_", "python/", "setup.py", "pyproject.toml", "MANIFEST.in")

# Run in the environment, away from the sources: where the module and its
# program are, and a command run with its watchdog.
CHECK = """
import asyncio, json, os, sys
sys.path.insert(0, {tests!r})
import ralo_sdk
from conftest import mock_options, start_mock
package = os.path.dirname(os.path.abspath(ralo_sdk._ralo.__file__))
program = os.path.join(package, "ralo-watchdog")

def watchdogs():
    found = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{{p}}/cmdline", "rb") as f:
                if f.read().split(b"\\0")[:3] == [b"ralo-watchdog", b"--host", str(os.getpid()).encode()]:
                    found.append(int(p))
        except OSError:
            continue
    return found

async def main():
    provider = await start_mock(os.path.join({home!r}, "mock"), [[{{"text": "hi"}}]])
    session = await ralo_sdk.Session.create(mock_options(provider, os.path.join({home!r}, "w")))
    done = await session.execute({{"type": "bash", "command": "echo ran"}})
    return done["data"]["output"], watchdogs()

output, running = asyncio.run(main())
print(json.dumps({{"package": package, "program": os.access(program, os.X_OK), "output": output,
                  "watchdogs": len(running)}}))
"""


def tracked_files():
    """The files git tracks in the checkout; none without git."""
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        return None
    done = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True)
    if done.returncode != 0:
        return None
    return [name for name in done.stdout.decode().split("\0") if name]


def copy_sources(target):
    """The checkout's sources, without builds or what an install left."""
    names = tracked_files()
    if names is None:
        shutil.copytree(ROOT, target, ignore=shutil.ignore_patterns("build*", ".git", "__pycache__", "*.so",
                                                                     "*.egg-info", "dist", ".venv"))
        return
    for name in names:
        if (ROOT / name).is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, target / name)


def environ(home):
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "PIP_"))}
    env.update(HOME=str(home), PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    if not FULL_BUILD:
        env["RALO_BUILT_MODULE_DIR"] = os.path.dirname(os.path.abspath(ralo_sdk._ralo.__file__))
    return env


def sh(args, env, cwd):
    done = subprocess.run([str(a) for a in args], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=3600 if FULL_BUILD else 300)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done


# How each path installs `src` with the environment's `python`, from `work`.
def pip_install(python, src, work, env):
    sh([python, "-m", "pip", "install", "--no-build-isolation", str(src)], env, work)


def wheel(python, src, work, env):
    sh([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", work / "dist", str(src)], env, work)
    [built] = (work / "dist").glob("ralo_sdk-*.whl")
    sh([python, "-m", "pip", "install", built], env, work)


def editable(python, src, work, env):
    sh([python, "-m", "pip", "install", "--no-build-isolation", "-e", str(src)], env, work)


def sdist(python, src, work, env):
    sh([sys.executable, "setup.py", "sdist", "-d", work / "dist"], env, src)
    [archive] = (work / "dist").glob("ralo_sdk-*.tar.gz")
    names = tracked_files()
    if names is not None:
        with tarfile.open(archive) as tar:
            carried = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
        needed = {name for name in names if name.startswith(BUILD_SOURCES)}
        assert needed - carried == set()
    sh([python, "-m", "pip", "install", "--no-build-isolation", archive], env, work)


PATHS = {"pip_install": pip_install, "wheel": wheel, "editable": editable, "sdist": sdist}


@pytest.mark.parametrize("path", sorted(PATHS))
def test_each_install_path_carries_the_module_and_its_program(path, tmp_path):
    src = tmp_path / "src"
    copy_sources(src)
    work = tmp_path / "installs"
    work.mkdir()
    env = environ(tmp_path)
    venv = tmp_path / "venv"
    sh(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv], env, work)
    python = venv / "bin" / "python"
    PATHS[path](python, src, work, env)
    done = sh([python, "-c", CHECK.format(tests=str(TESTS), home=str(tmp_path))], env, work)
    report = __import__("json").loads(done.stdout.strip().splitlines()[-1])
    expected = src / "python" / "ralo_sdk" if path == "editable" else venv
    assert pathlib.Path(report["package"]).is_relative_to(expected), report
    assert report["program"] is True
    assert report["output"] == "ran\n"
    # The program beside the module was found and runs as the watchdog.
    assert report["watchdogs"] == 1
