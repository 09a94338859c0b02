"""Every test runs with a temporary HOME and working directory, so nothing
reads or writes the user's own configuration, and never through a proxy."""

import asyncio
import os

import pytest


@pytest.fixture(autouse=True)
def isolated_home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for var in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost,::1")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost,::1")
    monkeypatch.chdir(work)
    return work


def run(coro, timeout=60):
    """Runs one coroutine on a fresh loop, bounded in time so a fault hangs
    no run of the suite."""

    async def bounded():
        return await asyncio.wait_for(coro, timeout)

    return asyncio.run(bounded())


async def start_mock(directory, script):
    from ralo_sdk import MockProvider

    return await MockProvider.start(str(directory), script)


def mock_options(provider, cwd, **extra):
    options = {
        "cwd": str(cwd),
        "models_file": provider.catalog_path,
        "provider": "mock",
        "model": "mock-1",
    }
    options.update(extra)
    return options


async def next_event(stream, timeout=30):
    return await asyncio.wait_for(stream.__anext__(), timeout)


async def events_until(stream, last="agent_settled", timeout=30):
    """Events up to and including the first of type `last`."""
    seen = []
    while True:
        event = await next_event(stream, timeout)
        seen.append(event)
        if event["type"] == last:
            return seen
