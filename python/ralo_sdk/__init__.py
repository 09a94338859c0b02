"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import MockProvider, RaloError, __version__

__all__ = ["MockProvider", "RaloError", "__version__"]
