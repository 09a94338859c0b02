"""A fork or a navigation while a tool call runs (a workflow, a plain bash
call) moves the leaf, and the run goes on where it started: the call's
result is stored under the call, the run's reply after it, and the model
is sent the result with its call on that branch, in the same process and
after the file is opened again; the next prompt goes on from where the
leaf was moved. In the tree, a workflow's journal entries never stand
between a call and its result. The model is a loopback chat-completions
fake; the bash call reads a FIFO and the workflow's child is held by the
model, both until the test lets go."""

import asyncio
import json
import os
import threading

import pytest

from conftest import AnsweringServer, catalog_pointing_at, events_until, mock_options, run, start_mock
from ralo_sdk import Session
from test_workflow_relaunch import META, text_of, text_reply, tool_reply

WORKFLOW = META + "return agent('step')"
STEP_ANSWER = "STEP-ANSWER-5"
BASH_OUT = "BASH-OUT-9"


class Model:
    """The parent says "noted", except: asked "go bash" it runs `cat` of the
    FIFO with the bash tool, asked "Please run a workflow." it runs a
    one-step workflow; once a tool answered it says "finished". The
    workflow's child waits until `release` is set (`held` says it came),
    then answers STEP_ANSWER."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.held = threading.Event()
        self.release = threading.Event()
        self.parent_requests = []
        self.server = AnsweringServer(lambda body: (200, "text/event-stream", self.answer(body["messages"])))

    def answer(self, messages):
        system = text_of(messages[0]) if messages and messages[0]["role"] == "system" else ""
        if "You are child agent" in system:
            self.held.set()
            self.release.wait(60)
            return text_reply(STEP_ANSWER)
        self.parent_requests.append(messages)
        if messages[-1]["role"] == "tool":
            return text_reply("finished")
        asked = text_of(messages[-1])
        if asked == "go bash":
            return tool_reply("bash-1", "bash", {"command": f"cat '{self.fifo}'"})
        if asked == "Please run a workflow.":
            return tool_reply("wf-1", "run_workflow", {"script": WORKFLOW})
        return text_reply("noted")

    def close(self):
        self.release.set()
        self.server.close()


def result_with_its_call(request, text):
    """Whether `request` holds a tool message with `text`, right after the
    assistant message that made its call."""
    for i, m in enumerate(request):
        if m["role"] == "tool" and text in text_of(m):
            calls = [c["id"] for c in (request[i - 1].get("tool_calls") or [])] if i > 0 else []
            return m.get("tool_call_id") in calls
    return False


def user_texts(request):
    return [text_of(m) for m in request if m["role"] == "user"]


def tree_parents(nodes, parent=None, out=None):
    """Entry id -> the id of the node it hangs under in `get_tree`."""
    out = {} if out is None else out
    for node in nodes:
        out[node["entry"]["id"]] = parent
        tree_parents(node["children"], node["entry"]["id"], out)
    return out


# What runs, and where the leaf goes meanwhile: to the first user
# message's place (a fork) or to the reply after it (a navigation).
CALLS = {"a workflow": ("Please run a workflow.", STEP_ANSWER), "a plain bash call": ("go bash", BASH_OUT)}
MOVES = {"fork": "user", "navigate": "reply"}


@pytest.mark.parametrize("move", list(MOVES))
@pytest.mark.parametrize("call", list(CALLS))
def test_the_result_reaches_the_model_on_its_branch(call, move, tmp_path):
    asked, result = CALLS[call]
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    fifo = tmp_path / "hold.fifo"
    os.mkfifo(fifo)
    model = Model(fifo)

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        cwd = tmp_path / "w"
        cwd.mkdir()
        models = catalog_pointing_at(provider.catalog_path, tmp_path / "mock", model.server.port, "b-models.json")
        options = mock_options(provider, cwd, models_file=models, session="create")
        session = await Session.create(options)
        await session.prompt("first")
        entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
        first_user = next(e for e in entries if e["type"] == "message" and e["message"]["role"] == "user")
        first_reply = next(e for e in entries if e["type"] == "message" and e["message"]["role"] == "assistant")

        stream = session.events()
        running = asyncio.ensure_future(session.prompt(asked))
        if call == "a workflow":
            assert await asyncio.to_thread(model.held.wait, 30)
        else:
            await events_until(stream, "tool_execution_start")
        target = first_user if MOVES[move] == "user" else first_reply
        moved = await session.execute({"type": "fork", "entryId": target["id"]})
        assert moved["success"], moved
        leaf = (await session.execute({"type": "get_tree"}))["data"]["leafId"]
        # Let the call end: the FIFO's reader gets its words, the child its answer.
        if call == "a plain bash call":
            await asyncio.to_thread(lambda: open(fifo, "w").write(BASH_OUT + "\n"))
        model.release.set()
        await running
        # The run went on with the result: its next request had it.
        assert result_with_its_call(model.parent_requests[-1], result)

        data = (await session.execute({"type": "get_tree"}))["data"]
        assert data["leafId"] == leaf
        entries = (await session.execute({"type": "get_entries"}))["data"]["entries"]
        by_id = {e["id"]: e for e in entries}
        [stored] = [e for e in entries if e["type"] == "message" and e["message"]["role"] == "toolResult"]
        call_entry = by_id[stored["parentId"]]
        assert call_entry["type"] == "message" and call_entry["message"]["role"] == "assistant"
        assert tree_parents(data["tree"])[stored["id"]] == call_entry["id"]
        [after] = [e for e in entries if e.get("parentId") == stored["id"]]
        assert text_of(after["message"]) == "finished"

        # The next prompt goes on from where the leaf was moved.
        await session.prompt("on the moved leaf")
        expected = ["on the moved leaf"] if MOVES[move] == "user" else ["first", "on the moved leaf"]
        assert user_texts(model.parent_requests[-1]) == expected
        assert result not in json.dumps(model.parent_requests[-1])

        # Back on the run's branch, in this process and after opening the file.
        assert (await session.execute({"type": "fork", "entryId": after["id"]}))["success"]
        await session.prompt("same process")
        assert result_with_its_call(model.parent_requests[-1], result)
        path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]
        session.close()

        reopened = await Session.create(dict(options, session="open:" + path))
        assert (await reopened.execute({"type": "fork", "entryId": after["id"]}))["success"]
        await reopened.prompt("reopened")
        assert result_with_its_call(model.parent_requests[-1], result)
        assert user_texts(model.parent_requests[-1]) == ["first", asked, "reopened"]
        reopened.close()

    try:
        run(main(), timeout=90)
    finally:
        model.close()
