"""One case of test_mcp_secrets, run in a process of its own (as another
user where the case needs one): a session whose one MCP server `s` fails,
asked to list the server's tools and then for the status of every server.

Its argument is a JSON object: "base" (a folder the process may write to),
"entry" (the server's settings), "env" (variables to set first) and
"remove" (a folder removed after the session has read its configuration,
before the server starts). It prints a JSON object: "results" (the text of
each tool result), "events", "session_file" and "requests" (what the model
was sent, each as text)."""

import glob
import json
import os
import shutil
import sys


def main(case):
    from conftest import events_until, mock_options, run, start_mock
    from ralo_sdk import Session

    base = case["base"]
    home, work, sessions = (os.path.join(base, name) for name in ("home", "work", "sessions"))
    os.environ["HOME"] = home
    os.environ.update(case["env"])
    os.makedirs(os.path.join(home, ".ralo", "agent"), exist_ok=True)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(home, ".ralo", "agent", "mcp.json"), "w") as f:
        json.dump({"mcpServers": {"s": case["entry"]}}, f)
    script = [[{"toolCall": {"id": "c1", "name": "mcp", "arguments": {"action": "list", "server": "s"}}}],
              [{"toolCall": {"id": "c2", "name": "mcp", "arguments": {"action": "status"}}}],
              [{"text": "done"}]]

    async def session_run():
        provider = await start_mock(os.path.join(base, "mock"), script)
        session = await Session.create(mock_options(provider, work, session="create", session_dir=sessions))
        if case.get("remove"):
            shutil.rmtree(case["remove"])
        stream = session.events()
        session.prompt_detached("use the server")
        events = await events_until(stream, timeout=60)
        session.close()
        requests = provider.requests()
        provider.stop()
        return events, requests

    events, requests = run(session_run(), timeout=90)
    ends = [e for e in events if e["type"] == "tool_execution_end"]
    files = sorted(glob.glob(os.path.join(sessions, "**", "*.jsonl"), recursive=True))
    print(json.dumps({
        "results": ["".join(b.get("text", "") for b in e["result"]["content"]) for e in ends],
        "events": json.dumps(events),
        "session_file": "".join(open(f).read() for f in files),
        "requests": [json.dumps(r) for r in requests],
    }))


if __name__ == "__main__":
    sys.path[:0] = [os.path.dirname(os.path.abspath(__file__))]
    main(json.loads(sys.argv[1]))
