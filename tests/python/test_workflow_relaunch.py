"""A workflow run stopped by `abort()`, a cancelled prompt or `close()`
while one of its child agents is asking the model, then launched again with
the same script: every agent call that finished before the stop is answered
from the run's journal, so no child is asked again and nothing a child did
happens twice, and the result is that of a run never stopped. Each child
appends its prompt to a file through the bash tool before it answers; the
model is a loopback chat-completions fake that holds the first requests of
chosen children until the test has stopped the run: every call before them
has finished by then, none after them has begun."""

import asyncio
import json
import threading

import pytest

from conftest import AnsweringServer, catalog_pointing_at, mock_options, run, start_mock
from ralo_sdk import Session

META = "export const meta = { name: 'relaunch', description: 'd' }\n"
SEQUENTIAL = META + "const a = agent('one')\nconst b = agent('two ' + a)\nconst c = agent('last')\nreturn [a, b, c]"
PARALLEL = (META + "const r = parallel([() => agent('u'), () => [agent('v1'), agent('v2 ' + 1), agent('v3')]])\n"
            "return [r, agent('last')]")
PIPELINE = (META + "const r = pipeline(['x', 'y'], i => agent('one ' + i), a => agent('two ' + a))\n"
            "return [r, agent('last')]")
PIPELINE3 = (META + "const r = pipeline(['x', 'y'], i => agent('one ' + i), a => agent('two ' + a), "
             "a => agent('three ' + a))\nreturn [r, agent('last')]")


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    return ("data: " + json.dumps({"id": "c", "object": "chat.completion.chunk", "choices": [choice]}) + "\n\n").encode()


def text_reply(text):
    return chunk({"role": "assistant", "content": text}) + chunk({}, "stop") + b"data: [DONE]\n\n"


def tool_reply(call_id, name, arguments):
    call = {"index": 0, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}
    return chunk({"role": "assistant", "tool_calls": [call]}) + chunk({}, "tool_calls") + b"data: [DONE]\n\n"


def text_of(message):
    content = message.get("content")
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content)
    return content or ""


class WorkflowModel:
    """The parent calls run_workflow with `script` whenever the user speaks
    and says "finished" once the tool has answered. A child runs
    `echo <prompt> >> effects.log` with the bash tool, then answers its
    prompt in brackets. The first requests of the children asked the
    prompts in `holds` wait until `release` is set; `held` is set once all
    of them have come. Counts the children's prompts."""

    def __init__(self, script, holds=()):
        self.script = script
        self.holds = set(holds)
        self.waiting = 0
        self.asked = {}
        self.tool_results = []
        self.held = threading.Event()
        self.release = threading.Event()
        self.lock = threading.Lock()
        self.server = AnsweringServer(lambda body: (200, "text/event-stream", self.answer(body["messages"])))

    def answer(self, messages):
        system = text_of(messages[0]) if messages and messages[0]["role"] == "system" else ""
        last = messages[-1]
        if "You are child agent" not in system:
            if last["role"] == "tool":
                with self.lock:
                    self.tool_results.append(text_of(last))
                return text_reply("finished")
            return tool_reply(f"run-{len(messages)}", "run_workflow", {"script": self.script})
        prompt = text_of(next(m for m in messages if m["role"] == "user"))
        if last["role"] == "tool":
            return text_reply(f"[{prompt}]")
        with self.lock:
            self.asked[prompt] = self.asked.get(prompt, 0) + 1
            first = self.asked[prompt] == 1
        if first and prompt in self.holds:
            with self.lock:
                self.waiting += 1
                if self.waiting == len(self.holds):
                    self.held.set()
            self.release.wait(60)
        return tool_reply(f"bash-{len(messages)}", "bash", {"command": f"echo '{prompt}' >> effects.log"})

    def catalog(self, mock_catalog_path, directory):
        return catalog_pointing_at(mock_catalog_path, directory, self.server.port, "wf-models.json")

    def close(self):
        self.release.set()
        self.server.close()


async def stop_by_abort(session, prompt):
    session.abort()
    await prompt


async def stop_by_cancelled_prompt(session, prompt):
    prompt.cancel()
    with pytest.raises(asyncio.CancelledError):
        await prompt


async def stop_by_close(session, prompt):
    session.close()
    await prompt


STOPS = {"abort()": stop_by_abort, "cancelled prompt": stop_by_cancelled_prompt, "close()": stop_by_close}

# (script, the children asking the model as the stop comes): after the
# pipeline or parallel, or inside the pipeline with its items at different
# stages (the second item ahead of the first).
SCRIPTS = {
    "sequential": (SEQUENTIAL, {"last"}),
    "parallel of unequal branches": (PARALLEL, {"last"}),
    "pipeline of two stages": (PIPELINE, {"last"}),
    "pipeline of three stages": (PIPELINE3, {"last"}),
    "pipeline stopped inside": (PIPELINE3, {"two [one x]", "three [two [one y]]"}),
}
CASES = [(script, "abort()") for script in SCRIPTS] + [
    ("pipeline of two stages", "cancelled prompt"),
    ("pipeline of two stages", "close()"),
    ("pipeline stopped inside", "cancelled prompt"),
]


async def run_session(tmp_path, name, model):
    """A session in its own working directory on `model`, sub-agents on."""
    provider = await start_mock(tmp_path / ("mock-" + name), [])
    cwd = tmp_path / name
    cwd.mkdir()
    options = mock_options(provider, cwd, models_file=model.catalog(provider.catalog_path, tmp_path / ("mock-" + name)))
    return cwd, await Session.create(options)


def effects(cwd):
    path = cwd / "effects.log"
    return sorted(path.read_text().split("\n")[:-1]) if path.exists() else []


def result_of(tool_result):
    """The tool's answer without its closing line of counts and tokens."""
    return tool_result.rsplit("\n\n[workflow:", 1)[0]


@pytest.mark.parametrize("script,stop", CASES)
def test_a_relaunch_answers_every_finished_call_from_the_journal(script, stop, tmp_path):
    text, holds = SCRIPTS[script]
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    whole_model = WorkflowModel(text)
    model = WorkflowModel(text, holds)

    async def main():
        whole_cwd, whole = await run_session(tmp_path, "whole", whole_model)
        await whole.prompt("Please run a workflow.")
        [whole_result] = whole_model.tool_results
        every_prompt = sorted(whole_model.asked)
        assert "last" in every_prompt, whole_result
        assert all(n == 1 for n in whole_model.asked.values())
        assert effects(whole_cwd) == every_prompt

        cwd, session = await run_session(tmp_path, "stopped", model)
        first = asyncio.ensure_future(session.prompt("Please run a workflow."))
        assert await asyncio.to_thread(model.held.wait, 30), (model.asked, model.tool_results)
        # Every call asked before the held ones has finished.
        assert effects(cwd) == sorted(set(model.asked) - holds)
        await STOPS[stop](session, first)
        await session.wait_idle()
        model.release.set()

        await session.prompt("Now run a workflow again.")
        assert result_of(model.tool_results[-1]) == result_of(whole_result)
        # Asked once, but the held calls twice: the stop ended them unanswered.
        assert model.asked == {prompt: 2 if prompt in holds else 1 for prompt in every_prompt}
        assert effects(cwd) == every_prompt

    try:
        run(main())
    finally:
        whole_model.close()
        model.close()


# Where the session is kept while a run is stopped, one completes after it
# and the script is launched a third time.
KEPT = ["in memory", "in a session file", "in a session file opened again after each run"]


@pytest.mark.parametrize("kept", KEPT)
def test_a_completed_run_ends_the_reuse_of_a_stopped_one(kept, tmp_path):
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    model = WorkflowModel(SEQUENTIAL, {"last"})

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        cwd = tmp_path / "w"
        cwd.mkdir()
        options = mock_options(provider, cwd, models_file=model.catalog(provider.catalog_path, tmp_path / "mock"),
                               session="in-memory" if kept == "in memory" else "create")
        session = await Session.create(options)
        first = asyncio.ensure_future(session.prompt("Please run a workflow."))
        assert await asyncio.to_thread(model.held.wait, 30), model.asked
        await stop_by_abort(session, first)
        await session.wait_idle()
        model.release.set()
        path = (await session.execute({"type": "get_state"}))["data"]["sessionFile"]

        async def again(session):
            if kept.endswith("after each run"):
                session.close()
                session = await Session.create(dict(options, session="open:" + path))
            await session.prompt("Now run a workflow again.")
            return session

        # The second run answers the two finished calls from the stopped one.
        session = await again(session)
        asked_after_second = dict(model.asked)
        # The third starts fresh: the completed run ended the reuse.
        session = await again(session)
        session.close()
        assert result_of(model.tool_results[-1]) == result_of(model.tool_results[-2])
        assert asked_after_second == {"one": 1, "two [one]": 1, "last": 2}
        assert model.asked == {"one": 2, "two [one]": 2, "last": 3}
        assert effects(cwd) == sorted(["one", "two [one]", "last", "last", "one", "two [one]"])

    try:
        run(main())
    finally:
        model.close()
