"""A first session: the scripted offline provider answers a prompt with a
tool call and a text reply; the events are printed as they arrive."""

import asyncio
import json
import tempfile
from pathlib import Path
from typing import Any

import ralo_sdk

# Annotated: a literal kept in a variable is otherwise inferred without the
# shape of its pieces.
SCRIPT: ralo_sdk.Script = [
    # The first reply asks to read a file ...
    [
        {"text": "Let me look at the notes first."},
        {"toolCall": {"id": "call_1", "name": "read", "arguments": {"path": "notes.txt"}}},
    ],
    # ... and the second answers with what the tool returned.
    [{"text": "The notes say: ship on Friday."}],
]


def describe(event: dict[str, Any]) -> str:
    kind: str = event["type"]
    if kind == "message_update":
        inner = event["assistantMessageEvent"]
        if inner["type"] == "text_delta":
            return f"  text: {inner['delta']!r}"
        return f"  {inner['type']}"
    if kind == "tool_execution_start":
        return f"tool {event['toolName']} {json.dumps(event['args'])}"
    if kind == "message_end" and event["message"].get("stopReason") == "error":
        return f"message_end: the model call failed: {event['message'].get('errorMessage')}"
    if kind == "tool_execution_end":
        text = "".join(c.get("text", "") for c in event["result"]["content"])
        return f"tool result ({'error' if event['isError'] else 'ok'}): {text.strip()!r}"
    return kind


def final_reply(events: list[dict[str, Any]]) -> tuple[str, str | None]:
    """The text of the run's last assistant message and, when its model call
    failed, why. A failed run (a refused key, an HTTP error, an unreachable
    server, a reply that cannot be read) raises nothing: its last assistant
    message ends with stopReason "error" and the reason in errorMessage."""
    for event in reversed(events):
        if event["type"] == "message_end" and event["message"].get("role") == "assistant":
            message = event["message"]
            text = "".join(c["text"] for c in message["content"] if c["type"] == "text")
            return text, message.get("errorMessage") if message.get("stopReason") == "error" else None
    return "", None


async def prompt_and_print(session: ralo_sdk.Session, text: str) -> list[dict[str, Any]]:
    """Runs one prompt, printing its events as they arrive; returns them.
    A prompt the session refuses (an empty or blank text, or a run already
    going) raises RaloError from prompt_detached at once: no run begins and
    no event comes for it."""
    events = session.events()  # subscribed before the prompt: no event missed
    session.prompt_detached(text)
    seen: list[dict[str, Any]] = []
    async for event in events:
        seen.append(event)
        print(describe(event))
        # Not agent_end: a failed attempt that is retried ends with its own
        # agent_end. The run is over at agent_settled, also when it failed:
        # see final_reply.
        if event["type"] == "agent_settled":
            break
    return seen


async def main() -> None:
    print(f"ralo_sdk {ralo_sdk.__version__}")
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp) / "project"
        work.mkdir()
        (work / "notes.txt").write_text("ship on Friday\n")

        provider = await ralo_sdk.MockProvider.start(str(Path(tmp) / "mock"), SCRIPT)
        session = await ralo_sdk.Session.create(
            {"cwd": str(work), "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"}
        )
        try:
            seen = await prompt_and_print(session, "What do my notes say?")
        except ralo_sdk.RaloError as refused:
            print(f"not sent: {refused}")
            seen = []

        print()
        answer, error = final_reply(seen)
        print(f"run failed: {error}" if error is not None else f"answer: {answer}")
        print(f"model calls served: {len(provider.requests())}")
        session.close()
        provider.stop()


if __name__ == "__main__":
    asyncio.run(main())
