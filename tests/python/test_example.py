import importlib.util
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest

import ralo_sdk
from conftest import run

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "quickstart.py")


def test_quickstart_runs_a_real_session(tmp_path):
    package = os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__)))
    env = dict(os.environ, HOME=str(tmp_path), PYTHONPATH=package)
    done = subprocess.run([sys.executable, EXAMPLE], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert 'tool read {"path": "notes.txt"}' in lines
    assert "tool result (ok): 'ship on Friday'" in lines
    assert lines[-2:] == ["answer: The notes say: ship on Friday.", "model calls served: 2"]


def load_quickstart():
    spec = importlib.util.spec_from_file_location("quickstart", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_models_file(path, base_url, api="openai-completions"):
    path.write_text(json.dumps({"providers": {"local": {
        "baseUrl": base_url, "api": api, "apiKey": "local-key", "models": [{"id": "m"}]}}}))
    return str(path)


def test_the_quickstart_reader_shows_a_failed_run_through_its_retries(tmp_path, capsys):
    quickstart = load_quickstart()
    agent_dir = pathlib.Path(os.environ["HOME"]) / ".ralo" / "agent"
    agent_dir.mkdir(parents=True)
    (agent_dir / "settings.json").write_text(json.dumps({"retry": {"maxRetries": 2, "baseDelayMs": 1}}))
    # Bound and never listening: every connection is refused, a failure
    # that is retried.
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))
        models = write_models_file(tmp_path / "models.json", f"http://127.0.0.1:{refusing.getsockname()[1]}/v1")

        async def main():
            session = await ralo_sdk.Session.create(
                {"cwd": str(tmp_path), "models_file": models, "provider": "local", "model": "m"})
            try:
                return await quickstart.prompt_and_print(session, "hello")
            finally:
                session.close()

        seen = run(main())
    kinds = [event["type"] for event in seen]
    # Each attempt ends with its own agent_end; the reader reads on to the
    # one agent_settled.
    assert kinds.count("agent_end") == 3, kinds
    assert kinds.count("agent_settled") == 1 and kinds[-1] == "agent_settled"
    answer, error = quickstart.final_reply(seen)
    assert answer == "" and error
    printed = capsys.readouterr().out.splitlines()
    assert printed.count(f"message_end: the model call failed: {error}") == 3, printed


def test_a_models_file_naming_an_unknown_api_is_refused_with_the_valid_ones(tmp_path, capfd):
    models = write_models_file(tmp_path / "models.json", "http://127.0.0.1:9/v1", api="openai")

    async def main():
        return await ralo_sdk.Session.create(
            {"cwd": str(tmp_path), "models_file": models, "provider": "local", "model": "m"})

    with pytest.raises(ralo_sdk.RaloError) as refused:
        run(main())
    warning = capfd.readouterr().err
    assert warning.startswith(f"warning: ignoring invalid {models}: parse model catalog: unknown api, expected one of "
                              "`openai-completions`, `openai-responses`, "), warning
    assert "`cursor-agent` at line 1 column" in warning
    assert str(refused.value) == "no model matches pattern 'm'"
