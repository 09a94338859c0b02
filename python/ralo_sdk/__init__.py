"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import EventStream, MockProvider, RaloError, Session, __version__

__all__ = ["EventStream", "MockProvider", "RaloError", "Session", "__version__"]
