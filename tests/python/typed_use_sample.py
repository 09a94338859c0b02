"""Type-checked, never run, by test_typing.py with `mypy --strict`: every line
marked `# error: <code>` must draw that error and no other line may draw
one. The correct part is how a program uses the package."""

import asyncio
import pathlib
from typing import Any

import ralo_sdk
from ralo_sdk import EventStream, MockProvider, RaloError, Script, Session, SessionOptions

# Kept in variables, as a program often does: annotated with the shapes.
SCRIPT: Script = [
    [{"text": "Let me look."}, {"toolCall": {"name": "read", "arguments": {"path": "notes.txt"}}}],
    [{"text": "Done."}],
]


async def correct_use(tmp: str) -> str:
    provider: MockProvider = await MockProvider.start(tmp, [
        [{"text": "Let me look."},
         {"toolCall": {"id": "call_1", "name": "read", "arguments": {"path": "notes.txt"}}}],
        [{"text": "Done."}],
    ])
    session: Session = await Session.create(
        {"cwd": tmp, "models_file": provider.catalog_path, "provider": "mock", "event_capacity": 64})
    again: MockProvider = await MockProvider.start(tmp, SCRIPT)
    options: SessionOptions = {"cwd": tmp, "models_file": again.catalog_path, "provider": "mock", "tools": ["read"]}
    options["event_capacity"] = 64
    other: Session = await Session.create(options)
    events: EventStream = session.events()
    run = asyncio.ensure_future(session.prompt("What do my notes say?"))
    async for event in events:
        kind: str = event["type"]
        if event["type"] == "message_end" and event["message"]["role"] == "assistant":
            reason: ralo_sdk.StopReason = event["message"]["stopReason"]
            tokens: int = event["message"]["usage"]["totalTokens"]
            blocks: list[ralo_sdk.ContentBlock] = event["message"]["content"]
            print(reason, tokens, [b["text"] for b in blocks if b["type"] == "text"])
        if kind == "agent_settled":
            break
    await run
    await session.prompt("And this?", images=[{"type": "image", "data": "AAAA", "mimeType": "image/png"}],
                         streaming_behavior="followUp")
    session.prompt_detached("more", streaming_behavior="steer")
    session.steer("look again")
    session.follow_up("then stop")
    response: dict[str, Any] = await session.execute({"type": "set_auto_retry", "enabled": False})
    await asyncio.wait_for(session.wait_idle(), 5)
    first: ralo_sdk.Event = await asyncio.wait_for(events.__anext__(), 1)
    requests: list[dict[str, Any]] = provider.requests()
    session.abort()
    session.close()
    async with await Session.create({"cwd": pathlib.Path(tmp), "session_dir": pathlib.Path(tmp) / "s"}) as kept:
        await kept.prompt("kept")
    with await Session.create(options) as plain:
        plain.abort()
    provider.stop()
    try:
        await session.prompt(" ")
    except RaloError as err:
        return f"{err} {response['success']} {first['type']} {len(requests)} {other.events()}"
    return ralo_sdk.__version__


async def wrong_use(tmp: str, session: Session, provider: MockProvider) -> None:
    await Session.create("options")  # error: arg-type
    await session.prompt(42)  # error: arg-type
    await session.prompt("x", streaming_behavior="later")  # error: arg-type
    session.prompt_detached("x", images=[])  # error: call-arg
    text: str = await session.execute({"type": "ping"})  # error: assignment
    session.steer()  # error: call-arg
    session.abort(True)  # error: call-arg
    await session.events()  # error: misc
    await MockProvider.start(tmp.encode(), [])  # error: arg-type
    await MockProvider.start(tmp, {"text": "a turn, not a script"})  # error: dict-item
    await MockProvider.start(tmp, [[{"txt": "a misspelt key"}]])  # error: list-item
    await MockProvider.start(tmp, [[{"toolCall": {"id": "call_1"}}]])  # error: typeddict-item
    await Session.create({"cwd": tmp, "event_capacity": "64"})  # error: typeddict-item
    await Session.create({"cwd": tmp, "thinking_level": "highest"})  # error: typeddict-item
    provider.catalog_path = "elsewhere"  # error: misc
    count: int = provider.requests()  # error: assignment
    session.reset()  # error: attr-defined
    event = await session.events().__anext__()
    if event["type"] == "message_end":
        print(event["message"]["stopReason"])  # error: typeddict-item
    print(event["delta"])  # error: typeddict-item


class OwnSession(Session):  # error: misc
    pass
