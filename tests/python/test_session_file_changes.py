"""A session file changed on disk between two prompts: the session goes on
writing only to a file that is still its own, and what stood in its place
is kept beside it under the name its event gives."""

import asyncio
import json
import os
import stat

import pytest

from conftest import events_until, mock_options, run, start_mock
from ralo_sdk import Session


def replace_with(path, data):
    """Puts `data` at `path` as editors and sync tools do: a new file renamed
    over the old one."""
    tmp = path.with_name("replacement.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def another_session(path, written):
    header = {"type": "session", "version": 3, "id": "another", "timestamp": "t", "cwd": "/elsewhere"}
    data = json.dumps(header).encode() + b"\n"
    entry = {"type": "message", "id": "x", "parentId": None, "timestamp": "t",
             "message": {"role": "user", "content": "foreign words", "timestamp": 1}}
    while len(data) <= len(written):
        data += json.dumps(entry).encode() + b"\n"
    replace_with(path, data)


def junk(path, written):
    replace_with(path, b"j" * len(written))


def emptied(path, written):
    os.truncate(path, 0)


def cut_in_half(path, written):
    os.truncate(path, len(written) // 2)


@pytest.mark.parametrize("change", [another_session, junk, emptied, cut_in_half])
def test_a_file_changed_between_prompts_is_kept_aside_and_the_session_written_whole(change, tmp_path):
    sessions = tmp_path / "sessions"

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "first reply"}], [{"text": "second reply"}]])
        session = await Session.create(
            mock_options(provider, tmp_path / "w", session="create", session_dir=str(sessions))
        )
        stream = session.events()
        await session.prompt("first prompt")
        await events_until(stream)
        (path,) = sessions.rglob("*.jsonl")
        written = path.read_bytes()
        change(path, written)
        stood = path.read_bytes()
        await session.prompt("second prompt")
        return path, written, stood, await events_until(stream)

    path, written, stood, events = run(main())
    own_header = json.loads(written.splitlines()[0])

    replaced = [e for e in events if e["type"] == "session_file_replaced"]
    assert len(replaced) == 1, events
    assert replaced[0]["path"] == str(path)
    assert replaced[0]["reason"]
    kept = path.parent / os.path.basename(replaced[0]["keptAs"])
    assert replaced[0]["keptAs"] == str(kept)
    assert kept.name.startswith(path.name + ".replaced-") and not kept.name.endswith(".jsonl")
    assert kept.read_bytes() == stood
    assert stat.S_IMODE(os.stat(kept).st_mode) == 0o600

    # The session file holds this session whole, and nothing else.
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    lines = [json.loads(line) for line in path.read_bytes().splitlines()]
    assert lines[0] == own_header
    said = []
    for entry in lines[1:]:
        assert entry["type"] != "message" or entry["id"] != "x"
        if entry["type"] == "message":
            content = entry["message"]["content"]
            said.append(content if isinstance(content, str) else "".join(b.get("text", "") for b in content))
    assert said == ["first prompt", "first reply", "second prompt", "second reply"]
    assert written == path.read_bytes()[: len(written)]
    # Only the session file is a session file to list or continue.
    assert list(sessions.rglob("*.jsonl")) == [path]


def stale_copy(path, earlier):
    replace_with(path, earlier)


def cut_in_place(path, earlier):
    os.truncate(path, len(earlier) + 10)


def removed(path, earlier):
    os.remove(path)


@pytest.mark.parametrize("change", [stale_copy, cut_in_place, removed])
def test_two_sessions_on_one_file_keep_every_turn_whatever_a_third_party_does(change, tmp_path):
    """Two engine sessions take turns on one session file; between their
    turns a third party changes it. The file keeps every turn of both, each
    entry's parent before it, and whatever was kept aside was announced."""
    sessions = tmp_path / "sessions"
    turns = 4

    async def main():
        script = [[{"text": f"reply {i}"}] for i in range(2 * turns + 1)]
        provider = await start_mock(tmp_path / "mock", script)
        a = await Session.create(mock_options(provider, tmp_path / "w", session="create", session_dir=str(sessions)))
        a_events = a.events()
        await a.prompt("A-0")
        await events_until(a_events)
        (path,) = sessions.rglob("*.jsonl")
        b = await Session.create(mock_options(provider, tmp_path / "w", session="open:" + str(path)))
        b_events = b.events()
        told = []
        earlier = None
        for i in range(1, turns):
            for name, session, stream in (("A", a, a_events), ("B", b, b_events)):
                await session.prompt(f"{name}-{i}")
                told += [e for e in await events_until(stream) if e["type"] == "session_file_replaced"]
            if i == 1:
                earlier = path.read_bytes()
            if i == 2:
                change(path, earlier)
        a.close()
        b.close()
        return path, told

    path, told = run(main())
    entries = [json.loads(line) for line in path.read_bytes().splitlines()[1:]]
    seen = set()
    said = []
    for entry in entries:
        assert entry["parentId"] is None or entry["parentId"] in seen, entry
        seen.add(entry["id"])
        if entry["type"] == "message" and entry["message"]["role"] == "user":
            said.append(entry["message"]["content"] if isinstance(entry["message"]["content"], str)
                        else entry["message"]["content"][0]["text"])
    assert sorted(said) == sorted(["A-0"] + [f"{n}-{i}" for i in range(1, turns) for n in "AB"])
    kept = {str(p) for p in path.parent.iterdir() if ".replaced-" in p.name}
    assert {e["keptAs"] for e in told} == kept
    if change is not removed:
        assert told


@pytest.mark.parametrize("leave", ["new_session", "close", "aclose"])
@pytest.mark.parametrize("room", [True, False])
def test_entries_a_failed_write_left_are_written_or_reported_when_the_session_is_left(leave, room, tmp_path):
    """The session folder cannot be made during the turn (a file stands
    there); by the time the session is left there is room again, or not.
    Leaving writes what the turn could not, or says that it could not:
    `aclose()` raises it as well; `close()` on the loop's thread does not
    wait for the write, and only the event tells it."""
    from ralo_sdk import RaloError

    blocker = tmp_path / "sessions"
    blocker.write_text("a file where the session folder belongs")

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "the reply"}]])
        session = await Session.create(
            mock_options(provider, tmp_path / "w", session="create", session_dir=str(blocker))
        )
        stream = session.events()
        state = await session.execute({"type": "get_state"})
        await session.prompt("the prompt")
        during = [e for e in await events_until(stream) if e["type"] == "session_write_error"]
        if room:
            blocker.unlink()
        raised = None
        if leave == "new_session":
            await session.execute({"type": "new_session"})
        elif leave == "close":
            session.close()
        else:
            try:
                await session.aclose()
            except RaloError as e:
                raised = str(e)
        after = []
        while True:
            try:
                event = await asyncio.wait_for(stream.__anext__(), 0.2)
            except asyncio.TimeoutError:
                break
            if event["type"] == "session_write_error":
                after.append(event)
        return state["data"]["sessionFile"], during, after, raised

    path, during, after, raised = run(main())
    assert during
    if room:
        assert not after and raised is None
        lines = [json.loads(line) for line in open(path, "rb").read().splitlines()]
        # The model and level the session ran with, then the turn.
        assert [e["type"] for e in lines[1:3]] == ["model_change", "thinking_level_change"]
        assert [e["message"]["role"] for e in lines[3:]] == ["user", "assistant"]
        return
    assert len(after) == 1
    assert after[0]["error"].startswith("the session's last entries could not be written to its file: ")
    assert raised == (after[0]["error"] if leave == "aclose" else None)
