"""The shapes of the dicts the module takes and gives, for type checkers:
the options of `Session.create` and the script of `MockProvider.start`; the
events of a session's streams, with the messages, content blocks and usage
they carry.

A literal passed straight to those calls is checked against them as it is.
A script or an options dict kept in a variable first needs the annotation
(`SCRIPT: Script = [...]`): without it a type checker infers a literal that
mixes text and tool-call pieces as `list[object]`, which says nothing of the
pieces.

An event is one of the `...Event` dicts, told apart by its "type"; a message
one of the `...Message` dicts, told apart by its "role"; a content block by
its "type". Comparing that key narrows the union (`if event["type"] ==
"message_end":` gives a `MessageEndEvent`). A key marked NotRequired is
present only when it applies."""

import os
from collections.abc import Sequence
from typing import Any, Literal, NotRequired, Required, TypedDict, Union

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
    """A scripted tool call: the tool's name, and optionally its id and arguments."""

    name: Required[str]
    id: str  # "call_1" when left out
    arguments: Any  # any JSON value; an empty object when left out


class TextPiece(TypedDict):
    """Text of a scripted reply."""

    text: str


class ToolCallPiece(TypedDict):
    """A tool call of a scripted reply."""

    toolCall: ToolCall


class CacheUsage(TypedDict, total=False):
    """The cache fields of a scripted reply's usage."""

    cacheRead: int  # tokens of the prompt the cache served; 0 when left out
    cacheWrite: int  # tokens of the prompt written to the cache; 0 when left out


class UsagePiece(TypedDict):
    """The cache fields of a scripted reply's usage, as a piece of the reply."""

    usage: CacheUsage


# One piece of a scripted reply; a turn is a list of pieces answered
# together as one reply, and a script a list of turns. A turn's usage
# counts the request's text and its own; a usage piece adds the cache
# fields.
Piece = Union[TextPiece, ToolCallPiece, UsagePiece]
Turn = list[Piece]
Script = list[Turn]


# ---------------------------------------------------------------- content blocks


class TextContent(TypedDict):
    """A block of text in a message's content."""

    type: Literal["text"]
    text: str
    textSignature: NotRequired[str]  # the provider's token for the block, sent back with it


class ThinkingContent(TypedDict):
    """A block of the model's thinking in a reply."""

    type: Literal["thinking"]
    thinking: str
    thinkingSignature: NotRequired[str]
    redacted: NotRequired[bool]  # True: the provider withheld the text


class ImageContent(TypedDict):
    """An image in a message's content; also what `Session.prompt(images=...)` takes."""

    type: Literal["image"]
    data: str  # base64
    mimeType: str


class ToolCallContent(TypedDict):
    """A tool call the model asked for, in a reply's content."""

    type: Literal["toolCall"]
    id: str
    name: str
    arguments: Any  # the JSON value the model gave, an object as a rule
    thoughtSignature: NotRequired[str]


ContentBlock = Union[TextContent, ThinkingContent, ImageContent, ToolCallContent]

# ---------------------------------------------------------------- usage


class Cost(TypedDict):
    """In dollars, from the model's prices in the catalog."""

    input: float
    output: float
    cacheRead: float
    cacheWrite: float
    total: float


class Usage(TypedDict):
    """Tokens of one model call."""

    input: int
    output: int
    cacheRead: int
    cacheWrite: int
    cacheWrite1h: int
    cacheReadAvailable: NotRequired[bool]  # True when the provider reported cache reads
    reasoning: NotRequired[int]  # reasoning tokens, when the provider counts them apart
    totalTokens: int
    cost: Cost


# "pending" only in the message_start of a reply still empty.
StopReason = Literal["pending", "stop", "length", "toolUse", "error", "aborted"]

# ---------------------------------------------------------------- messages


class UserMessage(TypedDict):
    """A prompt, steering or follow-up message of the user."""

    role: Literal["user"]
    content: str | list[ContentBlock]
    timestamp: int  # milliseconds since the epoch


class AssistantMessage(TypedDict):
    """A reply of the model: its content, usage and why it stopped."""

    role: Literal["assistant"]
    content: list[ContentBlock]
    api: str
    provider: str
    model: str
    responseModel: NotRequired[str]
    responseId: NotRequired[str]
    providerThinkingLevel: NotRequired[str]
    usage: Usage
    stopReason: StopReason
    errorMessage: NotRequired[str]  # with "stopReason": "error" (and "aborted")
    rawStopReason: NotRequired[str]  # the provider's own word for the ending
    timestamp: int


class ToolResult(TypedDict):
    """What a tool gave, in the tool_execution_update and _end events."""

    content: list[ContentBlock]
    details: Any  # the tool's own record (a diff, a shell's exit code, ...), or None


class TurnToolResult(TypedDict):
    """A tool result as turn_end lists it: a ToolResultMessage without its role."""

    toolCallId: str
    toolName: str
    content: list[ContentBlock]
    details: NotRequired[Any]
    usage: NotRequired[Usage]
    isError: bool
    timestamp: int


class ToolResultMessage(TurnToolResult):
    """A tool's result as a message of the conversation."""

    role: Literal["toolResult"]


class BashExecutionMessage(TypedDict):
    """A direct `bash` command of the session and its output."""

    role: Literal["bashExecution"]
    command: str
    output: str
    exitCode: NotRequired[int]
    cancelled: bool
    truncated: bool
    fullOutputPath: NotRequired[str]
    excludeFromContext: NotRequired[bool]
    timestamp: int


class CustomMessage(TypedDict):
    """A message of a kind of its own (`customType`), shown or kept out of view."""

    role: Literal["custom"]
    customType: str
    content: str | list[ContentBlock]
    display: bool
    details: NotRequired[Any]
    timestamp: int


class BranchSummaryMessage(TypedDict):
    """The summary of a branch of the conversation that was left."""

    role: Literal["branchSummary"]
    summary: str
    fromId: str
    timestamp: int


class CompactionSummaryMessage(TypedDict):
    """The summary that stands for the messages a compaction replaced."""

    role: Literal["compactionSummary"]
    summary: str
    tokensBefore: int
    timestamp: int


Message = Union[UserMessage, AssistantMessage, ToolResultMessage, BashExecutionMessage, CustomMessage,
                BranchSummaryMessage, CompactionSummaryMessage]

# ---------------------------------------------------------------- streamed reply updates


class TextStartUpdate(TypedDict):
    """A text block of the reply begins."""

    type: Literal["text_start"]
    contentIndex: int


class TextDeltaUpdate(TypedDict):
    """More text of the reply: `delta`, to print as it comes."""

    type: Literal["text_delta"]
    contentIndex: int
    delta: str


class TextEndUpdate(TypedDict):
    """A text block of the reply is complete: its whole text."""

    type: Literal["text_end"]
    contentIndex: int
    content: str


class ThinkingStartUpdate(TypedDict):
    """A thinking block of the reply begins."""

    type: Literal["thinking_start"]
    contentIndex: int


class ThinkingDeltaUpdate(TypedDict):
    """More thinking text of the reply."""

    type: Literal["thinking_delta"]
    contentIndex: int
    delta: str


class ThinkingEndUpdate(TypedDict):
    """A thinking block of the reply is complete: its whole text."""

    type: Literal["thinking_end"]
    contentIndex: int
    content: str


class ToolCallStartUpdate(TypedDict):
    """A tool call of the reply begins."""

    type: Literal["toolcall_start"]
    contentIndex: int
    id: str
    toolName: str


class ToolCallDeltaUpdate(TypedDict):
    """A piece of a tool call's arguments, as JSON text."""

    type: Literal["toolcall_delta"]
    contentIndex: int
    delta: str  # a piece of the arguments' JSON text


class CompletedToolCall(TypedDict):
    """The whole call of a toolcall_end: a ToolCallContent without its type."""

    id: str
    name: str
    arguments: Any
    thoughtSignature: NotRequired[str]


class ToolCallEndUpdate(TypedDict):
    """A tool call of the reply is complete."""

    type: Literal["toolcall_end"]
    contentIndex: int
    toolCall: CompletedToolCall


AssistantMessageEvent = Union[TextStartUpdate, TextDeltaUpdate, TextEndUpdate, ThinkingStartUpdate,
                              ThinkingDeltaUpdate, ThinkingEndUpdate, ToolCallStartUpdate, ToolCallDeltaUpdate,
                              ToolCallEndUpdate]

# ---------------------------------------------------------------- events of a run


class AgentStartEvent(TypedDict):
    """An attempt of a run begins."""

    type: Literal["agent_start"]


class TurnStartEvent(TypedDict):
    """A turn (one model call and its tool calls) begins."""

    type: Literal["turn_start"]


class MessageStartEvent(TypedDict):
    """A message begins: a reply (still empty), a tool result, a queued message."""

    type: Literal["message_start"]
    message: Message


class MessageUpdateEvent(TypedDict):
    """A piece of the reply streamed."""

    type: Literal["message_update"]
    assistantMessageEvent: AssistantMessageEvent


class MessageEndEvent(TypedDict):
    """A message is complete; a reply ends with its `stopReason`."""

    type: Literal["message_end"]
    message: Message


class ToolExecutionStartEvent(TypedDict):
    """A tool call starts."""

    type: Literal["tool_execution_start"]
    toolCallId: str
    toolName: str
    args: Any


class ToolExecutionUpdateEvent(TypedDict):
    """A tool reports progress."""

    type: Literal["tool_execution_update"]
    toolCallId: str
    toolName: str
    args: Any
    partialResult: ToolResult


class ToolExecutionEndEvent(TypedDict):
    """A tool call ended, with its result."""

    type: Literal["tool_execution_end"]
    toolCallId: str
    toolName: str
    result: ToolResult
    isError: bool


class TurnEndEvent(TypedDict):
    """A turn ended: its reply and its tool results."""

    type: Literal["turn_end"]
    message: Message
    toolResults: list[TurnToolResult]


class AgentEndEvent(TypedDict):
    """An attempt of a run ended: the messages it added."""

    type: Literal["agent_end"]
    messages: list[Message]


class AgentSettledEvent(TypedDict):
    """The run is over, after its last attempt: once per run."""

    type: Literal["agent_settled"]


# ---------------------------------------------------------------- the session's other events


class QueueUpdateEvent(TypedDict):
    """The steering and follow-up texts still queued."""

    type: Literal["queue_update"]
    steering: list[str]
    followUp: list[str]


class RetryEvent(TypedDict):
    """A transient failure is retried after `delayMs`."""

    type: Literal["retry"]
    attempt: int
    max: int
    delayMs: int
    error: str


class CompactionStartEvent(TypedDict):
    """A compaction begins."""

    type: Literal["compaction_start"]
    auto: bool


class CompactionEndEvent(TypedDict):
    """A compaction ended; `error` is None when it succeeded."""

    type: Literal["compaction_end"]
    summary: str
    tokensBefore: int
    error: str | None


class ModelChangedEvent(TypedDict):
    """The session's model changed."""

    type: Literal["model_changed"]
    provider: str
    modelId: str


class ReasoningEffortChangedEvent(TypedDict):
    """A thinking level was chosen for the next `generations` model calls."""

    type: Literal["reasoning_effort_changed"]
    level: ThinkingLevel
    generations: int


class ReasoningEffortFallbackEvent(TypedDict):
    """No thinking level could be chosen: `level` is used."""

    type: Literal["reasoning_effort_fallback"]
    level: ThinkingLevel
    reason: str


AccountSwitchedEvent = TypedDict("AccountSwitchedEvent", {
    "type": Literal["account_switched"],
    "provider": str,
    "from": str,
    "to": str,
    "index": int,
    "total": int,
    "retryAfterSecs": int,
})
AccountSwitchedEvent.__doc__ = "A rate-limited account of a pool was swapped for the next one."


class WorkflowProgressEvent(TypedDict):
    """A workflow run's progress changed."""

    type: Literal["workflow_progress"]
    run: int
    version: int


class WorkflowOutcomeEvent(TypedDict):
    """A workflow run ended."""

    type: Literal["workflow_outcome"]
    run: int | None
    name: str
    status: Literal["completed", "failed", "cancelled", "stopped"]


class IterativeProgressEvent(TypedDict):
    """A background job's progress changed."""

    type: Literal["iterative_progress"]
    job: int
    version: int


class BashExecutionUpdateEvent(TypedDict):
    """A chunk of the output of a direct `bash` command."""

    type: Literal["bash_execution_update"]
    id: NotRequired[str]  # the "id" the bash command was sent with, if any
    delta: str


class SessionWriteErrorEvent(TypedDict):
    """The session file could not be written; the conversation goes on in memory."""

    type: Literal["session_write_error"]
    error: str


class SessionFileReplacedEvent(TypedDict):
    """The session file was changed by someone else and kept aside."""

    type: Literal["session_file_replaced"]
    path: str
    keptAs: str
    reason: str


class EventLagEvent(TypedDict):
    """This stream fell behind and lost `skipped` events."""

    type: Literal["event_lag"]
    skipped: int


Event = Union[AgentStartEvent, TurnStartEvent, MessageStartEvent, MessageUpdateEvent, MessageEndEvent,
              ToolExecutionStartEvent, ToolExecutionUpdateEvent, ToolExecutionEndEvent, TurnEndEvent, AgentEndEvent,
              AgentSettledEvent, QueueUpdateEvent, RetryEvent, CompactionStartEvent, CompactionEndEvent,
              ModelChangedEvent, ReasoningEffortChangedEvent, ReasoningEffortFallbackEvent, AccountSwitchedEvent,
              WorkflowProgressEvent, WorkflowOutcomeEvent, IterativeProgressEvent, BashExecutionUpdateEvent,
              SessionWriteErrorEvent, SessionFileReplacedEvent, EventLagEvent]

__all__ = [
    # what the module takes
    "CacheUsage", "Piece", "Script", "SessionOptions", "TextPiece", "ThinkingLevel", "ToolCall", "ToolCallPiece",
    "Turn", "UsagePiece",
    # content blocks, usage, messages
    "ContentBlock", "ImageContent", "TextContent", "ThinkingContent", "ToolCallContent",
    "Cost", "StopReason", "Usage",
    "AssistantMessage", "BashExecutionMessage", "BranchSummaryMessage", "CompactionSummaryMessage", "CustomMessage",
    "Message", "ToolResult", "ToolResultMessage", "TurnToolResult", "UserMessage",
    # streamed reply updates
    "AssistantMessageEvent", "CompletedToolCall", "TextDeltaUpdate", "TextEndUpdate", "TextStartUpdate",
    "ThinkingDeltaUpdate", "ThinkingEndUpdate", "ThinkingStartUpdate", "ToolCallDeltaUpdate", "ToolCallEndUpdate",
    "ToolCallStartUpdate",
    # events
    "AccountSwitchedEvent", "AgentEndEvent", "AgentSettledEvent", "AgentStartEvent", "BashExecutionUpdateEvent",
    "CompactionEndEvent", "CompactionStartEvent", "Event", "EventLagEvent", "IterativeProgressEvent",
    "MessageEndEvent", "MessageStartEvent", "MessageUpdateEvent", "ModelChangedEvent", "QueueUpdateEvent",
    "ReasoningEffortChangedEvent", "ReasoningEffortFallbackEvent", "RetryEvent", "SessionFileReplacedEvent",
    "SessionWriteErrorEvent", "ToolExecutionEndEvent", "ToolExecutionStartEvent", "ToolExecutionUpdateEvent",
    "TurnEndEvent", "TurnStartEvent", "WorkflowOutcomeEvent", "WorkflowProgressEvent",
]
