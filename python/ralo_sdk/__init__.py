"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import EventStream, MockProvider, RaloError, Session, __version__

# The typing shapes live in ralo_sdk.types, which needs the typing module:
# loading it costs a start-up more than the extension itself. Type checkers
# read the names from here; a program gets them on first use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ralo_sdk.types import (CacheUsage, Piece, Script, SessionOptions, TextPiece, ToolCall, ToolCallPiece, Turn,
                                UsagePiece)

_TYPE_NAMES = frozenset({"CacheUsage", "Piece", "Script", "SessionOptions", "TextPiece", "ToolCall", "ToolCallPiece",
                         "Turn", "UsagePiece"})

if not TYPE_CHECKING:

    def __getattr__(name):
        if name not in _TYPE_NAMES:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from ralo_sdk import types

        value = getattr(types, name)
        globals()[name] = value
        return value

    def __dir__():
        return sorted(set(globals()) | _TYPE_NAMES)


__all__ = [
    "CacheUsage",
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
    "UsagePiece",
    "__version__",
]
