"""The README's examples run as written: each Python block in a process of
its own, in the README's order, so that one block may leave a session file
for a later process to open; each JSON block read by the engine as the
file it shows. (tests/python/test_typing.py checks the Python blocks with
mypy --strict.)"""

import json
import os
import subprocess
import sys

import ralo_sdk
import readme_examples
from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import Session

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
    env = dict(os.environ, PYTHONPATH=f"{code}:{package}")
    for number in range(len(readme_examples.blocks("python"))):
        done = subprocess.run([sys.executable, str(code / "runner.py"), str(number), str(tmp), str(work)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"README example {number}:\n{done.stdout}{done.stderr}"
    # The session the resuming examples created and went on with.
    assert len(list((tmp / "sessions").rglob("*.jsonl"))) == 1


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
    assert (model["provider"], model["id"]) == ("my-server", "my-model")


def test_the_mcp_example_gives_the_mcp_tool_its_servers(tmp_path):
    (config,) = [example for example in json_examples() if "mcpServers" in example]
    path = tmp_path / "home" / ".ralo" / "agent" / "mcp.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(config))
    script = [[{"toolCall": {"id": "c1", "name": "mcp", "arguments": {"action": "status"}}}], [{"text": "done"}]]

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
