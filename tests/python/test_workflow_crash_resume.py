"""A workflow's journal is in the session file as each agent call finishes:
a host killed with SIGKILL while one of the calls is asking the model, or a
session stopped and opened again, relaunches the same script from the
session file and asks no finished call again, so nothing a finished child
did happens twice. Each child appends its prompt to a file through the bash
tool before it answers; the model holds the first requests of chosen
children until the host is gone: every call before them has finished then,
none after them has begun."""

import asyncio
import json
import signal

import pytest

from conftest import killed_when_held, mock_options, run, start_mock
from ralo_sdk import Session
from test_workflow_relaunch import META, PARALLEL, PIPELINE3, WorkflowModel, effects, result_of

SEQUENTIAL4 = META + ("const a = agent('quick 1')\nconst b = agent('quick 2')\nconst c = agent('slow 3')\n"
                      "const d = agent('quick 4')\nreturn [a, b, c, d]")

# (script, the children asking the model when the host goes): each step of
# a sequential run; the first calls of both branches of a parallel, one
# branch a step ahead, and the call after it; a pipeline with its items at
# different stages.
CASES = {
    "sequential, step 1": (SEQUENTIAL4, {"quick 1"}),
    "sequential, step 2": (SEQUENTIAL4, {"quick 2"}),
    "sequential, step 3": (SEQUENTIAL4, {"slow 3"}),
    "sequential, step 4": (SEQUENTIAL4, {"quick 4"}),
    "parallel, first steps": (PARALLEL, {"u", "v1"}),
    "parallel, one branch ahead": (PARALLEL, {"u", "v2 1"}),
    "parallel, the step after": (PARALLEL, {"last"}),
    "pipeline, items at different stages": (PIPELINE3, {"two [one x]", "three [two [one y]]"}),
}

HOST = """
import asyncio, json, sys
from ralo_sdk import Session

async def main():
    session = await Session.create(json.loads(sys.argv[1]))
    await session.prompt("Please run a workflow.")

asyncio.run(main())
"""


async def options_for(tmp_path, name, model):
    provider = await start_mock(tmp_path / ("mock-" + name), [])
    cwd = tmp_path / name
    cwd.mkdir()
    models = model.catalog(provider.catalog_path, tmp_path / ("mock-" + name))
    return cwd, mock_options(provider, cwd, models_file=models, session="create")


async def killed_host(options, model):
    """A host process running the workflow, killed with SIGKILL once the
    held children are asking the model."""
    host = await killed_when_held([HOST, json.dumps(options)], model.held, lambda: (model.asked,))
    assert host.returncode == -signal.SIGKILL


async def stopped_and_closed(options, model):
    """The workflow stopped by abort() in this process, its session closed."""
    session = await Session.create(options)
    first = asyncio.ensure_future(session.prompt("Please run a workflow."))
    assert await asyncio.to_thread(model.held.wait, 30), model.asked
    session.abort()
    await first
    await session.wait_idle()
    session.close()


WHOLE_RUNS = {}


async def whole_run(tmp_path, text):
    """The result of the script run without a stop, and every prompt it asks."""
    if text not in WHOLE_RUNS:
        model = WorkflowModel(text)
        try:
            _, options = await options_for(tmp_path, "whole", model)
            session = await Session.create(options)
            await session.prompt("Please run a workflow.")
            session.close()
            [result] = model.tool_results
            WHOLE_RUNS[text] = (result, sorted(model.asked))
        finally:
            model.close()
    return WHOLE_RUNS[text]


def parent_session_file(home, cwd):
    """The session file of `cwd` that is no child's (children's files lie
    beside it, naming it as their parent)."""
    [path] = [path for path in (home / ".ralo" / "agent" / "sessions").glob("*/*.jsonl")
              if json.loads(path.read_text().split("\n", 1)[0]).get("cwd") == str(cwd)
              and "parentSession" not in json.loads(path.read_text().split("\n", 1)[0])]
    return path


STOPS = {"SIGKILL of the host": killed_host, "abort(), then reopened": stopped_and_closed}
# Every shape killed; a stop in the same process on a few.
RUNS = [(case, "SIGKILL of the host") for case in CASES] + [
    ("sequential, step 3", "abort(), then reopened"),
    ("pipeline, items at different stages", "abort(), then reopened"),
]


@pytest.mark.parametrize("case,stop", RUNS)
def test_a_relaunch_from_the_session_file_asks_no_finished_call_again(case, stop, tmp_path):
    text, holds = CASES[case]
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    model = WorkflowModel(text, holds)

    async def main():
        whole_result, every_prompt = await whole_run(tmp_path, text)
        cwd, options = await options_for(tmp_path, "stopped", model)
        await STOPS[stop](options, model)
        # Every call asked before the held ones has finished.
        finished = set(model.asked) - holds
        assert effects(cwd) == sorted(finished)
        model.release.set()

        path = parent_session_file(tmp_path / "home", cwd)
        session = await Session.create(dict(options, session="open:" + str(path)))
        await session.prompt("Now run a workflow again.")
        assert result_of(model.tool_results[-1]) == result_of(whole_result)
        # Asked once, but the held calls twice: the stop ended them unanswered.
        assert model.asked == {prompt: 2 if prompt in holds else 1 for prompt in every_prompt}
        assert effects(cwd) == every_prompt
        session.close()

    try:
        run(main())
    finally:
        model.close()
