"""A session file opened again goes on with the model and thinking level in
use when its last entry was written, however they were chosen (an option, a
model pattern with a level, the defaults, the commands) and however it is
opened again (`open:`, `continue`, `fork:`, `switch_session`, or after the
`fork` command began a new branch); a file records each of them once per
change on a branch."""

import json
import os

import pytest

from conftest import run, start_mock
from ralo_sdk import Session

REPLIES = 12


def model_entry(model_id, reasoning):
    return {"id": model_id, "name": model_id, "reasoning": reasoning, "contextWindow": 128000, "maxTokens": 4096}


# "mock-1" is first in the catalog that reopens, so it is what a session
# reopened without a record would run on, with level "off".
REOPEN_ORDER = [("mock-1", False), ("ok", True), ("other", True)]
# The catalog of the "defaults" row: "ok" is the default model there.
OK_FIRST_ORDER = [("ok", True), ("mock-1", False), ("other", True)]


def write_catalog(provider, path, order):
    with open(provider.catalog_path) as f:
        catalog = json.load(f)
    catalog["providers"]["mock"]["models"] = [model_entry(m, r) for m, r in order]
    with open(path, "w") as f:
        json.dump(catalog, f)
    return str(path)


def settings_path():
    return os.path.join(os.environ["HOME"], ".ralo", "agent", "settings.json")


def write_settings(values):
    os.makedirs(os.path.dirname(settings_path()), exist_ok=True)
    with open(settings_path(), "w") as f:
        json.dump(values, f)


class Setup:
    """Paths of one test: the working directory, the session folder and the
    two catalogs of the one mock provider."""

    def __init__(self, tmp_path, provider):
        self.provider = provider
        self.work = str(tmp_path / "w")
        self.sessions = str(tmp_path / "sessions")
        self.catalog = write_catalog(provider, tmp_path / "reopen-models.json", REOPEN_ORDER)
        self.ok_first = write_catalog(provider, tmp_path / "ok-first-models.json", OK_FIRST_ORDER)

    def options(self, **extra):
        options = {"cwd": self.work, "models_file": self.catalog, "provider": "mock", "session_dir": self.sessions}
        options.update(extra)
        return options


async def ok(session, command):
    answer = await session.execute(command)
    assert answer["success"], answer
    return answer.get("data")


async def in_use(session, provider):
    """The model and level the session goes on with: as its state says, and
    the model its next request goes to."""
    state = await ok(session, {"type": "get_state"})
    await session.prompt("Which model?")
    return state["model"]["id"], state["thinkingLevel"], provider.requests()[-1]["model"]


def branch_records(path):
    """The model and level records on the branch to the file's last entry,
    root first."""
    with open(path) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    by_id = {e["id"]: e for e in lines[1:]}
    records = []
    at = lines[-1]
    while at is not None:
        if at["type"] == "model_change":
            records.append(("model", at["modelId"]))
        elif at["type"] == "thinking_level_change":
            records.append(("level", at["thinkingLevel"]))
        at = by_id.get(at["parentId"]) if at["parentId"] else None
    return records[::-1]


def assert_no_record_repeats(path):
    last = {}
    for kind, value in branch_records(path):
        assert last.get(kind) != value, (kind, value, branch_records(path))
        last[kind] = value


# How the first session comes to run on "ok" with level "high".
async def by_option(setup):
    return await Session.create(setup.options(session="create", model="ok", thinking_level="high"))


async def by_pattern(setup):
    return await Session.create(setup.options(session="create", model="mock/ok:high"))


async def by_defaults(setup):
    write_settings({"defaultThinkingLevel": "high"})
    return await Session.create(setup.options(session="create", models_file=setup.ok_first))


async def by_commands(setup):
    session = await Session.create(setup.options(session="create", model="mock-1"))
    await session.prompt("Before the change")
    await ok(session, {"type": "set_model", "provider": "mock", "modelId": "ok"})
    await ok(session, {"type": "set_thinking_level", "level": "high"})
    return session


CHOSEN_BY = {"option": by_option, "pattern": by_pattern, "defaults": by_defaults, "commands": by_commands}


# How the file is taken up again, after the first session was closed.
async def with_open(setup, path):
    return await Session.create(setup.options(session="open:" + path))


async def with_continue(setup, path):
    return await Session.create(setup.options(session="continue"))


async def with_fork_source(setup, path):
    return await Session.create(setup.options(session="fork:" + path))


async def with_switch(setup, path):
    session = await Session.create(setup.options())
    await ok(session, {"type": "switch_session", "sessionPath": path})
    return session


REOPENED_WITH = {"open": with_open, "continue": with_continue, "fork:": with_fork_source,
                 "switch_session": with_switch}


async def first_session(setup, chosen_by, fork_command):
    session = await CHOSEN_BY[chosen_by](setup)
    await session.prompt("One")
    await session.prompt("Two")
    if fork_command:
        # A new branch from the first prompt of the session: above every
        # entry that changed the model or level.
        first = (await ok(session, {"type": "get_fork_messages"}))["messages"][0]
        await ok(session, {"type": "fork", "entryId": first["entryId"]})
        await session.prompt("One, again")
    path = (await ok(session, {"type": "get_state"}))["sessionFile"]
    session.close()
    if os.path.exists(settings_path()):
        os.remove(settings_path())
    return path


@pytest.mark.parametrize("reopened_with", [*REOPENED_WITH, "fork command, then open"])
@pytest.mark.parametrize("chosen_by", CHOSEN_BY)
def test_a_reopened_session_goes_on_with_the_model_and_level_last_in_use(tmp_path, chosen_by, reopened_with):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "Done."}]] * REPLIES)
        setup = Setup(tmp_path, provider)
        fork_command = reopened_with == "fork command, then open"
        path = await first_session(setup, chosen_by, fork_command)
        again = await REOPENED_WITH["open" if fork_command else reopened_with](setup, path)
        used = await in_use(again, provider)
        written = (await ok(again, {"type": "get_state"}))["sessionFile"]
        again.close()
        provider.stop()
        return used, path, written

    used, path, written = run(main())
    assert used == ("ok", "high", "ok")
    assert_no_record_repeats(path)
    assert_no_record_repeats(written)


# Options given when the file is opened again; what the session goes on
# with, and again when the file is opened once more without options.
EXPLICIT = [
    ({"model": "mock-1"}, ("mock-1", "off")),
    ({"model": "mock/other:low"}, ("other", "low")),
    ({"model": "other", "thinking_level": "medium"}, ("other", "medium")),
    ({"thinking_level": "low"}, ("ok", "low")),
]


@pytest.mark.parametrize("extra, expected", EXPLICIT)
def test_options_given_at_reopening_win_and_are_what_the_file_goes_on_with(tmp_path, extra, expected):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "Done."}]] * REPLIES)
        setup = Setup(tmp_path, provider)
        path = await first_session(setup, "option", False)
        seen = []
        for options in (setup.options(session="open:" + path, **extra), setup.options(session="open:" + path)):
            session = await Session.create(options)
            model, level, requested = await in_use(session, provider)
            assert requested == model
            seen.append((model, level))
            session.close()
        provider.stop()
        return seen, path

    seen, path = run(main())
    assert seen == [expected, expected]
    assert_no_record_repeats(path)


def test_a_file_written_without_records_opens_as_before_and_then_keeps_its_model(tmp_path):
    """A file that records no model or level (written before sessions
    recorded them) opens on the default model and level as it always did;
    from its next entry on it records them, so a later change of the
    defaults leaves it on what it ran with."""
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "Done."}]] * REPLIES)
        setup = Setup(tmp_path, provider)
        path = tmp_path / "old.jsonl"
        header = {"type": "session", "version": 3, "id": "0b7d5a34-5c4b-4b8e-9a57-1f3c2b6a9d10",
                  "timestamp": "2025-01-01T00:00:00.000Z", "cwd": setup.work}
        user = {"type": "message", "id": "a1", "parentId": None, "timestamp": "2025-01-01T00:00:01.000Z",
                "message": {"role": "user", "content": "Hello", "timestamp": 1}}
        path.write_text(json.dumps(header) + "\n" + json.dumps(user) + "\n")
        seen = []
        for catalog in (setup.catalog, setup.ok_first):
            session = await Session.create(setup.options(session="open:" + str(path), models_file=catalog))
            seen.append(await in_use(session, provider))
            session.close()
        provider.stop()
        return seen

    assert run(main()) == [("mock-1", "off", "mock-1"), ("mock-1", "off", "mock-1")]


def test_a_named_session_that_never_ran_reopens_on_what_it_was_made_with(tmp_path):
    """`session_name` writes the file at once: it records the model and
    level with the name, before any prompt."""
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "Done."}]] * REPLIES)
        setup = Setup(tmp_path, provider)
        made = await Session.create(setup.options(session="create", model="mock/ok:high", session_name="idle"))
        made.close()
        session = await Session.create(setup.options(session="continue"))
        used = await in_use(session, provider)
        name = (await ok(session, {"type": "get_state"}))["sessionName"]
        session.close()
        provider.stop()
        return used, name

    assert run(main()) == (("ok", "high", "ok"), "idle")
