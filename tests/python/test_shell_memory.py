"""Many shell commands through sessions leave the process's memory as they
found it. Runs under AddressSanitizer only (the module built with
-DRALO_SANITIZE=address and the runtime preloaded, as scripts/asan does):
each command starts on a stack of its own in the engine's memory, and
poison it left behind would surface as false reports in whatever code is
given that memory next, here seen directly in fresh mappings."""

import asyncio
import ctypes
import mmap

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session

SESSIONS = 4
COMMANDS_EACH = 50
REGION = 64 * 1024
FRESH_MAPPINGS = 256


def asan_region_is_poisoned():
    try:
        check = ctypes.CDLL(None).__asan_region_is_poisoned
    except AttributeError:
        return None
    check.restype = ctypes.c_void_p
    check.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return check


def poisoned_fresh_mappings(check):
    """How many of FRESH_MAPPINGS new mappings, all held at once so that each
    lands at an address of its own, hold poisoned bytes."""
    regions = [mmap.mmap(-1, REGION) for _ in range(FRESH_MAPPINGS)]
    try:
        poisoned = 0
        for region in regions:
            view = ctypes.c_char.from_buffer(region)
            if check(ctypes.addressof(view), REGION) is not None:
                poisoned += 1
            del view
        return poisoned
    finally:
        for region in regions:
            region.close()


def test_shell_commands_leave_no_poisoned_memory(tmp_path, isolated_home):
    check = asan_region_is_poisoned()
    if check is None:
        pytest.skip("not running under AddressSanitizer")

    async def shell_commands(provider, index):
        session = await Session.create(mock_options(provider, isolated_home))
        try:
            for i in range(COMMANDS_EACH):
                command = {"type": "bash", "command": f"echo {index}-{i}"}
                answer = await asyncio.wait_for(session.execute(command), 60)
                assert answer["success"], answer
                assert (answer["data"]["output"], answer["data"]["exitCode"]) == (f"{index}-{i}\n", 0)
        finally:
            session.close()

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        await asyncio.gather(*(shell_commands(provider, n) for n in range(SESSIONS)))

    run(main(), timeout=300)
    assert poisoned_fresh_mappings(check) == 0
