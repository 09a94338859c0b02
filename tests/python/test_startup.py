"""What importing the module costs a process: checked in a fresh interpreter,
since the test session has long since loaded everything."""

import json
import os
import subprocess
import sys

import pytest

PROBE = r"""
import asyncio, json, os, sys, tempfile, time

def state():
    with open("/proc/self/maps") as f:
        libs = sorted({os.path.basename(line.split()[-1]) for line in f if ".so" in line})
    return {"threads": len(os.listdir("/proc/self/task")), "libs": libs}

import ralo_sdk
report = {"import": state()}

async def main(tmp):
    provider = await ralo_sdk.MockProvider.start(os.path.join(tmp, "mock"), [[{"text": "done"}]])
    # The first awaitable call starts loading the HTTP stack in the
    # background, before any session exists; waited for a bounded time.
    deadline = time.monotonic() + 20
    while not any("libcurl" in lib for lib in state()["libs"]) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    report["started"] = state()
    session = await ralo_sdk.Session.create(
        {"cwd": os.path.join(tmp, "w"), "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    await session.prompt("hello")
    await session.wait_idle()
    report["turn"] = state()
    report["text"] = await session.execute({"type": "get_last_assistant_text"})
    # Case mapping loads ICU, and with it the shared C++ runtime beside the
    # module's own.
    report["found"] = await session.execute({"type": "get_available_models", "search": "MOCK/MOCK-1"})
    report["icu"] = state()

with tempfile.TemporaryDirectory() as tmp:
    os.environ["HOME"] = tmp
    asyncio.run(main(tmp))
print(json.dumps(report))
"""


def has_lib(libs, stem):
    return any(name.startswith(stem + ".so") or name.startswith(stem + "-") for name in libs)


def test_import_starts_nothing_and_http_loads_on_first_use(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    # Nothing preloaded may add libraries to the count, except a sanitizer
    # runtime: a module built with ASan cannot load without it coming first.
    sanitizers = [lib for lib in env.pop("LD_PRELOAD", "").split(":")
                  if os.path.basename(lib).startswith(("libasan.", "libubsan."))]
    if sanitizers:
        env["LD_PRELOAD"] = ":".join(sanitizers)
    # The probe runs elsewhere, so the module's path must not be relative.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    imported = report["import"]
    # No engine thread before the first awaitable call.
    assert imported["threads"] == 1
    # The HTTP stack (and the many libraries it pulls in) waits for the first
    # request and ICU for the first case mapping or charset conversion; the
    # dependencies that have usable archives, the C++ runtime among them, are
    # built in (sanitizer builds keep the C++ runtime shared).
    built_in = ("libpcre2-8", "libfmt", "libyaml-0", "libboost_url") + (() if sanitizers else ("libstdc++",))
    for stem in ("libcurl", "libnghttp2", "libgnutls", "libldap", "libicuuc", "libicudata") + built_in:
        assert not has_lib(imported["libs"], stem), stem
    # A session's first prompt goes over HTTP, so the first awaitable call
    # starts loading the library; the turn then worked through it.
    assert has_lib(report["started"]["libs"], "libcurl")
    assert has_lib(report["turn"]["libs"], "libcurl")
    assert report["text"]["success"] is True
    assert report["text"]["data"] == {"text": "done"}
    assert has_lib(report["icu"]["libs"], "libicuuc")
    assert [m["id"] for m in report["found"]["data"]["models"]] == ["mock-1"]


TYPES_PROBE = r"""
import json, sys
before = set(sys.modules)
import ralo_sdk
loaded = sorted(set(sys.modules) - before)
from ralo_sdk import Script, SessionOptions
import ralo_sdk.types
print(json.dumps({"loaded": loaded, "before": sorted(before),
                  "same": Script is ralo_sdk.types.Script and SessionOptions is ralo_sdk.types.SessionOptions,
                  "dir": all(name in dir(ralo_sdk) for name in ralo_sdk.__all__),
                  "all": all(hasattr(ralo_sdk, name) for name in ralo_sdk.__all__)}))
"""


def test_the_typing_shapes_load_only_when_used(tmp_path):
    # The shapes need the typing module, which alone costs more than the
    # extension's import: a program that never names them never loads it.
    env = dict(os.environ, HOME=str(tmp_path))
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    out = subprocess.run([sys.executable, "-c", TYPES_PROBE], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    if "typing" in report["before"]:
        pytest.skip("this interpreter loads typing before any program runs")
    assert "typing" not in report["loaded"]
    assert "ralo_sdk.types" not in report["loaded"]
    assert report["same"] and report["dir"] and report["all"]
    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        getattr(__import__("ralo_sdk"), "Nothing")
