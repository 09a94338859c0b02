"""What the README says a program needs past its first session holds: every
settings key its table names has the default the module shows, the models
file's `reasoning` and `compat` keys decide what is sent, and `steer()` and
`follow_up()` with no run going wait for the next prompt's run."""

import json
import os
import re

import pytest

import readme_examples
from conftest import events_until, mock_options, next_event, run, start_mock
from ralo_sdk import Session
from test_offline_recipes import FailingProvider


def write_settings(settings):
    path = os.path.join(os.environ["HOME"], ".ralo", "agent", "settings.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(settings, f)


def readme_default(cell):
    """The value a default cell names: the code after "none:" when the key
    is unset by default, the one code value, or the list of names."""
    values = []
    for text in re.findall(r"`([^`]*)`", cell.split("none:", 1)[-1]):
        try:
            values.append(json.loads(text))
        except ValueError:
            values.append(text)
    if not values:
        return None
    return values[0] if len(values) == 1 else values


async def state_and_tools(tmp_path, settings=None, **options):
    if settings is not None:
        write_settings(settings)
    provider = await start_mock(tmp_path / "mock", [])
    session = await Session.create(mock_options(provider, tmp_path / "w", **options))
    state = (await session.execute({"type": "get_state"}))["data"]
    tools = sorted(t["name"] for t in (await session.execute({"type": "get_tools"}))["data"]["tools"])
    return session, state, tools


async def first_retry(tmp_path, settings=None):
    """The first retry event of a run whose provider always answers 503."""
    if settings is not None:
        write_settings(settings)
    failing = FailingProvider()
    try:
        provider = await start_mock(tmp_path / "mock", [])
        session = await Session.create(
            mock_options(provider, tmp_path / "w", models_file=failing.catalog(provider.catalog_path, tmp_path)))
        events = session.events()
        session.prompt_detached("hi")
        while (event := await next_event(events))["type"] != "retry":
            pass
        session.abort()
        await events_until(events)
        session.close()
        return event
    finally:
        failing.close()


async def state_value(tmp_path, field, **options):
    session, state, _ = await state_and_tools(tmp_path, **options)
    session.close()
    return state[field]


async def tool_names(tmp_path, settings=None):
    session, _, tools = await state_and_tools(tmp_path, settings)
    session.close()
    return tools


async def shell_output(tmp_path, command):
    session, _, _ = await state_and_tools(tmp_path)
    answer = await session.execute({"type": "bash", "command": command})
    session.close()
    return answer["data"]["output"]


async def project_settings_used(tmp_path):
    work = tmp_path / "w"
    (work / ".git").mkdir(parents=True)
    (work / ".ralo").mkdir()
    (work / ".ralo" / "settings.json").write_text(json.dumps({"steeringMode": "all"}))
    return await state_value(tmp_path, "steeringMode") == "all"


async def offered_tools(tmp_path, settings=None):
    """The tools the model is offered in a prompt's request."""
    if settings is not None:
        write_settings(settings)
    provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
    session = await Session.create(mock_options(provider, tmp_path / "w"))
    await session.prompt("hi")
    tools = sorted(t["function"]["name"] for t in provider.requests()[0].get("tools", []))
    session.close()
    provider.stop()
    return tools


async def offered_by_default(tmp_path, settings):
    """Whether the tools offered with `settings` are those offered with no
    settings file."""
    default = await offered_tools(tmp_path)
    return await offered_tools(tmp_path, settings) == default


async def subagents_enabled(tmp_path):
    # Turning them on adds tools: off by default.
    return await offered_by_default(tmp_path, {"subagents": {"enabled": True}})


async def session_dir(tmp_path):
    home = os.environ["HOME"]
    path = await state_value(tmp_path, "sessionFile", session="create")
    return "~/" + os.path.relpath(os.path.dirname(os.path.dirname(path)), home)


# How the module shows each key's value with no settings file.
PROBES = {
    "retry.enabled": lambda tmp: state_value(tmp, "autoRetryEnabled"),
    "retry.maxRetries": lambda tmp: _field(first_retry(tmp), "max"),
    "retry.baseDelayMs": lambda tmp: _field(first_retry(tmp), "delayMs"),
    # The cap shows where the doubled waits would pass it.
    "retry.maxAgentDelayMs": lambda tmp: _field(first_retry(tmp, {"retry": {"baseDelayMs": 10**12}}), "delayMs"),
    "compaction.enabled": lambda tmp: state_value(tmp, "autoCompactionEnabled"),
    "steeringMode": lambda tmp: state_value(tmp, "steeringMode"),
    "followUpMode": lambda tmp: state_value(tmp, "followUpMode"),
    "defaultThinkingLevel": lambda tmp: state_value(tmp, "thinkingLevel"),
    "defaultTools": lambda tmp: _base_tools(tmp),
    "sessionDir": session_dir,
    "defaultProjectTrust": lambda tmp: _trust(tmp),
    "shellPath": lambda tmp: _stripped(shell_output(tmp, 'echo "${BASH_VERSION:+bash}"')),
    "shellCommandPrefix": lambda tmp: _prefix(tmp),
    "subagents.enabled": subagents_enabled,
}

# Keys whose value no session shows without a model that thinks, a long
# conversation, a prompt that asks for a workflow, a provider's transport or
# a gigabyte of full-output files: the engine's own suites cover what they do.
NOT_SHOWN = {"compaction.mode", "compaction.reserveTokens", "compaction.keepRecentTokens", "compaction.modelOverrides",
             "transport", "cacheWarming", "reasoningEffort.mode", "experimentalContextFile",
             "workflows.enabled", "workflows.keywordTrigger", "workflows.size", "fullOutputMaxBytes"}


async def _field(event, name):
    return (await event)[name]


async def _stripped(output):
    return (await output).strip()


async def _base_tools(tmp):
    return await tool_names(tmp)


async def _trust(tmp):
    # Neither "ask" nor "never" uses a project's settings unasked.
    return "always" if await project_settings_used(tmp) else "ask"


async def _prefix(tmp):
    return None if await shell_output(tmp, "echo hi") == "hi\n" else "a prefix"


def readme_settings():
    rows = {}
    for cells in readme_examples.table("setting"):
        for key in re.findall(r"`([\w.]+)`", cells[0]):
            rows[key] = cells[1]
    return rows


def test_every_key_the_readme_names_has_a_probe_or_is_named_as_not_shown():
    assert set(readme_settings()) == set(PROBES) | NOT_SHOWN


@pytest.mark.parametrize("key", sorted(PROBES))
def test_the_module_shows_the_default_the_readme_names(tmp_path, key):
    expected = readme_default(readme_settings()[key])
    observed = run(PROBES[key](tmp_path), timeout=90)
    if isinstance(expected, list):
        assert sorted(observed) == sorted(expected), (key, observed)
    else:
        assert observed == expected, (key, observed)


# The models file: a model thinks only with "reasoning", and a level reaches
# one's own server only with compat.supportsReasoningEffort.

MODELS = [
    ("plain", {}),
    ("thinker", {"reasoning": True}),
    ("thinker-sent", {"reasoning": True, "compat": {"supportsReasoningEffort": True}}),
]


def models_file(directory, mock_catalog_path):
    with open(mock_catalog_path) as f:
        base_url = json.load(f)["providers"]["mock"]["baseUrl"]
    path = directory / "own-models.json"
    path.write_text(json.dumps({"providers": {"own": {
        "baseUrl": base_url, "api": "openai-completions", "apiKey": "k",
        "models": [dict(id=name, **keys) for name, keys in MODELS]}}}))
    return str(path)


@pytest.mark.parametrize("model,levels,sent", [
    ("plain", ["off"], None),
    ("thinker", None, None),
    ("thinker-sent", None, "high"),
])
def test_the_models_file_reasoning_and_compat_keys(tmp_path, model, levels, sent):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create({"cwd": str(tmp_path / "w"), "provider": "own", "model": model,
                                        "models_file": models_file(tmp_path, provider.catalog_path)})
        available = (await session.execute({"type": "get_available_thinking_levels"}))["data"]["levels"]
        answer = await session.execute({"type": "set_thinking_level", "level": "high"})
        await session.prompt("hi")
        request = provider.requests()[0]
        session.close()
        provider.stop()
        return available, answer, request

    available, answer, request = run(main())
    if levels is not None:
        assert available == levels
        assert answer["success"] is False
    else:
        assert "high" in available and answer["success"] is True
    assert request.get("reasoning_effort") == sent, request


# steer() and follow_up() with no run going start none: the message waits
# for the next prompt's run and is delivered after that run's reply.

@pytest.mark.parametrize("queue", ["steer", "follow_up"])
def test_a_message_queued_with_no_run_waits_for_the_next_prompts_run(tmp_path, queue):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "first reply"}], [{"text": "second reply"}]])
        session = await Session.create(mock_options(provider, tmp_path / "w"))
        getattr(session, queue)("queued before any run")
        await session.wait_idle()
        before = len(provider.requests())
        await session.prompt("the prompt")
        messages = (await session.execute({"type": "get_messages"}))["data"]["messages"]
        requests = provider.requests()
        session.close()
        provider.stop()
        return before, messages, requests

    before, messages, requests = run(main())
    assert before == 0

    def text(message):
        content = message["content"]
        return content if isinstance(content, str) else "".join(b.get("text", "") for b in content)

    assert [(m["role"], text(m)) for m in messages] == [
        ("user", "the prompt"), ("assistant", "first reply"),
        ("user", "queued before any run"), ("assistant", "second reply")]
    assert len(requests) == 2
