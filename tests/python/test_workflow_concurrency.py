"""A workflow runs as many agents at once as its authoring prompt tells the
model ("up to 16 agents running at once"), whatever the host's processor
count: agents wait on the network, not on the processor. A host limited to
2 or 8 processors runs a parallel of 50 steps against a fake model that
holds each child's request until 16 are waiting (or all that are left), and
counts the most requests in flight."""

import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import catalog_pointing_at, mock_options, run, start_mock
from test_workflow_relaunch import META, text_of, text_reply, tool_reply

STEPS = 50
SCRIPT = META + "return parallel([" + ", ".join(f"() => agent('step {i}')" for i in range(STEPS)) + "])"
HOST = """
import asyncio, json, sys
from ralo_sdk import Session

async def main():
    session = await Session.create(json.loads(sys.argv[1]))
    await session.prompt("Please run a workflow.")

asyncio.run(main())
"""


class HoldingModel:
    """The parent runs SCRIPT; each child's request waits until as many as
    the engine may run at once are waiting (16, or all the steps left) and
    then all of them are answered. A wait that never fills ends after a
    bound and is counted as stuck, so a fault fails the test instead of
    hanging it: once one is stuck, none waits."""

    def __init__(self, at_once):
        self.at_once = at_once
        self.cond = threading.Condition()
        self.waiting = 0
        self.released = 0
        self.epoch = 0
        self.in_flight = 0
        self.most_in_flight = 0
        self.stuck = 0
        self.tool_results = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["content-length"])))
                reply = outer.answer(body["messages"])
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                try:
                    self.wfile.write(reply)
                except OSError:
                    pass

        class Server(ThreadingHTTPServer):
            request_queue_size = 128
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def answer(self, messages):
        system = text_of(messages[0]) if messages and messages[0]["role"] == "system" else ""
        if "You are child agent" not in system:
            if messages[-1]["role"] == "tool":
                self.tool_results.append(text_of(messages[-1]))
                return text_reply("finished")
            return tool_reply(f"run-{len(messages)}", "run_workflow", {"script": SCRIPT})
        prompt = text_of(next(m for m in messages if m["role"] == "user"))
        with self.cond:
            self.in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self.in_flight)
            self.waiting += 1
            mine = self.epoch
            if self.stuck or self.waiting == min(self.at_once, STEPS - self.released):
                self.released += self.waiting
                self.waiting = 0
                self.epoch += 1
                self.cond.notify_all()
            elif not self.cond.wait_for(lambda: self.epoch != mine, 20):
                # Never filled: let every waiter go, and say so.
                self.stuck += 1
                self.released += self.waiting
                self.waiting = 0
                self.epoch += 1
                self.cond.notify_all()
            # Out of flight before the answer leaves: the engine starts the
            # next step only once it has it.
            self.in_flight -= 1
        return text_reply(f"[{prompt}]")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def cpus(count):
    available = sorted(os.sched_getaffinity(0))
    return set(available[:count])


@pytest.mark.parametrize("processors", [2, 8])
def test_a_parallel_runs_as_many_agents_at_once_as_the_model_is_told(processors, tmp_path):
    import ralo_sdk

    settings = tmp_path / "home" / ".ralo" / "agent" / "settings.json"
    settings.parent.mkdir(parents=True)
    settings.write_text(json.dumps({"subagents": {"enabled": True}}))
    model = HoldingModel(16)
    try:
        async def options():
            provider = await start_mock(tmp_path / "mock", [])
            models = catalog_pointing_at(provider.catalog_path, tmp_path, model.server.server_address[1], "m.json")
            return mock_options(provider, tmp_path / "work", models_file=models)

        host_options = run(options())
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(ralo_sdk.__file__))))
        allowed = cpus(processors)
        done = subprocess.run([sys.executable, "-c", HOST, json.dumps(host_options)], env=env, capture_output=True,
                              text=True, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, allowed))
        assert done.returncode == 0, done.stderr
        assert model.stuck == 0, (model.most_in_flight, model.released)
        assert model.most_in_flight == 16, model.tool_results
        [result] = model.tool_results
        assert f"[workflow: {STEPS} agents across 1 phases," in result, result[-200:]
        assert all(f"[step {i}]" in result for i in range(STEPS))
    finally:
        model.close()
