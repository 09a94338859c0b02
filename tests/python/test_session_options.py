"""Session.create: the options dict read on the calling thread, with the
exact refusals, and what the accepted options do."""

import asyncio
import json
import os
import pathlib

import pytest

from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import MockProvider, RaloError, Session

KNOWN_TOOLS = ("'read', 'write', 'edit', 'bash', 'grep', 'find', 'ls', 'mcp', 'spawn_agent', 'send_message', "
               "'followup_task', 'wait_agent', 'list_agents', 'interrupt_agent', or 'run_workflow'")

REFUSED = [
    ({"cwd": 5}, TypeError, "'int' object is not an instance of 'str' or 'os.PathLike'"),
    ({"models_file": b"/x"}, TypeError, "'bytes' object is not an instance of 'str' or 'os.PathLike'"),
    ({"session_dir": ["/x"]}, TypeError, "'list' object is not an instance of 'str' or 'os.PathLike'"),
    ({"model": b"x"}, TypeError, "'bytes' object is not an instance of 'str'"),
    ({"session_name": 1.5}, TypeError, "'float' object is not an instance of 'str'"),
    ({"tools": "read"}, TypeError, "a string cannot be taken as a list of names: give a list of strings"),
    ({"tools": {"read"}}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ({"exclude_tools": {"read": 1}}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ({"tools": ["read", 1]}, TypeError, "'int' object is not an instance of 'str'"),
    # A misspelt tool is refused where it is given, not dropped from the
    # session, naming the nearest tool when one is close (case aside).
    ({"tools": ["reed"]}, ValueError, f'tools must name the tools {KNOWN_TOOLS}, got "reed": did you mean \'read\'?'),
    ({"tools": ["read", "Bash"]}, ValueError,
     f'tools must name the tools {KNOWN_TOOLS}, got "Bash": did you mean \'bash\'?'),
    ({"tools": ["grpe"]}, ValueError, f'tools must name the tools {KNOWN_TOOLS}, got "grpe": did you mean \'grep\'?'),
    ({"tools": ["spawn-agent"]}, ValueError,
     f'tools must name the tools {KNOWN_TOOLS}, got "spawn-agent": did you mean \'spawn_agent\'?'),
    ({"exclude_tools": ["Write"]}, ValueError,
     f'exclude_tools must name the tools {KNOWN_TOOLS}, got "Write": did you mean \'write\'?'),
    ({"exclude_tools": ["bash", ""]}, ValueError, f'exclude_tools must name the tools {KNOWN_TOOLS}, got ""'),
    ({"tools": ["read"], "exclude_tools": ("grep", "rm")}, ValueError,
     f'exclude_tools must name the tools {KNOWN_TOOLS}, got "rm"'),
    ({"tools": ["\u00e9dit\u00e9"]}, ValueError,
     f'tools must name the tools {KNOWN_TOOLS}, got "\u00e9dit\u00e9": did you mean \'edit\'?'),
    ({"no_tools": 1}, TypeError, "'int' object is not an instance of 'bool'"),
    ({"trust_project_files": "yes"}, TypeError, "'str' object is not an instance of 'bool'"),
    ({"event_capacity": "5"}, TypeError, "'str' object cannot be interpreted as an integer"),
    ({"event_capacity": -1}, ValueError, "event_capacity must not be negative, got -1"),
    ({"event_capacity": -2**70}, ValueError, "event_capacity must not be negative, got -1180591620717411303424"),
    ({"event_capacity": 2**64}, ValueError, "event_capacity 18446744073709551616 exceeds the limit of 1048576"),
    ({"event_capacity": 2**40}, ValueError, "event_capacity 1099511627776 exceeds the limit of 1048576"),
    ({"thinking_level": "HIGH"}, ValueError, 'unknown thinking level "HIGH"'),
    ({"thinking_level": 'a"b\\\n\x01'}, ValueError, 'unknown thinking level "a\\"b\\\\\\n\\u{1}"'),
    (
        {"session": "Create"},
        ValueError,
        "session must be 'in-memory', 'create', 'continue', 'open:<path>', or 'fork:<path>', got \"Create\"",
    ),
    # Keys are read in a fixed order: "cwd" before "thinking_level".
    ({"thinking_level": "HIGH", "cwd": 5}, TypeError, "'int' object is not an instance of 'str' or 'os.PathLike'"),
]


@pytest.mark.parametrize("options,kind,message", REFUSED)
def test_refused_options_raise_from_the_call(options, kind, message):
    with pytest.raises(kind) as err:
        Session.create(options)
    if message is not None:
        assert str(err.value) == message
    assert not getattr(err.value, "__notes__", None)


@pytest.mark.parametrize("value,text", [(None, "'None' is not an instance of 'dict'"), ([], "'list' object is not an instance of 'dict'")])
def test_options_must_be_a_dict(value, text):
    with pytest.raises(TypeError) as err:
        Session.create(value)
    assert str(err.value) == text
    assert err.value.__notes__ == ["while processing 'options'"]


def test_accepted_options_reach_the_loop_check():
    accepted = {
        "no_tools": None,
        "tools": [],
        "exclude_tools": ("read", "write", "edit", "bash", "grep", "find", "ls", "mcp"),
        "misspelt": object(),
        "session": "open:",
        "thinking_level": "high",
        "trust_project_files": True,
        "event_capacity": True,  # an int subclass with __index__
    }
    with pytest.raises(RuntimeError, match="no running event loop"):
        Session.create(accepted)


def test_capacity_rounding_and_the_lag_event(tmp_path):
    async def lag_seen(capacity, sends):
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w", event_capacity=capacity))
        stream = session.events()
        for i in range(sends):
            session.steer(f"m{i}")
        first = await next_event(stream)
        second = await next_event(stream)
        return first, second

    # Capacity 0 and 1 keep one event: three sent, two lost.
    for capacity in (0, 1):
        first, second = run(lag_seen(capacity, 3))
        assert first == {"type": "event_lag", "skipped": 2}
        assert second["type"] == "queue_update" and len(second["steering"]) == 3
    # 1000 rounds up to 1024, 1025 to 2048.
    first, _ = run(lag_seen(1000, 1025))
    assert first == {"type": "event_lag", "skipped": 1}
    first, _ = run(lag_seen(1025, 1025))
    assert first["type"] == "queue_update" and len(first["steering"]) == 1


class TextPath:
    """An os.PathLike of a program's own, as a path library might give."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class BytesPath(TextPath):
    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize("as_path", [str, pathlib.Path, TextPath, BytesPath], ids=lambda kind: kind.__name__)
def test_every_path_option_takes_a_str_or_a_path_like(tmp_path, as_path):
    work = tmp_path / "w"
    sessions = tmp_path / "sessions"

    async def main():
        provider = await MockProvider.start(as_path(str(tmp_path / "mock")), [[{"text": "stored"}]])
        session = await Session.create({"cwd": as_path(str(work)), "models_file": as_path(provider.catalog_path),
                                        "provider": "mock", "model": "mock-1", "session": "create",
                                        "session_dir": as_path(str(sessions))})
        await session.prompt("keep this")
        state = (await session.execute({"type": "get_state"}))["data"]
        session.close()
        return provider, state

    provider, state = run(main())
    assert provider.catalog_path == str(tmp_path / "mock" / "models.json")
    assert state["model"]["id"] == "mock-1"
    stored = pathlib.Path(state["sessionFile"])
    assert stored.is_relative_to(sessions)
    assert json.loads(stored.read_text().splitlines()[0])["cwd"] == str(work)


def test_session_sources_and_build_errors(tmp_path):
    sessions = tmp_path / "sessions"

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "stored"}]])
        created = await Session.create(
            mock_options(provider, tmp_path / "w", session="create", session_dir=str(sessions), session_name="n")
        )
        await created.prompt("keep this")
        files = sorted(p for p in sessions.rglob("*.jsonl"))
        reopened = await Session.create(mock_options(provider, tmp_path / "w", session="open:" + str(files[0])))
        await reopened.prompt("again")
        with pytest.raises(RaloError) as empty:
            await Session.create(mock_options(provider, tmp_path / "w", session="open:"))
        return files, provider.requests(), empty.value

    files, requests, empty = run(main())
    assert len(files) == 1
    # The reopened session carries the first exchange into its request.
    texts = [str(m.get("content")) for m in requests[-1]["messages"]]
    assert any("keep this" in t for t in texts) and any("stored" in t for t in texts)
    # The build error with its causes.
    assert str(empty).startswith("open session : ")


# Options naming a path that cannot serve, made under a temporary directory
# (`{d}` in the option and in the expected text).
CREATE_FAILURES = [
    ({"session": "open:{d}/none/s.jsonl"}, "open session {d}/none/s.jsonl: No such file or directory (os error 2)"),
    ({"models_file": "{d}/none.json"},
     "no model matches pattern 'mock-1': read models file {d}/none.json: No such file or directory (os error 2)"),
    ({"models_file": "{d}"}, "no model matches pattern 'mock-1': read models file {d}: Is a directory (os error 21)"),
    ({"models_file": "{d}/fifo"}, "no model matches pattern 'mock-1': read models file {d}/fifo: not a regular file"),
]


@pytest.mark.parametrize("option,expected", CREATE_FAILURES)
def test_create_failures_name_their_cause(option, expected, tmp_path):
    spot = tmp_path / "spot"
    spot.mkdir()
    os.mkfifo(spot / "fifo")

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        options = mock_options(provider, tmp_path / "w")
        options.update({k: v.format(d=spot) for k, v in option.items()})
        with pytest.raises(RaloError) as failed:
            await asyncio.wait_for(Session.create(options), 30)
        return failed.value

    assert str(run(main())) == expected.format(d=spot)


def test_unknown_model_fails_the_build(tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "x"}]])
        await Session.create(mock_options(provider, tmp_path / "w", model="no-such-model"))

    with pytest.raises(RaloError):
        run(main())


def test_tool_selection_options_shape_the_request(tmp_path):
    async def tools_sent(**extra):
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w", **extra))
        await session.prompt("hi")
        body = provider.requests()[-1]
        return sorted(t["function"]["name"] for t in body.get("tools", []))

    default = run(tools_sent())
    assert "bash" in default and "read" in default
    assert run(tools_sent(tools=["read"])) == ["read"]
    assert "bash" not in run(tools_sent(exclude_tools=["bash"]))
    assert run(tools_sent(no_tools=True)) == []
    assert run(tools_sent(tools=[])) == []


def test_every_tool_a_session_has_can_be_named(tmp_path):
    # The names an option may hold cover every tool a session can have, its
    # child agents' and workflows' among them: a list that names one is no
    # misspelling, and a caller that lists them keeps working.
    settings = pathlib.Path(os.environ["HOME"]) / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))

    async def tool_names(**extra):
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(mock_options(provider, tmp_path / "w", **extra))
        try:
            return [t["name"] for t in (await session.execute({"type": "get_tools"}))["data"]["tools"]]
        finally:
            session.close()

    names = run(tool_names())
    assert {"spawn_agent", "wait_agent"} <= set(names), names
    for name in names + ["run_workflow"]:  # offered to a prompt run as a workflow
        run(tool_names(tools=[name]))
        run(tool_names(exclude_tools=[name]))


def test_system_prompt_options_reach_the_model(tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create(
            mock_options(provider, tmp_path / "w", system_prompt="BASE PROMPT", append_system_prompt="TAIL")
        )
        await session.prompt("hi")
        return provider.requests()[-1]

    body = run(main())
    system = body["messages"][0]
    assert system["role"] in ("system", "developer")
    assert "BASE PROMPT" in str(system["content"]) and "TAIL" in str(system["content"])


def test_context_file_and_api_key_options(tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "AGENTS.md").write_text("PROJECT-RULE-7")

    async def request_for(**extra):
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create(mock_options(provider, work, trust_project_files=True, **extra))
        await session.prompt("hi")
        return provider.requests()[-1]

    def system_text(body):
        return str(body["messages"][0]["content"])

    assert "PROJECT-RULE-7" in system_text(run(request_for()))
    assert "PROJECT-RULE-7" not in system_text(run(request_for(no_context_files=True)))
    # The key given here replaces the catalog's for the chosen provider (the
    # mock records bodies, not headers: the run itself must still succeed).
    assert run(request_for(api_key="k-123"))["model"] == "mock-1"


def test_paths_with_nul_are_refused_end_to_end(tmp_path):
    """A NUL byte would cut a path short at the system call: the option, the
    session source and a tool's path argument are refused, and the file the
    cut path names is neither made nor read."""
    work = tmp_path / "w"
    work.mkdir()
    (work / "secrets.env").write_text("KEY=1")
    script = [
        [{"toolCall": {"id": "c1", "name": "read", "arguments": {"path": "secrets.env\u0000.md"}}}],
        [{"text": "done"}],
    ]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        with pytest.raises(RaloError) as cwd:
            await Session.create(mock_options(provider, str(tmp_path / "cut") + "\u0000-rest"))
        with pytest.raises(RaloError):
            await Session.create(mock_options(provider, work, session="open:" + str(work / "s.jsonl") + "\u0000.x"))
        session = await Session.create(mock_options(provider, work))
        stream = session.events()
        await session.prompt("read it")
        return cwd.value, await events_until(stream)

    cwd, events = run(main())
    assert str(cwd) == 'option `cwd`: path contains a NUL byte: "' + str(tmp_path / "cut") + '\\0-rest"'
    assert not (tmp_path / "cut").exists()
    result = next(e for e in events if e["type"] == "tool_execution_end")
    assert result["isError"] is True
    assert "path contains a NUL byte" in str(result["result"]) and "KEY=1" not in str(result["result"])


def test_the_session_file_keeps_every_message_the_model_saw(tmp_path):
    """Two identical tool calls under one repeated id give two equal tool
    results, often in the same millisecond: the model is sent both, and the
    reopened session sends both again."""
    sessions = tmp_path / "sessions"
    (tmp_path / "w").mkdir()
    (tmp_path / "w" / "a.txt").write_text("same")
    call = {"toolCall": {"name": "read", "arguments": {"path": "a.txt"}}}
    script = [[call, call], [{"text": "done"}], [{"text": "again"}]]

    async def main():
        provider = await start_mock(tmp_path / "mock", script)
        options = mock_options(provider, tmp_path / "w", session="create", session_dir=str(sessions))
        first = await Session.create(options)
        await first.prompt("read it twice")
        sent = provider.requests()[1]["messages"]
        path = next(sessions.rglob("*.jsonl"))
        reopened = await Session.create(mock_options(provider, tmp_path / "w", session="open:" + str(path)))
        await reopened.prompt("more")
        return sent, provider.requests()[2]["messages"]

    sent, resent = run(main())
    sent = [m for m in sent if m.get("role") != "system"]
    resent = [m for m in resent if m.get("role") != "system"]
    assert len([m for m in sent if m.get("role") == "tool"]) == 2
    assert resent[: len(sent)] == sent


class Raised(Exception):
    pass


async def leave_by_async_with(create, stream_out):
    async with await create() as session:
        stream_out.append(session.events())
        session.prompt_detached("go")
    return session


async def leave_by_async_with_raising(create, stream_out):
    with pytest.raises(Raised):
        async with await create() as session:
            stream_out.append(session.events())
            session.prompt_detached("go")
            raise Raised()
    return session


async def leave_by_with(create, stream_out):
    with await create() as session:
        stream_out.append(session.events())
        session.prompt_detached("go")
    return session


@pytest.mark.parametrize("leave", [leave_by_async_with, leave_by_async_with_raising, leave_by_with],
                         ids=lambda leave: leave.__name__.removeprefix("leave_by_"))
def test_a_session_closes_at_the_end_of_its_with_block(tmp_path, stalled, leave):
    """The model never answers: only the close at the block's end stops the
    run, whose reply then ends as aborted."""

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        options = mock_options(provider, tmp_path / "w", models_file=stalled.catalog(provider.catalog_path, tmp_path))
        streams = []
        session = await leave(lambda: Session.create(options), streams)
        return session, await events_until(streams[0])

    session, events = run(main())
    assert isinstance(session, Session)
    (reply,) = [e["message"] for e in events if e["type"] == "message_end" and e["message"]["role"] == "assistant"]
    assert reply["stopReason"] == "aborted"
