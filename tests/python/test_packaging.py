"""`pip install .` builds the module as scripts/build does: a unity build,
RALO_JOBS compile jobs or else one per CPU the process may run on."""

import importlib.util
import os
import pathlib
import subprocess
import sys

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
OTHER_INTERPRETERS = ["interpreter file", "version", "include", "headers", "soabi"]


@pytest.mark.parametrize("fact", OTHER_INTERPRETERS)
def test_each_interpreter_builds_in_a_folder_of_its_own(setup_py, monkeypatch, tmp_path, fact):
    """A reinstall with another Python never reuses the first one's CMake
    configuration (its headers, its executable), while the same interpreter
    always finds its own folder again."""
    import sysconfig

    ours = setup_py.cmake_build_folder("build/temp")
    assert setup_py.cmake_build_folder("build/temp") == ours
    assert ours.parent == pathlib.Path("build/temp") and ours.name.startswith("cmake-")
    paths, config_var = sysconfig.get_paths, sysconfig.get_config_var
    if fact == "interpreter file":
        other = tmp_path / "python3.12"
        other.write_bytes(b"another interpreter")
        monkeypatch.setattr(setup_py.sys, "_base_executable", str(other), raising=False)
    elif fact == "version":
        monkeypatch.setattr(setup_py.sys, "version", "3.11.9 (main) [GCC 13.2.0]")
    elif fact == "include":
        monkeypatch.setattr(setup_py.sysconfig, "get_paths", lambda *a, **k: dict(paths(*a, **k), include="/opt/python/include"))
    elif fact == "headers":
        rebuilt = tmp_path / "pyconfig.h"
        rebuilt.write_text("#define Py_DEBUG 1\n")
        monkeypatch.setattr(setup_py.sysconfig, "get_config_h_filename", lambda: str(rebuilt))
    else:
        monkeypatch.setattr(setup_py.sysconfig, "get_config_var",
                            lambda name: "cpython-312-x86_64-linux-gnu" if name == "SOABI" else config_var(name))
    assert setup_py.cmake_build_folder("build/temp") != ours


TAG_OF = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("ralo_setup", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(module.interpreter_tag(), module.interpreter_file())
"""


def tag_of(python, *flags):
    done = subprocess.run([str(python), *flags, "-c", TAG_OF, str(ROOT / "setup.py")], capture_output=True,
                          text=True, timeout=60, env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def make_venv(path, *flags):
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", *flags, str(path)],
                   check=True, timeout=60)
    return path / "bin"


# Every way of starting one interpreter: its own names, and in venvs of it
# (linked or copied) each of the names a venv gives it. `pip` runs the
# python its script names, `python -m pip` the one named.
SAME_INTERPRETER = [
    ("the interpreter itself", None, "/usr/bin/python3"),
    ("by its versioned name", None, "/usr/bin/python3.11"),
    ("venv bin/python", "linked", "python"),
    ("venv bin/python3", "linked", "python3"),
    ("venv bin/python3.11", "linked", "python3.11"),
    ("another venv's bin/python3", "another", "python3"),
    ("copied venv bin/python", "copied", "python"),
    ("copied venv bin/python3", "copied", "python3"),
]


def test_one_interpreter_has_one_build_folder_however_it_is_started(tmp_path):
    """`pip install .`, `python -m pip install .` and `python3 -m pip
    install .` of one venv, another venv of the same Python, and the Python
    itself all find one build folder, and configure it with one interpreter
    file; only the interpreter's own facts tell folders apart."""
    venvs = {"linked": make_venv(tmp_path / "linked"), "another": make_venv(tmp_path / "another"),
             "copied": make_venv(tmp_path / "copied", "--copies")}
    seen = {name: tuple(tag_of(venvs[venv] / python if venv else python)) for name, venv, python in SAME_INTERPRETER}
    assert len(set(seen.values())) == 1, seen
    [(tag, configured)] = set(seen.values())
    assert configured == os.path.realpath("/usr/bin/python3")
    # A flag that changes nothing the module is built against changes nothing.
    assert tuple(tag_of("/usr/bin/python3", "-I")) == (tag, configured)


def test_an_editable_install_builds_where_a_plain_install_does(setup_py, tmp_path, monkeypatch):
    """setuptools gives an editable build a new temporary build_temp each
    time; the CMake folder stays the plain install's, so that installing
    again finds its build."""
    from setuptools import Distribution

    monkeypatch.setattr(setup_py, "ROOT", tmp_path / "checkout")
    monkeypatch.setattr(setup_py.subprocess, "run", lambda *args, **kwargs: None)
    folders = []
    for editable in (False, True, True):
        command = setup_py.CMakeBuild(Distribution({"name": "ralo_sdk"}))
        command.initialize_options()
        command.editable_mode = editable
        command.build_temp = str(tmp_path / ("editable-temp-%d" % len(folders)) if editable
                                 else setup_py.default_build_temp())
        folders.append(command.built_folder())
    assert folders[0] == folders[1] == folders[2]
    assert folders[0].is_relative_to(tmp_path / "checkout" / "build")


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


@pytest.mark.parametrize("version", ["3.9.18", "3.10.13"])
def test_an_older_python_is_refused_by_its_version(version):
    """An older Python's setuptools cannot read requires-python: setup.py
    itself refuses it, by its version, before it imports setuptools."""
    older = tuple(int(part) for part in version.split("."))
    script = (f"import runpy, sys; sys.version_info = {older!r}; sys.version = {version!r} + ' (main)'; "
              f"sys.argv = ['setup.py', '--name']; runpy.run_path({str(ROOT / 'setup.py')!r}, run_name='__main__')")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip() == f"ralo_sdk requires Python 3.11 or later; {sys.executable} is Python {version}"
