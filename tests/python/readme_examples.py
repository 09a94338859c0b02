"""The README's examples as the suites check them: its Python blocks, each
the body of an async function given the names the prose around it supplies
(`tmp`, a scratch folder; `work`, the working directory; `session`, a
session on the mock provider), and its JSON blocks."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent.parent / "README.md"


def blocks(language):
    """The README's fenced blocks of `language`, in order."""
    found = re.findall(rf"```{language}\n(.*?)```", README.read_text(), re.S)
    assert found, f"no {language} block in the README"
    return found


def python_module():
    """A module defining `example_{n}(tmp, work, session)` for the README's
    n-th Python block, written as it stands."""
    lines = ["from pathlib import Path", "import asyncio", "import ralo_sdk", ""]
    for number, block in enumerate(blocks("python")):
        lines.append(f"async def example_{number}(tmp: Path, work: Path, session: ralo_sdk.Session) -> None:")
        lines += ["    " + line if line else "" for line in block.splitlines()]
        lines.append("")
    return "\n".join(lines)
