"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import EventStream, MockProvider, RaloError, Session, __version__
from ralo_sdk.types import Piece, Script, SessionOptions, TextPiece, ToolCall, ToolCallPiece, Turn

__all__ = [
    "EventStream",
    "MockProvider",
    "Piece",
    "RaloError",
    "Script",
    "Session",
    "SessionOptions",
    "TextPiece",
    "ToolCall",
    "ToolCallPiece",
    "Turn",
    "__version__",
]
