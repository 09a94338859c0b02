"""A program that closes its session while a reply streams and ends right
after keeps that reply: `await aclose()`, and `close()` off the loop's
thread, return once the stopped reply is stored, however the process then
ends (a return, `os._exit`, SIGTERM); a `close()` on the loop's thread
returns at once and the normal end of the program still stores it; on
asyncio's loop and on uvloop."""

import json
import signal
import textwrap
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from test_shutdown import prelude, run_script

SAID = "Half of the answer"


class HeldReplyServer:
    """A chat-completions server that streams the start of a reply and then
    holds it for as long as the process lives."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers["content-length"]))
                choice = {"index": 0, "delta": {"role": "assistant", "content": SAID}, "finish_reason": None}
                data = b"data: " + json.dumps({"id": "c", "object": "chat.completion.chunk",
                                               "choices": [choice]}).encode() + b"\n\n"
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                threading.Event().wait()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server.server_address[1]


PROGRAM = """
from conftest import catalog_pointing_at
from test_close_then_exit import HeldReplyServer
import signal

async def main():
    server = HeldReplyServer()
    provider = await start_mock(os.path.join(home, "mock"), [])
    catalog = catalog_pointing_at(provider.catalog_path, home, server.port, "held-models.json")
    session = await Session.create(mock_options(provider, os.path.join(home, "w"), models_file=catalog,
                                                session="create"))
    print((await session.execute({"type": "get_state"}))["data"]["sessionFile"], flush=True)
    stream = session.events()
    session.prompt_detached("hello")
    while True:
        event = await next_event(stream)
        if event["type"] == "message_update" and event["assistantMessageEvent"]["type"] == "text_delta":
            break
"""

# How the program closes the session, and the endings after which that
# close keeps the stopped reply ("close" on the loop's thread does not wait:
# only the program's normal end is left to store it).
CLOSES = {
    "aclose": ("await session.aclose()", ("os_exit", "return", "sigterm")),
    "close_off_the_loop": ("await asyncio.to_thread(session.close)", ("os_exit", "return", "sigterm")),
    "close_on_the_loop": ("session.close()", ("return",)),
    "async_with_exit": ("await session.__aexit__(None, None, None)", ("os_exit", "return", "sigterm")),
}

# What the program does right after the close.
ENDINGS = {
    "return": ("", 0),
    "os_exit": ("os._exit(0)", 0),
    "sigterm": ("os.kill(os.getpid(), signal.SIGTERM)", -signal.SIGTERM),
}

LOOPS = {
    "asyncio": "asyncio.run(main())",
    "uvloop": "import uvloop\nwith asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:\n    runner.run(main())",
}


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("close,ending", [(c, e) for c, (_, endings) in sorted(CLOSES.items()) for e in endings])
def test_close_then_the_end_of_the_process_keeps_the_stopped_reply(close, ending, loop, tmp_path):
    last, code = ENDINGS[ending]
    closing = CLOSES[close][0]
    script = (prelude() + textwrap.dedent(PROGRAM) + "    " + closing + "\n    " + last + "\n" + LOOPS[loop] +
              "\n")
    done = run_script(script, tmp_path, code)
    path = done.stdout.splitlines()[0]
    with open(path) as f:
        entries = [json.loads(line) for line in f if line.strip()]
    messages = [e["message"] for e in entries if e.get("type") == "message"]
    assert [m["role"] for m in messages] == ["user", "assistant"], entries
    reply = messages[1]
    assert reply["stopReason"] == "aborted"
    assert [block.get("text") for block in reply["content"] if block["type"] == "text"] == [SAID]
