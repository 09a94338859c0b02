"""The shapes of the dicts the module takes, for type checkers: the options
of `Session.create` and the script of `MockProvider.start`.

A literal passed straight to those calls is checked against them as it is.
A script or an options dict kept in a variable first needs the annotation
(`SCRIPT: Script = [...]`): without it a type checker infers a literal that
mixes text and tool-call pieces as `list[object]`, which says nothing of the
pieces."""

import os
from collections.abc import Sequence
from typing import Any, Literal, Required, TypedDict, Union

ThinkingLevel = Literal["off", "minimal", "low", "medium", "high", "xhigh", "max"]


class SessionOptions(TypedDict, total=False):
    """Every key may be left out or None, which keeps its default. A path
    may be a str or an os.PathLike (a pathlib.Path)."""

    cwd: str | os.PathLike[str] | None
    model: str | None
    provider: str | None
    api_key: str | None
    models_file: str | os.PathLike[str] | None
    system_prompt: str | None
    append_system_prompt: str | None
    session_dir: str | os.PathLike[str] | None
    session_name: str | None
    thinking_level: ThinkingLevel | None
    tools: Sequence[str] | None
    exclude_tools: Sequence[str] | None
    no_tools: bool | None
    trust_project_files: bool | None
    no_context_files: bool | None
    event_capacity: int | None
    # "in-memory", "create", "continue", "open:<path>" or "fork:<path>".
    session: str | None


class ToolCall(TypedDict, total=False):
    name: Required[str]
    id: str  # "call_1" when left out
    arguments: Any  # any JSON value; an empty object when left out


class TextPiece(TypedDict):
    text: str


class ToolCallPiece(TypedDict):
    toolCall: ToolCall


class CacheUsage(TypedDict, total=False):
    cacheRead: int  # tokens of the prompt the cache served; 0 when left out
    cacheWrite: int  # tokens of the prompt written to the cache; 0 when left out


class UsagePiece(TypedDict):
    usage: CacheUsage


# One piece of a scripted reply; a turn is a list of pieces answered
# together as one reply, and a script a list of turns. A turn's usage
# counts the request's text and its own; a usage piece adds the cache
# fields.
Piece = Union[TextPiece, ToolCallPiece, UsagePiece]
Turn = list[Piece]
Script = list[Turn]

__all__ = ["CacheUsage", "Piece", "Script", "SessionOptions", "TextPiece", "ThinkingLevel", "ToolCall", "ToolCallPiece",
           "Turn", "UsagePiece"]
