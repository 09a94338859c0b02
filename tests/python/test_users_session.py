"""`session="continue"` (and the session's own path) opens the user's
conversation, whatever ran inside it: child agents and the agent steps of a
workflow keep their session files apart from the user's, and child files
that sit beside the user's (as they did before) are passed over. The user's
words reach the next request however the session ended. The model is a
loopback chat-completions fake that holds the first request of every child
until the test lets go."""

import json
import os
import threading

import pytest

from conftest import AnsweringServer, catalog_pointing_at, killed_when_held, mock_options, run, start_mock
from ralo_sdk import Session
from test_workflow_relaunch import META, chunk, text_of, text_reply

WORDS = "USER-WORDS-41"
WORKFLOW = META + "const a = agent('step 1')\nconst b = agent('step 2')\nreturn [a, b]"


def calls_reply(calls):
    tool_calls = [{"index": i, "id": f"call-{i}-{name}", "type": "function",
                   "function": {"name": name, "arguments": json.dumps(arguments)}}
                  for i, (name, arguments) in enumerate(calls)]
    return chunk({"role": "assistant", "tool_calls": tool_calls}) + chunk({}, "tool_calls") + b"data: [DONE]\n\n"


class ParentAndChildren:
    """The parent, asked "spawn N wait" or "spawn N", spawns N children in
    one reply (then waits for them with wait_agent when asked to), or runs
    a two-step workflow when asked "Please run a workflow."; it says "finished" once the
    tools have answered and "noted" to anything else. A child's request
    waits until `release` is set, and so does the parent's after the spawns
    when `hold_parent` is; `held` is set once `holds` children (and the
    parent, if held) are waiting."""

    def __init__(self, holds, hold_parent):
        self.holds = holds
        self.hold_parent = hold_parent
        self.waiting = 0
        self.held = threading.Event()
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.parent_requests = []
        self.server = AnsweringServer(lambda body: (200, "text/event-stream", self.answer(body["messages"])))

    def answer(self, messages):
        system = text_of(messages[0]) if messages and messages[0]["role"] == "system" else ""
        last = messages[-1]
        if "You are child agent" in system:
            self.wait_here()
            return text_reply("child done")
        with self.lock:
            self.parent_requests.append(messages)
        asked = text_of(next(m for m in reversed(messages) if m["role"] == "user"))
        if last["role"] == "tool":
            names = [c["function"]["name"] for m in messages if m["role"] == "assistant"
                     for c in m.get("tool_calls") or []]
            if asked.endswith(" wait") and names[-1] == "spawn_agent":
                count = int(asked.split()[1])
                return calls_reply([("wait_agent", {"targets": [f"c{i}" for i in range(count)],
                                                    "timeout_ms": 600000})])
            if self.hold_parent:
                self.wait_here()
            return text_reply("finished")
        if asked.startswith("spawn "):
            count = int(asked.split()[1])
            return calls_reply([("spawn_agent", {"task_name": f"c{i}", "prompt": f"task {i}"})
                                for i in range(count)])
        if asked == "Please run a workflow.":
            return calls_reply([("run_workflow", {"script": WORKFLOW})])
        return text_reply("noted")

    def wait_here(self):
        with self.lock:
            self.waiting += 1
            if self.waiting >= self.holds + (1 if self.hold_parent else 0):
                self.held.set()
        self.release.wait(60)

    def catalog(self, mock_catalog_path, directory):
        return catalog_pointing_at(mock_catalog_path, directory, self.server.port, "pc-models.json")

    def close(self):
        self.release.set()
        self.server.close()


HOST = """
import asyncio, json, sys
from ralo_sdk import Session

async def main():
    session = await Session.create(json.loads(sys.argv[1]))
    await session.prompt(sys.argv[2])
    await session.prompt(sys.argv[3])

asyncio.run(main())
"""


def session_files(home):
    return sorted((home / ".ralo" / "agent" / "sessions").rglob("*.jsonl"))


def header(path):
    return json.loads(path.read_text().split("\n", 1)[0])


async def in_process(options, model, first, waited):
    """The user's words, then `first`; close() once the turn ended (the
    children still held when they are not waited for)."""
    session = await Session.create(options)
    await session.prompt(WORDS)
    if waited:
        model.release.set()
    await session.prompt(first)
    path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]
    session.close()
    model.release.set()
    return path


async def killed(options, model, first):
    """A host that says the user's words and `first`, killed with SIGKILL
    while the held children are asking the model."""
    await killed_when_held([HOST, json.dumps(options), WORDS, first], model.held)
    model.release.set()
    return None


# How the session ended: (what the user asked after the words, children
# asking the model, in the same process with the children waited for or
# not / killed). Of 10 children, 4 ask the model at once and the others
# wait their turn; the parent's turn is held open while they run.
ENDINGS = {
    "clean, children waited for": ("spawn 2 wait", 2, "waited"),
    "clean, children not waited for": ("spawn 2", 2, "not waited"),
    "SIGKILL, 1 child running": ("spawn 1", 1, "killed"),
    "SIGKILL, 3 children running": ("spawn 3", 3, "killed"),
    "SIGKILL, 10 children running": ("spawn 10", 4, "killed"),
    "SIGKILL, a workflow part way": ("Please run a workflow.", 1, "killed"),
}
REOPENS = ["continue", "the path", "continue, children beside it as written before"]


@pytest.mark.parametrize("reopen", REOPENS)
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_the_users_session_opens_and_its_words_reach_the_next_request(ending, reopen, tmp_path):
    first, holds, how = ENDINGS[ending]
    home = tmp_path / "home"
    settings = home / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    model = ParentAndChildren(holds, hold_parent=how == "killed" and first.startswith("spawn"))

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        cwd = tmp_path / "w"
        cwd.mkdir()
        models = model.catalog(provider.catalog_path, tmp_path / "mock")
        options = mock_options(provider, cwd, models_file=models, session="create")
        if how == "killed":
            await killed(options, model, first)
        else:
            await in_process(options, model, first, how == "waited")

        files = session_files(home)
        users = [p for p in files if "parentSession" not in header(p)]
        children = [p for p in files if "parentSession" in header(p)]
        assert len(users) == 1 and children, files
        [user] = users
        # The user's folder holds the user's sessions only.
        assert [p for p in user.parent.glob("*.jsonl")] == [user]
        for child in children:
            assert child.parent == user.with_suffix(""), child
        if reopen.startswith("continue, children beside"):
            # As they were written before: side by side, and newer.
            newest = user.stat().st_mtime_ns
            for i, child in enumerate(children):
                moved = user.parent / child.name
                child.rename(moved)
                os.utime(moved, ns=(newest + (i + 1) * 10**9, newest + (i + 1) * 10**9))
        target = "open:" + str(user) if reopen == "the path" else "continue"
        session = await Session.create(dict(options, session=target))
        state = (await session.execute({"type": "get_state"}))["data"]
        assert state["sessionFile"] == str(user)
        before = len(model.parent_requests)
        await session.prompt("and now?")
        session.close()
        [request] = model.parent_requests[before:]
        assert WORDS in [text_of(m) for m in request if m["role"] == "user"]

    try:
        run(main(), timeout=120)
    finally:
        model.close()
