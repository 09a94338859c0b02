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


def test_the_watchdog_program_is_installed_beside_the_module(setup_py, tmp_path, monkeypatch):
    """What the build made lands in the package: the module and the exit
    watchdog's program beside it, still executable (the module starts it
    from its own folder)."""
    from setuptools import Distribution

    temp = tmp_path / "temp"
    built = setup_py.cmake_build_folder(str(temp)) / "python" / "ralo_sdk"
    built.mkdir(parents=True)
    (built / "_ralo.cpython-311-x86_64-linux-gnu.so").write_bytes(b"module")
    (built / "ralo-watchdog").write_bytes(b"program")
    os.chmod(built / "ralo-watchdog", 0o755)
    monkeypatch.setattr(setup_py.subprocess, "run", lambda *args, **kwargs: None)  # the build is already made
    command = setup_py.CMakeBuild(Distribution({"name": "ralo_sdk"}))
    command.initialize_options()
    command.build_temp = str(temp)
    command.build_lib = str(tmp_path / "lib")
    command.inplace = False
    command.finalize_options()
    extension = setup_py.CMakeExtension("ralo_sdk._ralo")
    command.extensions = [extension]
    command.build_extension(extension)
    target = pathlib.Path(command.get_ext_fullpath("ralo_sdk._ralo"))
    assert target.read_bytes() == b"module"
    program = target.parent / "ralo-watchdog"
    assert program.read_bytes() == b"program"
    assert os.access(program, os.X_OK)


# What tells one interpreter from another: each change gives a build folder
# of its own.
OTHER_INTERPRETERS = [
    ("executable", "/opt/venv-3.12/bin/python3"),
    ("version", "3.11.9 (main) [GCC 13.2.0]"),
    ("include", "/opt/python/include/python3.11"),
    ("soabi", "cpython-312-x86_64-linux-gnu"),
]


@pytest.mark.parametrize("fact,value", OTHER_INTERPRETERS, ids=[fact for fact, _ in OTHER_INTERPRETERS])
def test_each_interpreter_builds_in_a_folder_of_its_own(setup_py, monkeypatch, fact, value):
    """A reinstall with another Python never reuses the first one's CMake
    configuration (its headers, its executable), while the same interpreter
    always finds its own folder again."""
    import sysconfig

    ours = setup_py.cmake_build_folder("build/temp")
    assert setup_py.cmake_build_folder("build/temp") == ours
    assert ours.parent == pathlib.Path("build/temp") and ours.name.startswith("cmake-")
    paths, config_var = sysconfig.get_paths, sysconfig.get_config_var
    if fact == "executable":
        monkeypatch.setattr(setup_py.sys, "executable", value)
    elif fact == "version":
        monkeypatch.setattr(setup_py.sys, "version", value)
    elif fact == "include":
        monkeypatch.setattr(setup_py.sysconfig, "get_paths", lambda: dict(paths(), include=value))
    else:
        monkeypatch.setattr(setup_py.sysconfig, "get_config_var",
                            lambda name: value if name == "SOABI" else config_var(name))
    assert setup_py.cmake_build_folder("build/temp") != ours


def test_the_declared_build_requirements_cover_what_the_build_needs():
    """`pip install --no-build-isolation .` installs nothing: the build runs
    with what the Python already has, and pip's --check-build-dependencies
    reads the list below. So it names everything the build imports outside
    the standard library, and `wheel`, which setuptools before 70.1 needs
    for bdist_wheel (the command pip runs for metadata and for the wheel)."""
    import ast
    import re
    import sys
    import tomllib

    requires = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    declared = {re.split(r"[<>=!~ \[;]", requirement, maxsplit=1)[0].lower() for requirement in requires}
    assert "wheel" in declared

    tree = ast.parse((ROOT / "setup.py").read_text())
    imported = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            imported.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            imported.add(node.module.split(".")[0])
    outside_stdlib = {name for name in imported if name not in sys.stdlib_module_names}
    assert "setuptools" in outside_stdlib  # the walk sees setup.py's imports
    assert outside_stdlib <= declared
