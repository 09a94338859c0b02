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
import shutil
import subprocess
import sys

import pytest

import ralo_sdk
import readme_examples
from conftest import events_until, mock_options, run, start_mock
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


def test_a_prompt_runs_beside_a_reader_through_ensure_future_and_create_task_says_so(tmp_path):
    """A prompt's future is not a coroutine: create_task refuses it with a
    text that names no class of the module and says what to call instead;
    ensure_future gives the future itself, and a reader sees the run whole
    beside it, as it does beside a coroutine of a TaskGroup awaiting it."""

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "one"}], [{"text": "two"}], [{"text": "three"}]])
        session = await _ralo.Session.create(mock_options(provider, tmp_path))
        refused = session.prompt("first")
        with pytest.raises(TypeError) as err:
            asyncio.create_task(refused)
        await refused  # the run it was given goes on, and ends
        seen = []
        for start in ("ensure_future", "task_group"):
            events = session.events()
            prompt = session.prompt(start)
            if start == "ensure_future":
                run = asyncio.ensure_future(prompt)
                assert run is prompt
                seen.append([e["type"] for e in await events_until(events)])
                await run
            else:
                async def ask():
                    await prompt

                async with asyncio.TaskGroup() as group:
                    group.create_task(ask())
                    seen.append([e["type"] for e in await events_until(events)])
        session.close()
        provider.stop()
        return str(err.value), seen

    message, seen = run(main())
    assert message.startswith("a coroutine was expected, got <Future pending")
    assert message.endswith(", started at the call: await it, or asyncio.ensure_future() it, not create_task()>")
    assert "WindingDown" not in message
    for kinds in seen:
        assert kinds[0] == "agent_start" and kinds[-1] == "agent_settled" and "message_end" in kinds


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


# Programs as a typed codebase writes them, each checked on its own by mypy
# --strict and (where it is installed: RALO_PYRIGHT or `pyright` on PATH)
# pyright in strict mode: None where the checker must pass it, else a text
# its complaint must hold.
PROGRAM_HEAD = """
import asyncio
from collections.abc import Mapping
from typing import Any

import ralo_sdk


async def main(session: ralo_sdk.Session) -> None:
"""
TYPED_PROGRAMS = {
    "images_as_image_blocks": ("""
    pictures: list[ralo_sdk.ImageContent] = [{"type": "image", "data": "AAAA", "mimeType": "image/png"}]
    await session.prompt("look", images=pictures)
    await session.prompt("look", images=[{"type": "image", "data": "AAAA", "mimeType": "image/png"}])
""", None, None),
    "images_of_an_earlier_user_message": ("""
    async for event in session.events():
        if event["type"] == "message_end":
            message = event["message"]
            if message["role"] == "user" and not isinstance(message["content"], str):
                again = [block for block in message["content"] if block["type"] == "image"]
                await session.prompt("again", images=again)
""", None, None),
    "images_as_plain_dicts": ("""
    plain: list[dict[str, Any]] = [{"type": "image", "data": "AAAA", "mimeType": "image/png"}]
    await session.prompt("look", images=plain)
""", None, None),
    "images_not_blocks": ("""
    await session.prompt("look", images=["picture.png"])
""", "list-item", "reportArgumentType"),
    "error_message_read_with_get": ("""
    async for event in session.events():
        if event["type"] == "message_end":
            message = event["message"]
            if message["role"] == "assistant" and message["stopReason"] == "error":
                reason: str = message.get("errorMessage", "no reason given")
                print(reason)
""", None, None),
    "error_message_read_by_key": ("""
    async for event in session.events():
        if event["type"] == "message_end":
            message = event["message"]
            if message["role"] == "assistant" and message["stopReason"] == "error":
                print(message["errorMessage"])
""", None, "is not a required key"),
    "handler_of_events": ("""
    def handle(event: ralo_sdk.Event) -> str:
        return event["type"]

    async for event in session.events():
        print(handle(event))
""", None, None),
    "handler_of_mappings": ("""
    def handle(event: Mapping[str, Any]) -> Any:
        return event["type"]

    async for event in session.events():
        print(handle(event))
""", None, None),
    "handler_of_dicts": ("""
    def handle(event: dict[str, Any]) -> Any:
        return event["type"]

    async for event in session.events():
        print(handle(event))
""", 'expected "Dict[str, Any]"', 'Argument of type "Event"'),
    "prompt_beside_a_reader": ("""
    run = asyncio.ensure_future(session.prompt("x"))
    async for event in session.events():
        if event["type"] == "agent_settled":
            break
    await run
""", None, None),
    "prompt_given_to_create_task": ("""
    asyncio.create_task(session.prompt("x"))
""", "create_task", "create_task"),
}


def pyright_program():
    return os.environ.get("RALO_PYRIGHT") or shutil.which("pyright")


def write_programs(folder):
    paths = {}
    for name, (body, _, _) in TYPED_PROGRAMS.items():
        paths[name] = folder / f"{name}.py"
        paths[name].write_text(PROGRAM_HEAD + body)
    return paths


@needs_mypy
def test_typed_programs_under_mypy(mypy_cache, tmp_path):
    paths = write_programs(tmp_path)
    done = run_mypy_tool("mypy", ["--strict", "--show-error-codes", "--no-error-summary", "--no-color-output",
                                  *map(str, paths.values())], mypy_cache)
    for name, (_, expected, _) in TYPED_PROGRAMS.items():
        said = [line for line in done.stdout.splitlines() if line.startswith(str(paths[name]) + ":")]
        if expected is None:
            assert said == [], (name, said)
        else:
            assert said and all(expected in line for line in said), (name, said)


@pytest.mark.skipif(pyright_program() is None, reason="pyright is not installed")
def test_typed_programs_under_pyright_strict(tmp_path):
    import json

    paths = write_programs(tmp_path)
    package = pathlib.Path(ralo_sdk.__file__).resolve().parent.parent
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(
        {"extraPaths": [str(package)], "typeCheckingMode": "strict", "pythonVersion": "3.11",
         "reportUnusedImport": False}))
    done = subprocess.run([pyright_program(), "--outputjson", *map(str, paths.values())], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    report = json.loads(done.stdout)
    for name, (_, _, expected) in TYPED_PROGRAMS.items():
        said = [d["message"] + " " + d.get("rule", "") for d in report["generalDiagnostics"]
                if pathlib.Path(d["file"]) == paths[name] and d["severity"] == "error"]
        if expected is None:
            assert said == [], (name, said)
        else:
            assert said and all(expected in text for text in said), (name, said)
