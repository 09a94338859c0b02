"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import RaloError, __version__

__all__ = ["RaloError", "__version__"]
