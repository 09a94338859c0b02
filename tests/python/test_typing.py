"""The package's types: the stub agrees with the built module (stubtest), a
type checker reads them from the installed package (py.typed) and accepts
correct use (the quickstart and the examples of the README and docs/ as written among it)
while flagging wrong calls, and the awaitables really are the asyncio
futures the stub says they are."""

import ast
import asyncio
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ralo_sdk
import readme_examples
from conftest import mock_options, run, start_mock
from ralo_sdk import _ralo

HERE = pathlib.Path(__file__).resolve().parent
SAMPLE = HERE / "typed_use_sample.py"
ROOT = HERE.parent.parent
QUICKSTART = ROOT / "examples" / "quickstart.py"

try:
    import mypy  # noqa: F401

    HAVE_MYPY = True
except ImportError:
    HAVE_MYPY = False

needs_mypy = pytest.mark.skipif(not HAVE_MYPY, reason="mypy is not installed (scripts/setup installs Debian's mypy)")


def run_mypy_tool(module, args, cache_dir):
    """Runs `python -m <module>` with the built package on its path, as an
    installed package is found: through the interpreter's search path, not
    as source handed to the checker."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pathlib.Path(ralo_sdk.__file__).resolve().parent.parent)
    env["MYPY_CACHE_DIR"] = str(cache_dir)
    return subprocess.run([sys.executable, "-m", module, *args], env=env, capture_output=True, text=True,
                          timeout=600)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


@needs_mypy
def test_the_stub_matches_the_built_module(mypy_cache):
    # The extension module only: the package's Python modules are their own
    # stubs (and this stubtest misreads the TypedDicts of ralo_sdk.types,
    # finding their metaclass different from itself).
    done = run_mypy_tool("mypy.stubtest", ["--concise", "ralo_sdk._ralo"], mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


def expected_errors(path):
    expected = set()
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        tag = re.search(r"# error: ([a-z-]+)$", line)
        if tag:
            expected.add((number, tag.group(1)))
    return expected


@needs_mypy
def test_strict_checking_accepts_correct_use_and_flags_wrong_calls(mypy_cache):
    done = run_mypy_tool(
        "mypy",
        ["--strict", "--show-error-codes", "--no-error-summary", "--no-color-output", str(SAMPLE)],
        mypy_cache,
    )
    found = set()
    for line in done.stdout.splitlines():
        m = re.match(r".*typed_use_sample\.py:(\d+): error: .*\[([a-z-]+)\]$", line)
        if m:
            found.add((int(m.group(1)), m.group(2)))
    assert found == expected_errors(SAMPLE), done.stdout + done.stderr


@needs_mypy
def test_the_quickstart_and_the_readme_examples_pass_strict_checking(mypy_cache, tmp_path):
    examples = tmp_path / "readme_examples.py"
    examples.write_text(readme_examples.python_module())
    programs = []
    for number, program in enumerate(readme_examples.programs()):
        programs.append(tmp_path / f"readme_program_{number}.py")
        programs[-1].write_text(program)
    assert programs, "the README opens with no whole program"
    done = run_mypy_tool("mypy", ["--strict", "--show-error-codes", "--no-color-output", str(QUICKSTART), str(examples),
                                  *map(str, programs)], mypy_cache)
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_awaitable_is_an_asyncio_future(tmp_path):
    async def main():
        calls = []
        start = _ralo.MockProvider.start(str(tmp_path / "mock"), [[{"text": "hi"}]])
        calls.append(start)
        provider = await start
        create = _ralo.Session.create(mock_options(provider, tmp_path))
        calls.append(create)
        session = await create
        stream = session.events()
        for call in (session.prompt("hello"), session.wait_idle(), session.execute({"type": "ping"})):
            calls.append(call)
            await call
        read = stream.__anext__()
        calls.append(read)
        event = await read
        provider.stop()
        return calls, read, event

    calls, read, event = run(main())
    for call in calls:
        assert isinstance(call, asyncio.Future), type(call)
    assert event["type"] == "agent_start" and read.result() is event


def test_aiter_has_its_own_docstring():
    doc = _ralo.EventStream.__aiter__.__doc__
    assert doc == "Return the stream itself: it is its own async iterator."
    assert str(inspect.signature(_ralo.EventStream.__aiter__)) == "(self, /)"


# The docs and the types agree: every exported name has its row in the
# docs' tables of shapes, each event and update of the docs' event tables
# its shape with exactly the fields its row names, and each JSON example
# of a message, block, usage or event the shape it stands for.

STUB_CLASSES = {"EventStream", "MockProvider", "RaloError", "Session"}


def test_every_exported_name_is_documented():
    import ralo_sdk.types

    shapes = {name for row in readme_examples.table("shape") for name in readme_examples.code_names(row[0])}
    assert shapes == set(ralo_sdk.types.__all__)
    assert set(ralo_sdk.__all__) == shapes | STUB_CLASSES | {"__version__"}
    for name in ralo_sdk.__all__:
        assert getattr(ralo_sdk, name) is not None
    stub = ast.parse(pathlib.Path(_ralo.__file__).with_name("_ralo.pyi").read_text())
    stub_names = {node.name for node in stub.body if isinstance(node, ast.ClassDef) and not node.name.startswith("_")}
    assert stub_names == STUB_CLASSES
    text = readme_examples.text()
    for name in STUB_CLASSES | {"__version__"}:
        assert f"`{name}" in text or f"ralo_sdk.{name}" in text, name


def shape_name(kind, suffix):
    return "".join(word.capitalize() for word in kind.replace("toolcall", "tool_call").split("_")) + suffix


@pytest.mark.parametrize("union,header,suffix", [("Event", "event", "Event"),
                                                 ("AssistantMessageEvent", "update", "Update")])
def test_each_event_of_the_docs_has_its_shape_with_the_fields_of_its_row(union, header, suffix):
    import typing

    import ralo_sdk.types

    shapes = {typing.get_args(typing.get_type_hints(shape)["type"])[0]: shape
              for shape in typing.get_args(getattr(ralo_sdk.types, union))}
    fields = {row[0].strip("`"): set(readme_examples.code_names(row[1])) for row in readme_examples.table(header)}
    assert set(shapes) == set(fields)
    for kind, shape in shapes.items():
        assert shape.__name__ == shape_name(kind, suffix)
        assert shape.__required_keys__ - {"type"} == fields[kind], kind


def test_the_json_examples_of_the_types_have_their_shapes():
    import json

    import ralo_sdk.types as t
    from typed_shapes import why_not

    checked = set()
    for example in map(json.loads, readme_examples.blocks("json")):
        if "role" in example:
            shape = t.Message
        elif example.get("type") in ("text", "thinking", "image", "toolCall"):
            shape = t.ContentBlock
        elif "type" in example:
            shape = t.Event
        elif "totalTokens" in example:
            shape = t.Usage
        else:
            continue
        assert why_not(example, shape) is None, (why_not(example, shape), example)
        checked.add(shape)
    assert checked == {t.Message, t.ContentBlock, t.Event, t.Usage}
