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


USAGE_REFUSED = "a usage piece holds 'cacheRead' and 'cacheWrite' counts, each a whole number from 0"
BAD_SCRIPTS = [
    ({"text": "hi"}, "the script must be a list of turns"),
    ([{"text": "hi"}], "each turn must be a list of pieces"),
    ([["hi"]], "each piece must have a 'text', 'toolCall' or 'usage' key"),
    ([[{"other": 1}]], "each piece must have a 'text', 'toolCall' or 'usage' key"),
    ([[{"text": 5}]], "each piece must have a 'text', 'toolCall' or 'usage' key"),
    ([[{"toolCall": "read"}]], "a toolCall needs a name"),
    ([[{"toolCall": {"id": "x"}}]], "a toolCall needs a name"),
    ([[{"toolCall": {"name": 3}}]], "a toolCall needs a name"),
    ([[{"usage": 5}]], USAGE_REFUSED),
    ([[{"usage": {"cacheRead": -1}}]], USAGE_REFUSED),
    ([[{"usage": {"cacheWrite": 1.5}}]], USAGE_REFUSED),
    ([[{"usage": {"cacheRead": "10"}}]], USAGE_REFUSED),
]


@pytest.mark.parametrize("script,message", BAD_SCRIPTS)
def test_bad_script_is_refused_by_the_call_before_anything_starts(tmp_path, script, message):
    target = tmp_path / "never" / "made"
    # No event loop runs: the script is checked first.
    with pytest.raises(ValueError) as err:
        MockProvider.start(str(target), script)
    assert str(err.value) == message
    assert not target.exists()


def test_directory_must_be_a_path(tmp_path):
    with pytest.raises(TypeError) as err:
        MockProvider.start(5, [])
    assert str(err.value) == "'int' object is not an instance of 'str' or 'os.PathLike'"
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


def final_usage(sse):
    """The usage of one chat-completions reply, from its last chunk."""
    usages = [json.loads(line[6:]).get("usage") for line in sse.splitlines()
              if line.startswith("data: ") and line != "data: [DONE]"]
    assert usages[-1] is not None and all(usage is None for usage in usages[:-1])
    return usages[-1]


def text_bytes(value):
    """The mock's count of a request's text: the bytes of every string in
    its messages and tools, keys and images left out."""
    if isinstance(value, str):
        return len(value.encode())
    if isinstance(value, list):
        return sum(text_bytes(item) for item in value)
    if isinstance(value, dict):
        return sum(text_bytes(item) for key, item in value.items() if key != "image_url")
    return 0


def tokens(size):
    return -(-size // 4)  # one token per four bytes, rounded up


# Requests of several sizes, as a session sends them: a system prompt, a
# conversation, tool definitions, an image.
REQUESTS = [
    {"model": "mock-1", "messages": []},
    {"model": "mock-1", "messages": [{"role": "user", "content": "hi"}]},
    {"model": "mock-1", "messages": [{"role": "user", "content": [
        {"type": "text", "text": "what is this?"},
        {"type": "image_url", "image_url": {"url": "data:image/png;base64," + "A" * 40000}}]}]},
    {"model": "mock-1", "messages": [{"role": "system", "content": "be brief"},
                                     {"role": "user", "content": "é" * 3000}]},
    {"model": "mock-1", "max_tokens": 4096, "tools": [{"type": "function", "function": {
        "name": "read", "description": "Read a file. " * 50, "parameters": {"type": "object"}}}],
     "messages": [{"role": "user", "content": "x" * 200000},
                  {"role": "assistant", "content": None, "tool_calls": [{"id": "c1", "type": "function", "function": {
                      "name": "read", "arguments": json.dumps({"path": "a.txt"})}}]},
                  {"role": "tool", "tool_call_id": "c1", "content": "y" * 50000}]},
]


def test_the_usage_counts_what_each_request_held_and_the_reply(tmp_path):
    async def main():
        provider = await MockProvider.start(str(tmp_path / "mock"), [
            [{"text": "Hello there"}, {"toolCall": {"id": "c", "name": "read", "arguments": {"path": "a.txt"}}}]])
        try:
            return [final_usage(await asyncio.to_thread(post_chat, base_url(provider), body)) for body in REQUESTS]
        finally:
            provider.stop()

    usages = run(main())
    # "Hello there", read and {"path":"a.txt"}: 31 bytes.
    reply = tokens(len("Hello there") + len("read") + len(json.dumps({"path": "a.txt"}, separators=(",", ":"))))
    for body, usage in zip(REQUESTS, usages):
        held = text_bytes(body.get("messages")) + text_bytes(body.get("tools"))
        assert usage == {"prompt_tokens": tokens(held), "completion_tokens": reply,
                         "total_tokens": tokens(held) + reply}, body["messages"][:1]
    prompts = [usage["prompt_tokens"] for usage in usages]
    assert prompts == sorted(prompts) and prompts[-1] > 60000  # the size, not a fixed figure


@pytest.mark.parametrize("asked,details", [
    ({"cacheRead": 600, "cacheWrite": 100}, {"cached_tokens": 600, "cache_write_tokens": 100}),
    ({"cacheRead": 900}, {"cached_tokens": 900, "cache_write_tokens": 0}),
    ({"cacheRead": 5000, "cacheWrite": 5000}, {"cached_tokens": 1000, "cache_write_tokens": 0}),  # at most the prompt
])
def test_cache_fields_only_where_the_script_asks(tmp_path, asked, details):
    body = {"model": "mock-1", "messages": [{"role": "user", "content": "z" * 3996}]}  # "user" and 3996: 1000 tokens

    async def main():
        provider = await MockProvider.start(str(tmp_path / "mock"), [[{"usage": asked}, {"text": "ok"}], [{"text": "ok"}]])
        try:
            return [final_usage(await asyncio.to_thread(post_chat, base_url(provider), body)) for _ in range(2)]
        finally:
            provider.stop()

    asking, plain = run(main())
    assert asking == {"prompt_tokens": 1000, "prompt_tokens_details": details, "completion_tokens": 1,
                      "total_tokens": 1001}
    assert plain == {"prompt_tokens": 1000, "completion_tokens": 1, "total_tokens": 1001}


def test_a_sessions_context_usage_follows_its_conversation(tmp_path):
    """Each prompt makes the conversation longer: the context usage a
    session on the mock reports is what its last request held, as a
    service would count it, plus the reply."""
    from conftest import mock_options
    from ralo_sdk import Session

    sizes = [10, 20000, 60000]

    async def main():
        provider = await MockProvider.start(str(tmp_path / "mock"), [[{"text": "noted"}]])
        session = await Session.create(mock_options(provider, tmp_path / "work"))
        seen = []
        try:
            for number, size in enumerate(sizes):
                await session.prompt(f"{number} " + "w" * size)
                stats = (await session.execute({"type": "get_session_stats"}))["data"]
                seen.append((stats["contextUsage"], stats["tokens"], provider.requests()[-1]))
        finally:
            session.close()
            provider.stop()
        return seen

    total_prompt = 0
    for (usage, totals, request), size in zip(run(main()), sizes):
        held = tokens(text_bytes(request["messages"]) + text_bytes(request.get("tools")))
        total_prompt += size
        assert held >= total_prompt // 4  # every prompt so far is in the request
        assert usage["tokens"] == held + tokens(len("noted")), usage
        assert usage["percent"] == 100 * usage["tokens"] // usage["contextWindow"]
        assert totals["cacheRead"] == 0 and totals["cacheReadAvailable"] is False
    assert usage["tokens"] > 20000 and usage["percent"] >= 15  # 80 kB of prompts in a 128,000-token window
