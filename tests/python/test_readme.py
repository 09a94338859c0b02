"""The README and the docs/ pages hold: their examples run as written, each
Python block in a process of its own, in the pages' order (the README
first), so that one block may leave a session file for a later process to
open, and prints what it says it prints; each JSON block is read by the
engine as the file it shows; their tables of calls and events agree with
the module. (tests/python/test_typing.py
checks the Python blocks with mypy --strict.)"""

import ast
import inspect
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ralo_sdk
import readme_examples
import ralo_sdk.types
from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import Session, _ralo
from typed_shapes import why_not

# Runs example n of the module beside it with a fresh session on the mock
# provider as `session`.
RUNNER = """
import asyncio, pathlib, sys
import ralo_sdk
import readme_module

async def main(number, tmp, work):
    provider = await ralo_sdk.MockProvider.start(str(tmp / "runner-mock"), [[{"text": "ok"}]])
    session = await ralo_sdk.Session.create(
        {"cwd": str(work), "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"})
    await getattr(readme_module, f"example_{number}")(tmp, work, session)
    session.close()

asyncio.run(main(int(sys.argv[1]), pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])))
"""


def test_every_python_example_runs_in_a_process_of_its_own(tmp_path):
    code = tmp_path / "code"
    code.mkdir()
    (code / "readme_module.py").write_text(readme_examples.python_module())
    (code / "runner.py").write_text(RUNNER)
    tmp = tmp_path / "tmp"
    work = tmp_path / "project"
    tmp.mkdir()
    work.mkdir()
    (work / "notes.txt").write_text("ship on Friday\n")
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    # No credential but the one the README's provider example names: no
    # network is reached, since that example only builds its session.
    env = {name: value for name, value in os.environ.items()
           if not re.search(r"(_API_KEY|_TOKEN|_PAT)$", name) and not name.startswith(("AWS_", "GOOGLE_"))}
    env.update(PYTHONPATH=f"{code}:{package}", OPENAI_API_KEY="sk-readme-example")
    for number, block in enumerate(readme_examples.blocks("python")):
        if readme_examples.is_program(block):
            continue
        done = subprocess.run([sys.executable, str(code / "runner.py"), str(number), str(tmp), str(work)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"README example {number}:\n{done.stdout}{done.stderr}"
        # What a block says it prints, it prints.
        for printed in re.findall(r"# prints (\S+)", block):
            assert printed in done.stdout.split(), f"README example {number}:\n{done.stdout}"
    # The session the resuming examples created and went on with.
    assert len(list((tmp / "sessions").rglob("*.jsonl"))) == 1


def test_the_readme_opens_with_a_whole_program_that_prints_what_it_shows(tmp_path):
    readme = readme_examples.PAGES[0].read_text()
    first, shown = re.search(r"```python\n(.*?)```\n.*?```\n(.*?)```", readme, re.S).groups()
    assert readme_examples.is_program(first) and first.startswith("import ")
    program = tmp_path / "first.py"
    program.write_text(first)
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    # Run as a newcomer runs it: a file of its own, from a folder of their own.
    done = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=package),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == shown


# What a chat user sends: nothing, white space, a question.
CHAT_TEXTS = ["", " \n\t", "What do my notes say?"]
QUICKSTART = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


@pytest.mark.parametrize("text", CHAT_TEXTS, ids=["empty", "blank", "ordinary"])
def test_every_example_that_reads_events_ends_whatever_the_user_typed(tmp_path, text):
    code = tmp_path / "code"
    code.mkdir()
    (code / "readme_module.py").write_text(readme_examples.with_prompt_text(readme_examples.python_module(), text))
    (code / "runner.py").write_text(RUNNER)
    (code / "quickstart.py").write_text(readme_examples.with_prompt_text(QUICKSTART.read_text(), text))
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    env = dict(os.environ, PYTHONPATH=f"{code}:{package}")
    reading = [number for number, block in enumerate(readme_examples.blocks("python"))
               if ".events()" in block and not readme_examples.is_program(block)]
    assert reading, "no README example reads events"
    runs = [[str(code / "quickstart.py")]]
    for number, program in enumerate(readme_examples.programs()):
        (code / f"program_{number}.py").write_text(readme_examples.with_prompt_text(program, text))
        runs.append([str(code / f"program_{number}.py")])
    for number in reading:
        tmp = tmp_path / f"tmp{number}"
        work = tmp_path / f"work{number}"
        tmp.mkdir()
        work.mkdir()
        (work / "notes.txt").write_text("ship on Friday\n")
        runs.append([str(code / "runner.py"), str(number), str(tmp), str(work)])
    for arguments in runs:
        # A refused prompt must not leave the example waiting for events
        # that never come: it ends, well within the bound.
        done = subprocess.run([sys.executable, *arguments], env=env, capture_output=True, text=True, timeout=60)
        if text.strip():
            assert done.returncode == 0, f"{arguments}:\n{done.stdout}{done.stderr}"
        else:
            # Told at once: printed by an example that catches it, else
            # raised out of it.
            assert "prompt message is empty" in done.stdout + done.stderr, f"{arguments}:\n{done.stderr}"


def json_examples():
    return [json.loads(block) for block in readme_examples.blocks("json")]


def test_the_models_file_example_gives_its_model(tmp_path):
    (catalog,) = [example for example in json_examples() if "providers" in example]
    provider, entry = next(iter(catalog["providers"].items()))
    path = tmp_path / "models.json"
    path.write_text(json.dumps(catalog))

    async def main():
        session = await Session.create({"cwd": str(tmp_path / "w"), "models_file": str(path), "provider": provider,
                                        "model": entry["models"][0]["id"]})
        state = (await session.execute({"type": "get_state"}))["data"]
        session.close()
        return state

    model = run(main())["model"]
    assert (model["provider"], model["id"], model["input"]) == ("my-server", "my-model", ["text", "image"])


def test_the_mcp_example_gives_the_mcp_tool_its_servers(tmp_path):
    (config,) = [example for example in json_examples() if "mcpServers" in example]
    home = tmp_path / "home"
    path = home / ".ralo" / "agent" / "mcp.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(config))
    # The example's script, where its "cwd" says: it notes where it was
    # started, and ends (no MCP server is needed for that).
    files = config["mcpServers"]["files"]
    folder = home / files["cwd"].removeprefix("~/")
    folder.mkdir(parents=True)
    (folder / files["args"][0]).write_text("import os, pathlib\npathlib.Path('started-in').write_text(os.getcwd())\n")
    script = [[{"toolCall": {"id": "c1", "name": "mcp", "arguments": {"action": "status"}}}],
              [{"toolCall": {"id": "c2", "name": "mcp", "arguments": {"action": "list", "server": "files"}}}],
              [{"text": "done"}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        tools = (await session.execute({"type": "get_tools"}))["data"]["tools"]
        stream = session.events()
        await session.prompt("status")
        events = await events_until(stream)
        session.close()
        return tools, next(e for e in events if e["type"] == "tool_execution_end")

    tools, end = run(main())
    assert {"name": "mcp"} in tools
    # Nothing was started: status answers from the configuration alone.
    assert end["isError"] is False
    rows = json.loads(end["result"]["content"][0]["text"])
    assert [(row["name"], row["state"]) for row in rows] == [("files", "not-connected"), ("tracker", "not-connected")]
    # Then "list" started the command server in its "cwd", not in the
    # process's working directory.
    assert (folder / "started-in").read_text() == str(folder)


# The API tables: every public member of the three classes has its row, with
# the parameters the module takes and the kind the stub gives it.

OWNERS = {"Session": "Session", "session": "Session", "stream": "EventStream", "MockProvider": "MockProvider",
          "provider": "MockProvider"}


def readme_calls():
    """{(class, member): (parameter names with their "=None", kind)} from the
    README's table of calls."""
    calls = {}
    for row in readme_examples.table("call"):
        call = re.match(r"`(\w+)\.(\w+)(?:\((.*?)\))?`", row[0])
        assert call, row[0]
        owner, member, params = call.groups()
        names = None if params is None else [p.strip() for p in params.split(",") if p.strip()]
        calls[(OWNERS[owner], member)] = (names, row[1])
    return calls


def stub_kinds():
    """{(class, member): "awaitable", "plain" or "property"} as the stub
    declares them."""
    tree = ast.parse(pathlib.Path(_ralo.__file__).with_name("_ralo.pyi").read_text())
    kinds = {}
    for cls in (node for node in tree.body if isinstance(node, ast.ClassDef)):
        for fn in (node for node in cls.body if isinstance(node, ast.FunctionDef)):
            decorators = {ast.unparse(d) for d in fn.decorator_list}
            if "property" in decorators:
                kind = "property"
            else:
                kind = "awaitable" if ast.unparse(fn.returns).startswith("asyncio.Future") else "plain"
            kinds[(cls.name, fn.name)] = kind
    return kinds


def test_the_table_of_calls_lists_every_member_with_its_parameters_and_kind():
    calls = readme_calls()
    members = {(cls.__name__, name) for cls in (Session, ralo_sdk.EventStream, ralo_sdk.MockProvider)
               for name in dir(cls) if not name.startswith("_")}
    members.add(("EventStream", "__anext__"))
    assert set(calls) == members
    kinds = stub_kinds()
    for (owner, member), (params, kind) in calls.items():
        assert kind == kinds[(owner, member)], (owner, member)
        if kind == "property":
            assert params is None, member
            continue
        signature = inspect.signature(getattr(getattr(_ralo, owner), member))
        taken = [p.name + ("=None" if p.default is None else "") for p in signature.parameters.values()
                 if p.name != "self"]
        assert params == taken, (owner, member)


# The event tables: every event type the module builds has its row, and the
# events of a run on the mock provider carry exactly the fields their row
# names.

EVENT_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "ralo_sdk" / "event_json.cpp"


def built_event_types():
    """(event types, streamed-reply update kinds) as the module's event
    builder writes them."""
    source = EVENT_SOURCE.read_text()
    start = source.index("Json assistant_event_json(const")
    end = source.index("\n}\n", start)

    def types(text):
        found = set()
        for statement in text.split(";"):
            if "ev_typed(" in statement or "const char* type" in statement:
                found.update(re.findall(r'"([a-z_]+)"', statement))
        return found

    return types(source[:start] + source[end:]), types(source[start:end])


def readme_fields(header):
    return {row[0].strip("`"): set(readme_examples.code_names(row[1])) for row in readme_examples.table(header)}


def test_the_event_tables_name_every_event_the_module_builds():
    events, updates = built_event_types()
    assert set(readme_fields("event")) == events
    # A reply's first and last provider events become its message_start and
    # message_end: they never reach a program as updates.
    assert set(readme_fields("update")) == updates - {"start", "done", "error"}


def test_the_events_of_a_session_carry_the_fields_the_readme_names(tmp_path):
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"retry": {"maxRetries": 1, "baseDelayMs": 1}}))
    script = [[{"text": "Looking."}, {"toolCall": {"id": "c1", "name": "bash", "arguments": {"command": "echo hi"}}}],
              [{"text": "Done."}],
              [{"text": "A summary."}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        small = await Session.create(mock_options(provider, tmp_path / "w", event_capacity=1))
        stream = session.events()
        seen = []
        session.steer("later")
        await session.execute({"type": "clear_queue"})
        await session.prompt("go")
        await session.execute({"type": "bash", "command": "echo out"})
        await session.execute({"type": "compact"})
        await session.execute({"type": "set_model", "provider": "mock", "modelId": "mock-1"})
        provider.stop()
        session.prompt_detached("this one fails")
        seen += await events_until(stream, last="model_changed")
        seen += await events_until(stream, last="agent_settled")
        # A stream that falls behind.
        lagging = small.events()
        for _ in range(3):
            small.steer("later")
        seen.append(await next_event(lagging))
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        session.close()
        small.close()
        return seen, messages

    seen, messages = run(main())
    assert {"user", "assistant", "toolResult", "bashExecution"} <= {m["role"] for m in messages}, messages
    for message in messages:
        assert why_not(message, ralo_sdk.types.Message) is None, (why_not(message, ralo_sdk.types.Message), message)
    kinds = [event["type"] for event in seen]
    assert {"agent_start", "message_update", "tool_execution_end", "agent_end", "agent_settled", "queue_update",
            "bash_execution_update", "compaction_end", "model_changed", "retry", "event_lag"} <= set(kinds), kinds
    fields = readme_fields("event")
    updates = readme_fields("update")
    for event in seen:
        assert set(event) - {"type"} == fields[event["type"]], event
        # And the event, with every message, block and usage it carries, has
        # the shape the stub gives it.
        assert why_not(event, ralo_sdk.types.Event) is None, (why_not(event, ralo_sdk.types.Event), event)
        if event["type"] == "message_update":
            update = event["assistantMessageEvent"]
            assert set(update) - {"type"} == updates[update["type"]], update


@pytest.mark.parametrize("variable,provider,id_words", [
    ("OPENAI_API_KEY", "openai", ["gpt-4"]),
    ("GEMINI_API_KEY", "google", ["deep-research", "preview"]),
])
def test_with_one_key_set_the_default_model_is_the_one_the_readme_names(tmp_path, monkeypatch, variable, provider,
                                                                        id_words):
    for name in list(os.environ):
        if re.search(r"(_API_KEY|_TOKEN|_PAT)$", name) or name.startswith(("AWS_", "GOOGLE_")):
            monkeypatch.delenv(name)
    monkeypatch.setenv(variable, "a-key")

    async def main():
        session = await Session.create({"cwd": str(tmp_path / "w")})
        model = (await session.execute({"type": "get_state"}))["data"]["model"]
        session.close()
        return model

    model = run(main())
    assert model["provider"] == provider and all(word in model["id"] for word in id_words), model
