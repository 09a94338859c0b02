"""Python values to JSON: the refusals, seen through the one argument that
is converted before any event loop is needed (a mock provider's script).
The values that do convert come back through the engine in the session
tests."""

import asyncio
import json

import pytest

from conftest import run
from ralo_sdk._ralo import MockProvider


class Opaque:
    pass


class BadIter:
    def __iter__(self):
        raise KeyError("from the iterator")


def self_list():
    v = []
    v.append(v)
    return v


def self_dict():
    v = {}
    v["me"] = [v]
    return v


def nested(depth):
    v = "leaf"
    for _ in range(depth):
        v = [v]
    return v


REFUSED = [
    (float("nan"), TypeError, "JSON cannot represent NaN or infinity"),
    (float("-inf"), TypeError, "JSON cannot represent NaN or infinity"),
    (2**64, TypeError, "cannot convert int to JSON"),
    (-(2**63) - 1, TypeError, "cannot convert int to JSON"),
    ({1: "x"}, TypeError, "JSON object keys must be strings"),
    ({"ok": 1, 2: float("nan")}, TypeError, "JSON object keys must be strings"),
    (1j, TypeError, "cannot convert complex to JSON"),
    (Opaque(), TypeError, "cannot convert Opaque to JSON"),
    (BadIter(), TypeError, "cannot convert BadIter to JSON"),
    (self_list(), ValueError, "cannot convert a value that contains itself to JSON"),
    (self_dict(), ValueError, "cannot convert a value that contains itself to JSON"),
    (nested(200), ValueError, "cannot convert a value nested deeper than 127 levels to JSON"),
    (nested(100_000), ValueError, "cannot convert a value nested deeper than 127 levels to JSON"),
]


@pytest.mark.parametrize("value,kind,message", REFUSED)
def test_refusals(tmp_path, value, kind, message):
    with pytest.raises(kind) as err:
        MockProvider.start(str(tmp_path), [[{"text": "x", "extra": value}]])
    assert str(err.value) == message
    assert not getattr(err.value, "__notes__", None)


def test_errors_of_the_value_itself_pass_unchanged(tmp_path):
    def gen():
        yield 1
        raise LookupError("broken generator")

    with pytest.raises(LookupError, match="broken generator"):
        MockProvider.start(str(tmp_path), [[{"text": "x", "extra": gen()}]])
    with pytest.raises(UnicodeEncodeError):
        MockProvider.start(str(tmp_path), [[{"text": "\ud800"}]])


def test_dict_changed_while_converted(tmp_path):
    d = {"a": 1}

    def grow():
        d["b"] = 2
        yield 1

    d["g"] = grow()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        MockProvider.start(str(tmp_path), [[{"text": "x", "extra": d}]])


def test_deepest_accepted_value_and_shared_subvalues(tmp_path):
    # 127 levels in all: the script's own two plus the piece.
    deep = nested(124)
    shared = [1, 2]
    with pytest.raises(RuntimeError, match="no running event loop"):
        MockProvider.start(str(tmp_path), [[{"text": "x", "extra": deep, "s": [shared, shared]}]])


class TextTwin(str):
    """A key with the text of another but its own hash: a dict holds both."""

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other


def test_wide_objects_keep_their_order_and_the_last_of_a_repeated_text(tmp_path):
    from test_mock_provider import base_url, post_chat, reply_parts

    # A million members: each used to be searched for among the ones before
    # it, minutes of work with the GIL held.
    wide = {f"k{i}": i for i in range(1_000_000)}
    repeated = {"a": 1, "b": 2, TextTwin("a"): 3}
    script = [[{"toolCall": {"name": "read", "arguments": args}}] for args in (wide, repeated)]

    async def main():
        provider = await MockProvider.start(str(tmp_path), script)
        body = {"model": "mock-1", "stream": True, "messages": [{"role": "user", "content": "x"}]}
        replies = [await asyncio.to_thread(post_chat, base_url(provider), body) for _ in script]
        provider.stop()
        return replies

    replies = run(main())
    members = []
    for reply in replies:
        (call,) = reply_parts(reply)[1]
        members.append(json.loads(call["function"]["arguments"], object_pairs_hook=list))
    assert members[0] == list(wide.items())
    assert members[1] == [("a", 3), ("b", 2)]
