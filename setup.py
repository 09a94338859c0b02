"""Builds the `ralo_sdk._ralo` extension through CMake.

`pip install --no-build-isolation .` configures the project for the running
interpreter, builds only the module target (and the exit watchdog's program
it depends on) and copies both into the package, beside the package's type
stub and py.typed marker. A wheel and an sdist (MANIFEST.in carries the
whole source) build the same way; an editable install (`pip install -e`)
puts both beside the package's sources.

RALO_BUILT_MODULE_DIR names a folder that already holds a built module and
its program (as `build/python/ralo_sdk` does): they are packaged as they
are, and CMake is not run (the install-path tests use it to reuse the
suite's build).

The CMake build folder belongs to the interpreter that builds: it is
`<build_temp>/cmake-<tag>`, the tag naming that interpreter's
implementation, version and ABI and a digest of its real path and headers.
A reinstall with the same interpreter reuses its configuration and rebuilds
only what changed, whichever name started it (a venv's `bin/python` and
`bin/python3`, `pip` or `python -m pip`: all run one interpreter file);
another interpreter (a venv of another Python, or of another version)
configures a folder of its own instead of building a module against the
first one's headers. An editable install, whose build_temp setuptools makes
anew each time, builds in the folder a plain install uses, so that
installing it again rebuilds only what changed too.

It builds as scripts/build does: a unity build of RALO_UNITY_BATCH (default
16) files per unit, with RALO_JOBS parallel compile jobs, else one per CPU
the process may run on (its affinity mask, which a container or `taskset`
may make smaller than the machine).
"""

import hashlib
import os
import pathlib
import subprocess
import sys
import sysconfig
from collections.abc import Mapping

# Checked before anything else: an older Python's setuptools cannot read
# pyproject.toml's requires-python, and would fail later on what it lacks.
if sys.version_info < (3, 11):
    sys.exit(f"ralo_sdk requires Python 3.11 or later; {sys.executable} is Python {sys.version.split()[0]}")

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
WATCHDOG = "ralo-watchdog"


def build_jobs(environ: Mapping[str, str]) -> str:
    """The number of parallel compile jobs, as text."""
    jobs = environ.get("RALO_JOBS", "")
    if jobs:
        return jobs
    return str(len(os.sched_getaffinity(0)))


def interpreter_file() -> str:
    """The interpreter's program file, with every link resolved.

    A venv's `bin/python` and `bin/python3` (links, or copies with
    `--copies`) and the `pip` script's interpreter all stand for one base
    interpreter, which the venv records; that one is what builds the module
    and what the configuration names."""
    base = getattr(sys, "_base_executable", "") or sys.executable
    return os.path.realpath(base if os.path.exists(base) else sys.executable)


def header_digest() -> str:
    """A digest of the interpreter's pyconfig.h, which records how its
    headers were configured: a Python rebuilt in place differs here."""
    try:
        return hashlib.sha256(pathlib.Path(sysconfig.get_config_h_filename()).read_bytes()).hexdigest()
    except OSError:
        return ""


def interpreter_facts() -> list[str]:
    """What a built module and its configuration depend on of the running
    interpreter: its file (what -DPython3_EXECUTABLE names), its build, its
    ABI and its headers. Names it was started by, and the venv it runs in,
    are not among them."""
    return [interpreter_file(), sys.version, sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag,
            sysconfig.get_config_var("EXT_SUFFIX") or "", sysconfig.get_paths()["include"], header_digest(),
            sys.base_prefix]


def interpreter_tag() -> str:
    """The name part that tells the running interpreter's build folder from
    another's: e.g. "cpython-311-x86_64-linux-gnu-1f2e3d4c5b6a"."""
    soabi = sysconfig.get_config_var("SOABI") or sys.implementation.cache_tag
    facts = "\0".join(interpreter_facts())
    return f"{soabi}-{hashlib.sha256(facts.encode()).hexdigest()[:12]}"


def cmake_build_folder(build_temp: str) -> pathlib.Path:
    """The running interpreter's CMake build folder under `build_temp`."""
    return pathlib.Path(build_temp) / f"cmake-{interpreter_tag()}"


def default_build_temp() -> str:
    """The build_temp setuptools gives a plain build of this checkout."""
    return str(ROOT / "build" / f"temp.{sysconfig.get_platform()}-{sys.implementation.cache_tag}")


def cmake_commands(build: pathlib.Path, environ: Mapping[str, str]) -> list[list[str]]:
    """The configure and build commands for the module, in order."""
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DRALO_BUILD_TESTS=OFF",
        "-DCMAKE_UNITY_BUILD=ON",
        f"-DCMAKE_UNITY_BUILD_BATCH_SIZE={environ.get('RALO_UNITY_BATCH') or 16}",
        f"-DPython3_EXECUTABLE={interpreter_file()}",
    ]
    compile_module = ["cmake", "--build", str(build), "--target", "_ralo", "-j", build_jobs(environ)]
    return [configure, compile_module]


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def built_folder(self) -> pathlib.Path:
        """Where the module and its program are once built."""
        prebuilt = os.environ.get("RALO_BUILT_MODULE_DIR")
        if prebuilt:
            return pathlib.Path(prebuilt)
        # setuptools gives an editable build a new temporary build_temp each
        # time: a build kept there would be thrown away with it.
        editable = getattr(self, "editable_mode", False)
        build = cmake_build_folder(default_build_temp() if editable else self.build_temp)
        build.mkdir(parents=True, exist_ok=True)
        for command in cmake_commands(build, os.environ):
            subprocess.run(command, check=True)
        return build / "python" / "ralo_sdk"

    def build_extension(self, ext: Extension) -> None:
        built_folder = self.built_folder()
        built = next(built_folder.glob("_ralo*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))
        # The exit watchdog's program, which the module starts from beside
        # its own file (its mode, executable, kept).
        self.copy_file(str(built_folder / WATCHDOG), str(target.parent / WATCHDOG))

    def program_places(self) -> list[tuple[str, str]]:
        """The program beside each extension: (in the build, in the sources)."""
        build_py = self.get_finalized_command("build_py")
        places = []
        for ext in self.extensions:
            in_sources, in_build = self._get_inplace_equivalent(build_py, ext)
            places.append((os.path.join(os.path.dirname(in_build), WATCHDOG),
                           os.path.join(os.path.dirname(in_sources), WATCHDOG)))
        return places

    # An editable install builds into a temporary folder and copies the
    # extension beside the sources: the program goes with it, and is named
    # among the outputs of either kind of build.
    def copy_extensions_to_source(self) -> None:
        super().copy_extensions_to_source()
        for in_build, in_sources in self.program_places():
            self.copy_file(in_build, in_sources)

    def get_outputs(self) -> list[str]:
        outputs = super().get_outputs()
        if self.inplace:
            return outputs + [in_build for in_build, _ in self.program_places()]
        return outputs + [os.path.join(os.path.dirname(self.get_ext_fullpath(ext.name)), WATCHDOG)
                          for ext in self.extensions]

    def get_output_mapping(self) -> dict[str, str]:
        mapping = super().get_output_mapping()
        if self.inplace:
            mapping.update(self.program_places())
        return mapping


if __name__ == "__main__":
    setup(
        packages=["ralo_sdk"],
        package_dir={"": "python"},
        package_data={"ralo_sdk": ["py.typed", "*.pyi"]},
        ext_modules=[CMakeExtension("ralo_sdk._ralo")],
        cmdclass={"build_ext": CMakeBuild},
    )
