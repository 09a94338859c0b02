"""Every awaitable a command returns, given up, ends the way the engine's
work went: withdrawn (`cancel()` answered True, the await raised) only when
the command left no trace; taken (`cancel()` answered False, the await gave
the response) once the command had taken effect, also while the loop had
not been told yet.

The ways to give up: `cancel()` at once and on the loop's first round;
`cancel()`, or cancelling the task that awaits the command, while the loop
is held (no round runs) from the moment the engine has taken effect;
`wait_for(…, 0)`; `asyncio.timeout(0.001)`; a failing `TaskGroup` sibling.
What took effect is looked at through the session on a loop of another
thread (its state, its entries), the mock provider's requests and the
files, never by time."""

import asyncio
import json
import os
import socket
import threading

import pytest
import uvloop

from conftest import mock_options, run, start_mock
from ralo_sdk import MockProvider, Session

BASES = {"asyncio": asyncio.SelectorEventLoop, "uvloop": uvloop.Loop}
LOOPS = [(base, debug) for base in sorted(BASES) for debug in (False, True)]


def loop_factory(base, debug):
    def make():
        loop = BASES[base]()
        loop.set_debug(debug)
        return loop

    return make


def elsewhere(make_coroutine):
    """Runs a coroutine on a loop of its own, in a thread of its own, and
    gives its result: a look at the engine while this thread's loop is held."""
    out = []

    async def look():
        return await asyncio.wait_for(make_coroutine(), 30)

    def body():
        out.append(asyncio.run(look()))

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    assert out, "the look at the engine failed"
    return out[0]


def held_until(seen):
    """Holds this thread (and its loop) until `seen()`, within a bound."""
    for _ in range(3000):
        if seen():
            return
        threading.Event().wait(0.005)
    raise AssertionError("the engine never took effect")


class Scene:
    def __init__(self, session, provider, directory):
        self.session = session
        self.provider = provider
        self.directory = directory

    def state(self):
        return elsewhere(lambda: self.session.execute({"type": "get_state"}))["data"]

    def entries(self):
        return elsewhere(lambda: self.session.execute({"type": "get_entries"}))["data"]["entries"]


class Command:
    """One command of the table: `before(scene, i)` notes what its i-th
    asking would change, `ask` asks it, `took_effect` looks for the change
    (from any thread but the loop's)."""

    needs_conversation = False

    async def before(self, scene, i):
        pass


class SetName(Command):
    def ask(self, scene, i):
        return scene.session.execute({"type": "set_session_name", "name": f"name-{i}"})

    def took_effect(self, scene, i):
        return scene.state()["sessionName"] == f"name-{i}"


class Toggle(Command):
    """A command that switches a state field between two values."""

    def __init__(self, command, field, values, key):
        self.command, self.field, self.values, self.key = command, field, values, key
        self.target = None

    async def before(self, scene, i):
        current = (await scene.session.execute({"type": "get_state"}))["data"][self.field]
        self.target = self.values[1] if self.read(current) == self.values[0] else self.values[0]

    def read(self, value):
        return value["id"] if isinstance(value, dict) else value

    def ask(self, scene, i):
        return scene.session.execute(dict(self.command, **{self.key: self.target}))

    def took_effect(self, scene, i):
        return self.read(scene.state()[self.field]) == self.target


class NewSession(Command):
    async def before(self, scene, i):
        self.before_id = (await scene.session.execute({"type": "get_state"}))["data"]["sessionId"]

    def ask(self, scene, i):
        return scene.session.execute({"type": "new_session"})

    def took_effect(self, scene, i):
        return scene.state()["sessionId"] != self.before_id


class ExportHtml(Command):
    def path(self, scene, i):
        return os.path.join(scene.directory, f"export-{i}.html")

    def ask(self, scene, i):
        return scene.session.execute({"type": "export_html", "outputPath": self.path(scene, i)})

    def took_effect(self, scene, i):
        return os.path.exists(self.path(scene, i))


class Bash(Command):
    def ask(self, scene, i):
        return scene.session.execute({"type": "bash", "command": f"echo mark-{i}"})

    def took_effect(self, scene, i):
        return f"mark-{i}" in json.dumps(scene.entries())


class Compact(Command):
    needs_conversation = True

    async def before(self, scene, i):
        # Something new to compact each time.
        await asyncio.wait_for(scene.session.prompt(f"question {i}"), 30)
        self.compactions = self.count(await scene.session.execute({"type": "get_entries"}))

    def count(self, answer):
        return [e["type"] for e in answer["data"]["entries"]].count("compaction")

    def ask(self, scene, i):
        return scene.session.execute({"type": "compact"})

    def took_effect(self, scene, i):
        return [e["type"] for e in scene.entries()].count("compaction") > self.compactions


class Prompt(Command):
    def ask(self, scene, i):
        return scene.session.execute({"type": "prompt", "message": f"prompt-{i}-end"})

    def took_effect(self, scene, i):
        return any(f"prompt-{i}-end" in json.dumps(r["messages"]) for r in scene.provider.requests())


class Fork(Command):
    async def before(self, scene, i):
        await asyncio.wait_for(scene.session.prompt(f"question {i}"), 30)
        entries = (await scene.session.execute({"type": "get_entries"}))["data"]
        self.leaf = entries["leafId"]
        forks = (await scene.session.execute({"type": "get_fork_messages"}))["data"]["messages"]
        self.entry = forks[-1]["entryId"]

    def ask(self, scene, i):
        return scene.session.execute({"type": "fork", "entryId": self.entry})

    def took_effect(self, scene, i):
        return elsewhere(lambda: scene.session.execute({"type": "get_entries"}))["data"]["leafId"] != self.leaf


class SwitchSession(Command):
    """Switches between two session files, each holding a conversation."""

    files = None

    async def before(self, scene, i):
        if self.files is None:
            self.files = {}
            for name in ("one", "two"):
                other = await Session.create(mock_options(scene.provider, scene.directory, session="create",
                                                          session_dir=os.path.join(scene.directory, name)))
                await asyncio.wait_for(other.execute({"type": "set_session_name", "name": name}), 30)
                await asyncio.wait_for(other.prompt(f"in {name}"), 30)
                state = (await other.execute({"type": "get_state"}))["data"]
                self.files[name] = state["sessionFile"]
                other.close()
        state = (await scene.session.execute({"type": "get_state"}))["data"]
        self.target = "one" if state["sessionName"] == "two" else "two"

    def ask(self, scene, i):
        return scene.session.execute({"type": "switch_session", "sessionPath": self.files[self.target]})

    def took_effect(self, scene, i):
        return scene.state()["sessionName"] == self.target


COMMANDS = {
    "fork": Fork,
    "switch_session": SwitchSession,
    "set_session_name": SetName,
    "set_model": lambda: Toggle({"type": "set_model", "provider": "mock"}, "model", ("mock-1", "mock-2"), "modelId"),
    "set_thinking_level": lambda: Toggle({"type": "set_thinking_level"}, "thinkingLevel", ("low", "high"), "level"),
    "set_steering_mode": lambda: Toggle({"type": "set_steering_mode"}, "steeringMode", ("all", "one-at-a-time"),
                                        "mode"),
    "set_follow_up_mode": lambda: Toggle({"type": "set_follow_up_mode"}, "followUpMode", ("all", "one-at-a-time"),
                                         "mode"),
    "set_auto_retry": lambda: Toggle({"type": "set_auto_retry"}, "autoRetryEnabled", (False, True), "enabled"),
    "set_auto_compaction": lambda: Toggle({"type": "set_auto_compaction"}, "autoCompactionEnabled", (False, True),
                                          "enabled"),
    "new_session": NewSession,
    "export_html": ExportHtml,
    "bash": Bash,
    "compact": Compact,
    "prompt": Prompt,
}


async def outcome_of(awaitable):
    try:
        answer = await awaitable
    except (asyncio.CancelledError, TimeoutError):
        return "withdrawn"
    # A command's response, or the object a start made.
    assert answer is not None and (not isinstance(answer, dict) or answer["type"] == "response")
    return "taken"


async def awaiting(awaitable):
    return await awaitable


async def cancel_at_once(command, scene, i):
    future = command.ask(scene, i)
    answer = future.cancel()
    return answer, await outcome_of(future)


async def cancel_on_first_round(command, scene, i):
    future = command.ask(scene, i)
    await asyncio.sleep(0)
    answer = future.cancel()
    return answer, await outcome_of(future)


async def cancel_once_taken(command, scene, i):
    future = command.ask(scene, i)
    held_until(lambda: command.took_effect(scene, i))
    answer = future.cancel()
    assert answer is False
    return answer, await outcome_of(future)


async def cancel_task_once_taken(command, scene, i):
    task = asyncio.create_task(awaiting(command.ask(scene, i)))
    await asyncio.sleep(0)
    held_until(lambda: command.took_effect(scene, i))
    task.cancel()
    got = await outcome_of(task)
    assert got == "taken"
    return None, got


async def wait_for_no_time(command, scene, i):
    return None, await outcome_of(asyncio.wait_for(command.ask(scene, i), 0))


async def timeout_soon(command, scene, i):
    async def bounded():
        async with asyncio.timeout(0.001):
            return await command.ask(scene, i)

    return None, await outcome_of(bounded())


class SiblingFailed(Exception):
    pass


async def failing_sibling(command, scene, i):
    async def fail():
        raise SiblingFailed()

    future = command.ask(scene, i)
    try:
        async with asyncio.TaskGroup() as group:
            task = group.create_task(awaiting(future))
            group.create_task(fail())
    except* SiblingFailed:
        pass
    return None, "withdrawn" if task.cancelled() else "taken"


WAYS = [cancel_at_once, cancel_on_first_round, cancel_once_taken, cancel_task_once_taken, wait_for_no_time,
        timeout_soon, failing_sibling]


def two_model_catalog(provider, directory):
    """The mock's catalog with a second model that offers thinking levels."""
    with open(provider.catalog_path) as f:
        catalog = json.load(f)
    models = catalog["providers"]["mock"]["models"]
    models.append(dict(models[0], id="mock-2", name="Mock 2", reasoning=True))
    models[0]["reasoning"] = True
    path = os.path.join(str(directory), "two-models.json")
    with open(path, "w") as f:
        json.dump(catalog, f)
    return path


@pytest.mark.parametrize("base,debug", LOOPS, ids=[f"{b}-{'debug' if d else 'plain'}" for b, d in LOOPS])
@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_a_command_given_up_is_withdrawn_only_when_it_left_no_trace(name, base, debug, tmp_path):
    command = COMMANDS[name]()
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    # Everything but the newest words is old enough to be summarized.
    settings.write_text(json.dumps({"compaction": {"keepRecentTokens": 1}}))

    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": f"reply {k}"}] for k in range(40)])
        options = mock_options(provider, tmp_path / "w", session="create", session_dir=str(tmp_path / "sessions"))
        options["models_file"] = two_model_catalog(provider, tmp_path)
        session = await Session.create(options)
        scene = Scene(session, provider, str(tmp_path))
        got = []
        for i, way in enumerate(WAYS):
            await command.before(scene, i)
            answer, outcome = await way(command, scene, i)
            # Whatever the command set going has ended.
            await asyncio.wait_for(session.wait_idle(), 30)
            effect = await asyncio.to_thread(command.took_effect, scene, i)
            got.append((way.__name__, answer, outcome, effect))
        return got

    for way, answer, outcome, effect in run(main(), loop_factory=loop_factory(base, debug)):
        # The await ends as the command went, and cancel() said so.
        assert effect == (outcome == "taken"), (way, answer, outcome, effect)
        if answer is not None:
            assert answer == (outcome == "withdrawn"), (way, answer, outcome, effect)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except OSError:
        return False
    return True


def stays_listening(port):
    """Whether the port still listens once a stopped listener had time to
    close (polled within a bound)."""
    for _ in range(500):
        if not listening(port):
            return False
        threading.Event().wait(0.01)
    return True


@pytest.mark.parametrize("base,debug", LOOPS, ids=[f"{b}-{'debug' if d else 'plain'}" for b, d in LOOPS])
def test_a_start_given_up_leaves_nothing_running_and_a_start_taken_gives_its_object(base, debug, tmp_path):
    # The ways that need no effect to wait for: a start has none outside.
    ways = [cancel_at_once, cancel_on_first_round, wait_for_no_time, timeout_soon, failing_sibling]

    class Start(Command):
        def __init__(self, kind):
            self.kind = kind
            self.future = None

        def ask(self, scene, i):
            if self.kind == "mock":
                return self.keep(MockProvider.start(str(scene.directory / f"mock-{i}"), []))
            return self.keep(Session.create(mock_options(scene.provider, scene.directory / "w", session="create",
                                                         session_dir=str(scene.directory / "sessions"))))

        def keep(self, future):
            self.future = future
            return future

        def made(self):
            # Read from the future itself: a done-callback may not have run
            # yet when an await found the future already resolved.
            future = self.future
            if not future.done() or future.cancelled() or future.exception() is not None:
                return None
            return future.result()

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        scene = Scene(None, provider, tmp_path)
        got = []
        files_before = 0
        for kind in ("mock", "session"):
            start = Start(kind)
            for i, way in enumerate(ways):
                answer, outcome = await way(start, scene, i)
                made = start.made()
                if kind == "mock":
                    # A start given up never began: it made no directory.
                    catalog = tmp_path / f"mock-{i}" / "models.json"
                    serving = catalog.exists()
                    if serving:
                        with open(catalog) as f:
                            port = int(json.load(f)["providers"]["mock"]["baseUrl"].split(":")[2].split("/")[0])
                        serving = await asyncio.to_thread(listening if made is not None else stays_listening, port)
                    else:
                        serving = (tmp_path / f"mock-{i}").exists()
                else:
                    # A session given up never began: it made no file.
                    files = list((tmp_path / "sessions").glob(f"**/*")) if (tmp_path / "sessions").exists() else []
                    serving = made is not None or len(files) > files_before
                    files_before = len(files)
                got.append((kind, way.__name__, answer, outcome, made is not None, serving))
                del made
                start.future = None
        return got

    for kind, way, answer, outcome, made, serving in run(main(), loop_factory=loop_factory(base, debug)):
        assert made == serving == (outcome == "taken"), (kind, way, answer, outcome, made, serving)
        if answer is not None:
            assert answer == (outcome == "withdrawn"), (kind, way, answer, outcome)
