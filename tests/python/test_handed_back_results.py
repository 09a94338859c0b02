"""What a child agent (`wait_agent`) or a workflow (`run_workflow`) hands
back to its parent is a tool result like the parent's own `bash` output:
cut to the same limits with the same notice, its whole text kept in the
file the notice names, and no cause to compact the parent's earlier turns.
Each case gives the same text three ways, on parents of several windows,
and compares what the parent's next request holds of it."""

import json
import os
import re

import pytest

from conftest import AnsweringServer, mock_options, run, start_mock
from ralo_sdk import Session
from test_workflow_relaunch import text_of, text_reply, tool_reply

NOTICE = re.compile(r"\[Showing lines \d+-\d+ of \d+(?: \([0-9.]+KB limit\))?\. Full output: ([^\]]+)\]")


def dense_text(size):
    """`size` bytes of numbered lines of 150 bytes, the last without a line feed."""
    lines = []
    total = 0
    n = 0
    while total < size:
        line = f"row {n:06d} " + "".join(chr(97 + (n * 7 + i) % 26) for i in range(139))
        lines.append(line)
        total += len(line) + 1
        n += 1
    return "\n".join(lines)[:size].rstrip()


SCRIPT = "export const meta = { name: 'hand-back', description: 'd' }\nreturn await agent('give')"

# The parent's calls for each way of getting the text: (tool, arguments) in order.
WAYS = {
    "own bash": [("bash", {"command": "cat big.txt"})],
    "child": [("spawn_agent", {"task_name": "c", "prompt": "give"}),
              ("wait_agent", {"targets": ["c"], "timeout_ms": 600000})],
    "workflow": [("run_workflow", {"script": SCRIPT})],
}


class HandBackModel:
    """The parent makes the calls of its way, one per request, then says
    "finished"; a child answers its prompt with the text. Keeps the text of
    the tool message the parent's last request ends with."""

    def __init__(self, text):
        self.calls = []
        self.text = text
        self.last_result = None
        self.server = AnsweringServer(lambda body: (200, "text/event-stream", self.answer(body["messages"])))

    def answer(self, messages):
        system = text_of(messages[0]) if messages and messages[0]["role"] == "system" else ""
        if "You are child agent" in system:
            return text_reply(self.text)
        done = sum(1 for m in messages if m["role"] == "tool")
        if done:
            self.last_result = text_of(messages[-1])
        if done < len(self.calls):
            name, arguments = self.calls[done]
            return tool_reply(f"call-{done}", name, arguments)
        return text_reply("finished")

    def close(self):
        self.server.close()


async def hand_back(tmp_path, model, way, window):
    """What the parent's last request holds of the model's text got `way`
    on a parent of `window` tokens, and how many compactions ran."""
    text = model.text
    model.calls = WAYS[way]
    model.last_result = None
    provider = await start_mock(tmp_path / "mock", [])
    catalog = json.loads(open(provider.catalog_path).read())
    catalog["providers"]["mock"]["baseUrl"] = f"http://127.0.0.1:{model.server.port}/v1"
    catalog["providers"]["mock"]["models"][0]["contextWindow"] = window
    models = tmp_path / "models.json"
    models.write_text(json.dumps(catalog))
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "big.txt").write_text(text)
    session = await Session.create(mock_options(provider, cwd, models_file=str(models)))
    events = session.events()
    await session.prompt("Get the text, run a workflow if you like.")
    compactions = 0
    while True:
        event = await events.__anext__()
        if event["type"] == "compaction_start":
            compactions += 1
        if event["type"] == "agent_settled":
            break
    # The files a session without a session file names go when it is closed:
    # read the one the result names while it is open.
    found = NOTICE.search(shown_of(way, model.last_result or ""))
    saved = None
    if found:
        with open(found.group(1)) as f:
            saved = f.read()
    session.close()
    provider.stop()
    return text, model.last_result, compactions, saved


def shown_of(way, result):
    """The part of the parent's tool message that carries the text."""
    if way == "child":
        try:
            [agent] = json.loads(result)["agents"]
        except json.JSONDecodeError:
            return result  # cut further to fit a small window
        return agent["result"]
    if way == "workflow":
        return result.rsplit("\n\n[workflow:", 1)[0]
    return result


# (text size, parent window): a small text stays whole; a big one keeps
# what the bash tool keeps (its limit of 50 KB; on a window too small for
# that, what the parent's own output keeps), without compaction where the
# window holds it.
CASES = [
    (1_000, 8_000),
    (200_000, 8_000),
    (200_000, 32_000),
    (200_000, 64_000),
    (200_000, 128_000),
    (1_000_000, 200_000),
]


@pytest.mark.parametrize("size,window", CASES)
def test_a_handed_back_text_is_kept_as_the_parents_own_output_is(size, window, tmp_path):
    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True, exist_ok=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))

    model = HandBackModel(dense_text(size))

    async def main():
        got = {}
        for way in WAYS:
            case = tmp_path / way.replace(" ", "-")
            case.mkdir()
            got[way] = await hand_back(case, model, way, window)
        return got

    try:
        got = run(main())
    finally:
        model.close()
    own_text, own_result, own_compactions, _ = got["own bash"]
    own_shown = shown_of("own bash", own_result)
    for way, (text, result, compactions, saved) in got.items():
        shown = shown_of(way, result)
        assert compactions == own_compactions, (way, compactions, own_compactions)
        if window >= 32_000:
            assert compactions == 0, way
        if size <= 1_000:
            assert text in shown, way
            assert "[Showing lines" not in shown, way
            continue
        # Kept about as much as the parent's own output keeps, and far less
        # than the whole.
        assert abs(len(shown) - len(own_shown)) <= 1_000, (way, len(shown), len(own_shown))
        assert len(shown) <= 52_000, (way, len(shown))
        if window < 32_000:
            continue  # a window this small holds no result of this size whole, the parent's own neither
        assert len(shown) >= 45_000, (way, len(shown))
        # The notice names the file that holds the whole text.
        found = NOTICE.search(shown)
        assert found, (way, shown[-300:])
        assert saved is not None and saved.rstrip("\n") == text, way
        assert not os.path.exists(found.group(1)), way
