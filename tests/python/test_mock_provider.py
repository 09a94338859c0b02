import asyncio
import json
import os
import threading
import urllib.request

import pytest

from conftest import run
from ralo_sdk import _ralo
from ralo_sdk._ralo import MockProvider, RaloError


def post_chat(port_url, body):
    req = urllib.request.Request(
        port_url + "/chat/completions",
        data=json.dumps(body).encode(),
        headers={"content-type": "application/json"},
    )
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        return resp.read().decode()


def reply_parts(sse):
    """The streamed text and tool calls of one chat-completions reply."""
    text, calls = "", []
    for line in sse.splitlines():
        if not line.startswith("data: ") or line == "data: [DONE]":
            continue
        for choice in json.loads(line[6:]).get("choices", []):
            delta = choice.get("delta", {})
            text += delta.get("content") or ""
            calls += delta.get("tool_calls") or []
    return text, calls


def base_url(provider):
    with open(provider.catalog_path) as f:
        catalog = json.load(f)
    return catalog["providers"]["mock"]["baseUrl"]


BAD_SCRIPTS = [
    ({"text": "hi"}, "the script must be a list of turns"),
    ([{"text": "hi"}], "each turn must be a list of pieces"),
    ([["hi"]], "each piece must have a 'text' or 'toolCall' key"),
    ([[{"other": 1}]], "each piece must have a 'text' or 'toolCall' key"),
    ([[{"text": 5}]], "each piece must have a 'text' or 'toolCall' key"),
    ([[{"toolCall": "read"}]], "a toolCall needs a name"),
    ([[{"toolCall": {"id": "x"}}]], "a toolCall needs a name"),
    ([[{"toolCall": {"name": 3}}]], "a toolCall needs a name"),
]


@pytest.mark.parametrize("script,message", BAD_SCRIPTS)
def test_bad_script_is_refused_by_the_call_before_anything_starts(tmp_path, script, message):
    target = tmp_path / "never" / "made"
    # No event loop runs: the script is checked first.
    with pytest.raises(ValueError) as err:
        MockProvider.start(str(target), script)
    assert str(err.value) == message
    assert not target.exists()


def test_directory_must_be_a_str(tmp_path):
    with pytest.raises(TypeError) as err:
        MockProvider.start(tmp_path, [])
    assert str(err.value) == "'PosixPath' object is not an instance of 'str'"
    assert err.value.__notes__ == ["while processing 'directory'"]


def test_start_without_a_loop_raises_runtime_error(tmp_path):
    with pytest.raises(RuntimeError, match="no running event loop"):
        MockProvider.start(str(tmp_path), [])


def test_script_values_without_json_form_are_refused(tmp_path):
    with pytest.raises(TypeError, match="^JSON cannot represent NaN or infinity$"):
        MockProvider.start(str(tmp_path), [[{"text": "x", "n": float("nan")}]])


def test_lifecycle_catalog_requests_and_stop(tmp_path):
    directory = tmp_path / "a" / "b"
    script = [
        [{"text": "hello"}],
        [{"text": 7, "toolCall": {"name": "read", "id": 7}}],
        [{"text": "both", "toolCall": {"name": "ignored"}}],
    ]

    async def to_thread(fn, *args):
        return await asyncio.get_running_loop().run_in_executor(None, fn, *args)

    async def main():
        provider = await MockProvider.start(str(directory), script)
        assert provider.catalog_path == os.path.join(str(directory), "models.json")
        catalog = json.loads(open(provider.catalog_path).read())
        assert list(catalog["providers"]) == ["mock"]
        assert provider.requests() == []
        url = base_url(provider)
        bodies = [
            {"model": "mock-1", "stream": True, "messages": [{"role": "user", "content": str(i)}], "b": 1, "a": 2}
            for i in range(3)
        ]
        replies = []
        for body in bodies:
            replies.append(await to_thread(post_chat, url, body))
        return provider, replies, bodies

    provider, replies, bodies = run(main())
    parts = [reply_parts(r) for r in replies]
    assert parts[0] == ("hello", [])
    # A non-string "text" with a valid toolCall is a tool call whose id
    # falls back to "call_1" and whose arguments default to an empty object.
    (call,) = parts[1][1]
    assert (call["id"], call["function"]["name"], json.loads(call["function"]["arguments"])) == ("call_1", "read", {})
    # A string "text" wins over "toolCall".
    assert parts[2] == ("both", [])
    recorded = provider.requests()
    assert recorded == bodies
    assert list(recorded[0]) == ["model", "stream", "messages", "b", "a"]
    provider.stop()
    provider.stop()
    assert provider.requests() == []
    with pytest.raises(RuntimeError, match="^the mock provider was already stopped$"):
        provider.catalog_path
    # The catalog stays behind.
    assert (directory / "models.json").exists()


def test_start_failure_is_a_ralo_error_with_the_os_text(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")

    async def main():
        await MockProvider.start(str(blocker / "sub"), [])

    with pytest.raises(RaloError) as err:
        run(main())
    assert str(err.value).endswith("(os error 20)")


def test_a_directory_holding_a_nul_byte_is_refused_before_anything_is_made(tmp_path):
    async def main():
        await MockProvider.start(str(tmp_path / "a") + "\0b", [])

    with pytest.raises(RaloError) as err:
        run(main())
    assert str(err.value) == 'path contains a NUL byte: "' + str(tmp_path / "a") + '\\0b"'
    assert not (tmp_path / "a").exists()


def test_stop_races_with_readers_without_harm(tmp_path):
    async def main():
        return await MockProvider.start(str(tmp_path), [[{"text": "x"}]])

    provider = run(main())
    errors = []

    def reader():
        for _ in range(2000):
            try:
                provider.requests()
                provider.catalog_path
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    stop_errors = []
    for _ in range(200):
        try:
            provider.stop()
        except RuntimeError as e:
            stop_errors.append(str(e))
    for t in threads:
        t.join()
    assert set(stop_errors) <= {"Already borrowed"}
    assert set(errors) <= {"Already mutably borrowed", "the mock provider was already stopped"}
