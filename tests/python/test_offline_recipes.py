"""What the docs tell authors of offline tests holds: the built-in tools'
argument table agrees with the schemas the engine sends, and turning
automatic retries off ends a run whose provider fails without a retry."""

import http.server
import re
import threading

import pytest

import readme_examples
from conftest import catalog_pointing_at, events_until, mock_options, next_event, run, start_mock
from ralo_sdk import Session

BUILT_IN = ["read", "write", "edit", "bash", "grep", "find", "ls"]


def readme_tool_table():
    """{tool: (required names, optional names)} from the table in docs/tools.md."""
    table = {}
    for cells in readme_examples.table("tool"):
        names = [re.findall(r"`([A-Za-z]+)`", cell) for cell in cells[1:]]
        table[cells[0].strip("`")] = (set(names[0]), set(names[1]))
    return table


def test_readme_tool_table_matches_the_schemas_sent_to_the_provider(tmp_path):
    async def main():
        provider = await start_mock(tmp_path / "mock", [[{"text": "ok"}]])
        session = await Session.create(mock_options(provider, tmp_path, tools=BUILT_IN))
        await session.prompt("hi")
        tools = provider.requests()[0]["tools"]
        provider.stop()
        return {t["function"]["name"]: t["function"]["parameters"] for t in tools}

    schemas = run(main())
    table = readme_tool_table()
    assert sorted(table) == sorted(BUILT_IN) == sorted(schemas)
    for name, (required, optional) in table.items():
        schema = schemas[name]
        assert required == set(schema.get("required", [])), name
        assert required | optional == set(schema["properties"]), name


class FailingProvider:
    """A loopback provider that answers every request with HTTP 503."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("content-length", 0)))
                body = b'{"error": {"message": "unavailable"}}'
                self.send_response(503)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def catalog(self, mock_catalog_path, directory):
        return catalog_pointing_at(mock_catalog_path, directory, self.server.server_port, "failing-models.json")

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def failing():
    server = FailingProvider()
    yield server
    server.close()


@pytest.mark.parametrize("retries", [True, False])
def test_turning_retries_off_ends_a_failing_run_at_once(tmp_path, failing, retries):
    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        options = mock_options(provider, tmp_path, models_file=failing.catalog(provider.catalog_path, tmp_path))
        session = await Session.create(options)
        if not retries:
            answer = await session.execute({"type": "set_auto_retry", "enabled": False})
            assert answer["success"] is True
        events = session.events()
        session.prompt_detached("hi")
        if retries:
            # The fake's failure is one the engine retries: the run waits
            # (2 s first) before trying again. Stop it there.
            kinds = []
            while not kinds or kinds[-1] != "retry":
                kinds.append((await next_event(events))["type"])
            session.abort()
            seen = await events_until(events)
        else:
            seen = await events_until(events)
            kinds = [e["type"] for e in seen]
            assert "retry" not in kinds
            ends = [e for e in seen if e["type"] == "message_end" and e["message"]["role"] == "assistant"]
            assert ends[-1]["message"]["stopReason"] == "error"
            assert "503" in ends[-1]["message"]["errorMessage"]
        await session.wait_idle()
        provider.stop()
        return seen

    run(main())
