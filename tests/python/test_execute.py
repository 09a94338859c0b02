"""Session.execute: every protocol command through the Python entry, the
envelope as a dict, and the refusals raised before any work starts."""

import asyncio
import os

import pytest

from conftest import mock_options, next_event, run, start_mock
from ralo_sdk import Session
from test_child_processes import all_end

# Run in this order against one session; None data means "no data key".
COMMANDS = [
    ({"type": "ping", "id": "req-1"}, True, {"pong": True}),
    ({"type": "prompt", "message": "hello"}, True, {"disposition": "started"}),
    ({"type": "steer", "message": "s"}, True, {"disposition": "queued"}),
    (["follow_up", "f", []], True, {"disposition": "queued"}),
    ({"type": "clear_queue"}, True, {"messages": ["s", "f"]}),
    ({"type": "abort"}, True, None),
    ({"type": "get_last_assistant_text"}, True, {"text": "reply"}),
    ({"type": "get_messages"}, True, lambda d: [m["role"] for m in d["messages"]] == ["user", "assistant"]),
    ({"type": "get_entries"}, True, lambda d: len(d["entries"]) >= 2),
    ({"type": "get_tree"}, True, lambda d: len(d["tree"]) == 1),
    ({"type": "get_session_stats"}, True, lambda d: (d["userMessages"], d["assistantMessages"]) == (1, 1)),
    ({"type": "get_state"}, True, lambda d: d["model"]["id"] == "mock-1"),
    ({"type": "set_session_name", "name": "named"}, True, None),
    ({"type": "set_model", "provider": "mock", "modelId": "mock-1"}, True, lambda d: d["id"] == "mock-1"),
    ({"type": "get_available_models", "search": "mock"}, True, lambda d: any(m["id"] == "mock-1" for m in d["models"])),
    ({"type": "get_available_thinking_levels"}, True, {"levels": ["off"]}),
    ({"type": "set_thinking_level", "level": "off"}, True, None),
    ({"type": "set_thinking_level", "level": "high"}, False, "model mock/mock-1 does not support thinking level high"),
    ({"type": "set_steering_mode", "mode": "all"}, True, None),
    ({"type": "set_follow_up_mode", "mode": "one-at-a-time"}, True, None),
    ({"type": "set_auto_compaction", "enabled": False}, True, None),
    ({"type": "set_auto_retry", "enabled": True}, True, None),
    ({"type": "compact"}, None, None),
    ({"type": "bash", "command": "echo hi"}, True, lambda d: (d["output"], d["exitCode"]) == ("hi\n", 0)),
    ({"type": "abort_bash"}, True, None),
    ({"type": "get_tools"}, True, lambda d: [t["name"] for t in d["tools"]] == ["read", "write", "edit", "bash"]),
    ({"type": "export_html", "outputPath": "out.html"}, True, {"path": "out.html"}),
    ({"type": "get_fork_messages"}, True, lambda d: [m["text"] for m in d["messages"]] == ["hello"]),
    ({"type": "fork", "entryId": "nope"}, False, None),
    ({"type": "switch_session", "sessionPath": "/nonexistent/s.jsonl"}, False, None),
    ({"type": "new_session"}, True, {"cancelled": False}),
    ({"type": "get_messages"}, True, {"messages": []}),
]


def test_every_command_through_execute(tmp_path, isolated_home):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "reply"}]])
        session = await Session.create(mock_options(provider, isolated_home))
        answers = []
        for command, _, _ in COMMANDS:
            answers.append(await asyncio.wait_for(session.execute(command), 60))
            if answers[-1]["command"] == "prompt":
                await asyncio.wait_for(session.wait_idle(), 60)
        return answers

    answers = run(main())
    for (command, success, data), answer in zip(COMMANDS, answers):
        name = command["type"] if isinstance(command, dict) else command[0]
        assert answer["type"] == "response" and answer["command"] == name, answer
        assert "id" not in answer
        if success is None:
            continue
        assert answer["success"] is success, answer
        if not success:
            assert isinstance(answer["error"], str) and answer["error"]
            if isinstance(data, str):
                assert answer["error"] == data
        elif data is None:
            assert "data" not in answer, answer
        elif callable(data):
            assert data(answer["data"]), answer
        else:
            assert answer["data"] == data
    assert list(answers[0]) == ["type", "command", "success", "data"]
    assert (isolated_home / "out.html").is_file()


REFUSED = [
    ({"type": "nope"}, ValueError, "invalid command: unknown variant `nope`, expected one of "),
    ({"type": "pi\x00ng"}, ValueError, "invalid command: unknown variant `pi\x00ng`, expected one of "),
    ({"type": "set_session_name"}, ValueError, "invalid command: missing field `name`"),
    ({}, ValueError, "invalid command: missing field `type`"),
    ({"type": "ping", "x": float("nan")}, TypeError, "JSON cannot represent NaN or infinity"),
    ({"type": "ping", 1: 2}, TypeError, "JSON object keys must be strings"),
    # A message's images are judged at the call, as the prompt methods judge
    # theirs: one no service could read is refused before the run.
    ({"type": "prompt", "message": "x", "images": [{"data": "not base64!", "mimeType": "image/png"}]},
     ValueError, "invalid command: image 1: data is not base64"),
    ({"type": "steer", "message": "x", "images": [{"data": "AAAA", "mimeType": "image/png"}, ["image", "AA", "image/png"]]},
     ValueError, "invalid command: image 2: data is not base64"),
    ({"type": "follow_up", "message": "x", "images": [{"data": "AAAA", "mimeType": "text/html"}]},
     ValueError, 'invalid command: image 1: media type "text/html" is not an image type'),
]


@pytest.mark.parametrize("command,kind,prefix", REFUSED)
def test_refused_commands_raise_before_any_work(command, kind, prefix, tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        with pytest.raises(kind) as err:
            session.execute(command)
        return err.value

    err = run(main())
    assert str(err).startswith(prefix)
    assert not getattr(err, "__notes__", None)


def test_cancelling_a_bash_command_kills_it(tmp_path):
    marker = tmp_path / "survived"
    shell = tmp_path / "shell-pid"

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        future = session.execute(
            {"type": "bash", "command": f"echo $$ > {shell}; echo started; sleep 3; touch {marker}"})
        update = await next_event(stream)
        future.cancel()
        await asyncio.gather(future, return_exceptions=True)
        # The session answers the next command at once.
        answer = await session.execute({"type": "abort_bash"})
        # The shell would touch the marker before it ended.
        ended = await all_end([int(shell.read_text())])
        return update, answer, ended

    update, answer, ended = run(main())
    # Seen from Python, updates never carry a request id.
    assert update == {"type": "bash_execution_update", "delta": "started\n"}
    assert answer == {"type": "response", "command": "abort_bash", "success": True}
    assert ended
    assert not marker.exists()


def test_abort_ends_a_running_bash_command(tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        stream = session.events()
        running = session.execute({"type": "bash", "command": "echo go; sleep 600"})
        await next_event(stream)
        session.abort()
        return await asyncio.wait_for(running, 20)

    result = run(main())
    assert result["success"] is True and result["data"]["cancelled"] is True
