"""`pip install .` builds the module as scripts/build does: a unity build,
RALO_JOBS compile jobs or else one per CPU the process may run on."""

import importlib.util
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def setup_py():
    spec = importlib.util.spec_from_file_location("ralo_setup", ROOT / "setup.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # not run as __main__: nothing is built
    return module


def build_options(setup_py, environ):
    configure, compile_module = setup_py.cmake_commands(pathlib.Path("/tmp/b"), environ)
    assert configure[:2] == ["cmake", "-S"] and compile_module[:2] == ["cmake", "--build"]
    defines = dict(arg[2:].split("=", 1) for arg in configure if arg.startswith("-D"))
    jobs = compile_module[compile_module.index("-j") + 1]
    return defines, jobs


@pytest.mark.parametrize("environ,batch,jobs", [
    ({"RALO_JOBS": "3"}, "16", "3"),
    ({"RALO_JOBS": "1", "RALO_UNITY_BATCH": "8"}, "8", "1"),
])
def test_build_follows_the_environment(setup_py, environ, batch, jobs):
    defines, got_jobs = build_options(setup_py, environ)
    assert defines["CMAKE_UNITY_BUILD"] == "ON"
    assert defines["CMAKE_UNITY_BUILD_BATCH_SIZE"] == batch
    assert defines["RALO_BUILD_TESTS"] == "OFF"
    assert got_jobs == jobs


def test_without_ralo_jobs_the_build_uses_the_cpus_it_may_run_on(setup_py):
    allowed = os.sched_getaffinity(0)
    one = {min(allowed)}
    os.sched_setaffinity(0, one)
    try:
        _, jobs = build_options(setup_py, {"RALO_JOBS": ""})
    finally:
        os.sched_setaffinity(0, allowed)
    # One CPU in the mask: one job, whatever the machine has.
    assert jobs == "1"
