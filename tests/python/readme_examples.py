"""The examples and tables of the README and the docs/ pages as the suites
check them: their Python blocks, each the body of an async function given
the names the prose around it supplies (`tmp`, a scratch folder; `work`,
the working directory; `session`, a session on the mock provider), or a
whole program (the README's first block) that runs as a file of its own;
their JSON blocks, and their tables, found by their header wherever they
stand.
The pages are read in the order below, the README first, so that a block
may use what an earlier one left (a session file)."""

import ast
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DOCS = ["install.md", "api.md", "commands.md", "providers.md", "sessions.md", "tools.md", "limits-and-trust.md", "hosts.md"]
PAGES = [ROOT / "README.md"] + [ROOT / "docs" / name for name in DOCS]


def text():
    """The pages' text, one after the other."""
    return "\n".join(page.read_text() for page in PAGES)


def blocks(language):
    """The pages' fenced blocks of `language`, in order."""
    found = re.findall(rf"```{language}\n(.*?)```", text(), re.S)
    assert found, f"no {language} block in the README or docs/"
    return found


def is_program(block):
    """Whether a Python block is a whole program: its imports, its
    asyncio.run."""
    return "\nasyncio.run(" in "\n" + block


def programs():
    """The Python blocks that are whole programs, in order."""
    return [block for block in blocks("python") if is_program(block)]


def python_module():
    """A module defining `example_{n}(tmp, work, session)` for the pages'
    n-th Python block, written as it stands (none for a whole program)."""
    lines = ["from pathlib import Path", "import asyncio", "import ralo_sdk", ""]
    for number, block in enumerate(blocks("python")):
        if is_program(block):
            continue
        lines.append(f"async def example_{number}(tmp: Path, work: Path, session: ralo_sdk.Session) -> None:")
        lines += ["    " + line if line else "" for line in block.splitlines()]
        lines.append("")
    return "\n".join(lines)


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def table(first_header):
    """The body rows, as lists of cell texts, of every table of the pages
    whose header row begins with the cell `first_header`."""
    rows = []
    lines = text().splitlines()
    for number, line in enumerate(lines):
        if not line.startswith("|") or (number and lines[number - 1].startswith("|")):
            continue
        if cells(line)[0] != first_header:
            continue
        for body in lines[number + 2:]:
            if not body.startswith("|"):
                break
            rows.append(cells(body))
    assert rows, f"no table headed {first_header!r} in the README or docs/"
    return rows


def code_names(cell):
    """The names written as code (`name`) in a table cell, in order."""
    return re.findall(r"`(\w+)`", cell)


PROMPT_CALLS = {"prompt", "prompt_detached"}


def with_prompt_text(source, text):
    """`source` with the message of every prompt it sends replaced by
    `text`, as a chat program sends what its user typed."""

    class Replace(ast.NodeTransformer):
        def visit_Call(self, node):
            self.generic_visit(node)
            name = node.func.attr if isinstance(node.func, ast.Attribute) else getattr(node.func, "id", None)
            if name in PROMPT_CALLS:
                if node.args:
                    node.args[0] = ast.Constant(text)
                for keyword in node.keywords:
                    if keyword.arg == "message":
                        keyword.value = ast.Constant(text)
            return node

    tree = Replace().visit(ast.parse(source))
    return ast.unparse(ast.fix_missing_locations(tree))
