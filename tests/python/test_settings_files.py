"""A settings file that cannot be read (a syntax error) counts as absent, as
before, and the session build names it and the error on standard error,
once, as it names a broken models file. A project file the build does not
read (an untrusted checkout, a file other users may change) is not named
for its contents."""

import os

import pytest

from conftest import mock_options, run, start_mock
from ralo_sdk import Session

BROKEN = '{"retry": {"enabled": false},}'
ERROR = "trailing comma at line 1 column 30"

# (case, global file, project file, project file mode, trust_project_files,
# the files named as invalid: "global", "project")
CASES = [
    ("global broken", BROKEN, None, 0o644, False, ["global"]),
    ("global broken, project read", BROKEN, '{"theme": "p"}', 0o644, True, ["global"]),
    ("project broken and trusted", '{"theme": "g"}', BROKEN, 0o644, True, ["project"]),
    ("both broken", BROKEN, BROKEN, 0o644, True, ["project", "global"]),
    ("project broken, not trusted", None, BROKEN, 0o644, False, []),
    ("project broken, others may write it", None, BROKEN, 0o666, True, []),
    ("blank files", " \n", "\n", 0o644, True, []),
    ("valid files", '{"theme": "g"}', '{"retry": {"enabled": false}}', 0o644, True, []),
]


@pytest.mark.parametrize("case,global_text,project_text,mode,trusted,named", CASES, ids=[c[0] for c in CASES])
def test_a_settings_file_that_cannot_be_read_is_named_once(case, global_text, project_text, mode, trusted, named,
                                                           tmp_path, capfd):
    home = tmp_path / "home"
    work = tmp_path / "work"
    paths = {"global": home / ".ralo" / "agent" / "settings.json", "project": work / ".ralo" / "settings.json"}
    for which, text in (("global", global_text), ("project", project_text)):
        if text is not None:
            paths[which].parent.mkdir(parents=True, exist_ok=True)
            paths[which].write_text(text)
    if project_text is not None:
        os.chmod(paths["project"], mode)

    async def main():
        provider = await start_mock(tmp_path / "mock", [])
        capfd.readouterr()
        session = await Session.create(mock_options(provider, work, trust_project_files=trusted))
        state = (await session.execute({"type": "get_state"}))["data"]
        session.close()
        return state

    state = run(main())
    err = capfd.readouterr().err
    invalid = [line for line in err.splitlines() if "ignoring invalid" in line]
    assert invalid == [f"warning: ignoring invalid {paths[which]}: {ERROR}" for which in named], err
    # A broken file gives nothing, so retries stay on; only a valid project
    # file read under trust turns them off.
    assert state["autoRetryEnabled"] is (case != "valid files")
    if mode & 0o002:
        assert f"warning: skipping {paths['project']}" in err
