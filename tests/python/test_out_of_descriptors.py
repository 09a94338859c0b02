"""A direct command started when the host has (almost) no file descriptor
left fails naming that cause, not a missing shell; once descriptors are
free again, commands run."""

import pytest

from test_host_shapes import LOOPS, host_script, report_of
from test_shutdown import run_script

FILL = """
    async def main():
        session = await open_session()
        first = await session.execute({{"type": "bash", "command": "echo before"}})
        # Every descriptor taken but {free}.
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for fd in held[len(held) - {free}:]:
            os.close(fd)
        del held[len(held) - {free}:]
        failed = await session.execute({{"type": "bash", "command": "echo starved"}})
        for fd in held:
            os.close(fd)
        after = await session.execute({{"type": "bash", "command": "echo after"}})
        return first["data"]["output"], failed, after["data"]["output"]

    first, failed, after = run(main())
    print(json.dumps({{"first": first, "failed": [failed["success"], failed.get("error")], "after": after}}))
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("free", [0, 3])
def test_a_command_without_descriptors_says_so(free, loop, tmp_path):
    report = report_of(run_script(host_script(loop, FILL.format(free=free)), tmp_path))
    assert report["first"] == "before\n" and report["after"] == "after\n"
    success, error = report["failed"]
    assert success is False
    assert error.startswith("Could not start shell bash: too many open files in this process"), error
    assert "Install Bash" not in error
