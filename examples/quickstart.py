"""A first session: the scripted offline provider answers a prompt with a
tool call and a text reply; the events are printed as they arrive."""

import asyncio
import json
import tempfile
from pathlib import Path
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


def describe(event: ralo_sdk.Event) -> str:
    # Comparing "type" (and a message's "role") tells a type checker which
    # event it is (ralo_sdk.types).
    if event["type"] == "message_update":
        update = event["assistantMessageEvent"]
        if update["type"] == "text_delta":
            return f"  text: {update['delta']!r}"
        return f"  {update['type']}"
    if event["type"] == "tool_execution_start":
        return f"tool {event['toolName']} {json.dumps(event['args'])}"
    if event["type"] == "message_end" and event["message"]["role"] == "assistant":
        if event["message"]["stopReason"] == "error":
            return f"message_end: the model call failed: {event['message'].get('errorMessage')}"
    if event["type"] == "tool_execution_end":
        text = "".join(c["text"] for c in event["result"]["content"] if c["type"] == "text")
        return f"tool result ({'error' if event['isError'] else 'ok'}): {text.strip()!r}"
    return event["type"]


def final_reply(events: list[ralo_sdk.Event]) -> tuple[str, str | None]:
    """The text of the run's last assistant message and, when its model call
    failed, why. A failed run (a refused key, an HTTP error, an unreachable
    server, a reply that cannot be read) raises nothing: its last assistant
    message ends with stopReason "error" and the reason in errorMessage."""
    for event in reversed(events):
        if event["type"] == "message_end" and event["message"]["role"] == "assistant":
            message = event["message"]
            text = "".join(c["text"] for c in message["content"] if c["type"] == "text")
            return text, message.get("errorMessage") if message["stopReason"] == "error" else None
    return "", None


async def prompt_and_print(session: ralo_sdk.Session, text: str) -> list[ralo_sdk.Event]:
    """Runs one prompt, printing its events as they arrive; returns them.
    A prompt the session refuses (an empty or blank text, or a run already
    going) raises RaloError from prompt_detached at once: no run begins and
    no event comes for it."""
    events = session.events()  # subscribed before the prompt: no event missed
    session.prompt_detached(text)
    seen: list[ralo_sdk.Event] = []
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

        provider = await ralo_sdk.MockProvider.start(Path(tmp) / "mock", SCRIPT)
        # The session is closed at the end of the block.
        async with await ralo_sdk.Session.create(
            {"cwd": work, "models_file": provider.catalog_path, "provider": "mock", "model": "mock-1"}
        ) as session:
            try:
                seen = await prompt_and_print(session, "What do my notes say?")
            except ralo_sdk.RaloError as refused:
                print(f"not sent: {refused}")
                seen = []

        print()
        answer, error = final_reply(seen)
        print(f"run failed: {error}" if error is not None else f"answer: {answer}")
        print(f"model calls served: {len(provider.requests())}")
        provider.stop()


if __name__ == "__main__":
    asyncio.run(main())
