# Types of the extension module. The awaitable methods return asyncio futures
# made on the calling thread's running loop, whose work has started when the
# call returns; EventStream.__anext__'s future takes the next event from the
# stream only when it is received (awaited, or its result asked for), and
# nothing before. Events have the shapes of ralo_sdk.types.Event (as do the
# options and the mock script); command responses, recorded requests and
# commands travel as JSON objects of many shapes, typed dict[str, Any]. tests/python/test_typing.py checks this file against the
# built module.

import asyncio
import os
from collections.abc import Iterable, Mapping
from types import TracebackType
from typing import Any, Literal, final

from ralo_sdk.types import Event, ImageContent, Piece, SessionOptions

__version__: str

class RaloError(Exception): ...

# The spellings `prompt` and `prompt_detached` accept; others raise ValueError.
_StreamingBehavior = Literal["steer", "followUp", "follow_up"]

@final
class Session:
    @staticmethod
    def create(options: SessionOptions) -> asyncio.Future[Session]: ...
    def execute(self, command: dict[str, Any]) -> asyncio.Future[dict[str, Any]]: ...
    def events(self) -> EventStream: ...
    # The run starts at the call; the future is not a coroutine: run it beside
    # other work with asyncio.ensure_future(session.prompt(...)), not
    # asyncio.create_task. `images` are ImageContent blocks (those of an
    # earlier message's content too); a plain mapping of the same keys is
    # taken as well.
    def prompt(
        self,
        message: str,
        images: Iterable[ImageContent | Mapping[str, Any]] | None = None,
        streaming_behavior: _StreamingBehavior | None = None,
    ) -> asyncio.Future[None]: ...
    def prompt_detached(self, message: str, streaming_behavior: _StreamingBehavior | None = None) -> None: ...
    def steer(self, message: str) -> None: ...
    def follow_up(self, message: str) -> None: ...
    def abort(self) -> None: ...
    def wait_idle(self) -> asyncio.Future[None]: ...
    def close(self) -> None: ...
    # `with` and `async with` close the session at the end of the block.
    def __enter__(self) -> Session: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None, /
    ) -> None: ...
    def __aenter__(self) -> asyncio.Future[Session]: ...
    def __aexit__(
        self, exc_type: type[BaseException] | None, exc_value: BaseException | None, traceback: TracebackType | None, /
    ) -> asyncio.Future[None]: ...

@final
class EventStream:
    def __aiter__(self) -> EventStream: ...
    def __anext__(self) -> asyncio.Future[Event]: ...

@final
class MockProvider:
    # A script is a list of turns; a turn a list of pieces (ralo_sdk.types).
    @staticmethod
    def start(directory: str | os.PathLike[str], script: Iterable[Iterable[Piece]]) -> asyncio.Future[MockProvider]: ...
    @property
    def catalog_path(self) -> str: ...
    def requests(self) -> list[dict[str, Any]]: ...
    def stop(self) -> None: ...
