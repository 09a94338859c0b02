"""Python interface to the ralo coding-agent engine."""

from ralo_sdk._ralo import EventStream, MockProvider, RaloError, Session, __version__

# The typing shapes live in ralo_sdk.types, which needs the typing module:
# loading it costs a start-up more than the extension itself. Type checkers
# read the names from here; a program gets them on first use.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ralo_sdk.types import (
        AccountSwitchedEvent, AgentEndEvent, AgentSettledEvent, AgentStartEvent, AssistantMessage,
        AssistantMessageEvent, BashExecutionMessage, BashExecutionUpdateEvent, BranchSummaryMessage, CacheUsage,
        CompactionEndEvent, CompactionStartEvent, CompactionSummaryMessage, CompletedToolCall, ContentBlock, Cost,
        CustomMessage, Event, EventLagEvent, ImageContent, IterativeProgressEvent, Message, MessageEndEvent,
        MessageStartEvent, MessageUpdateEvent, ModelChangedEvent, Piece, QueueUpdateEvent,
        ReasoningEffortChangedEvent, ReasoningEffortFallbackEvent, RetryEvent, Script, SessionFileReplacedEvent,
        SessionOptions, SessionWriteErrorEvent, StopReason, TextContent, TextDeltaUpdate, TextEndUpdate, TextPiece,
        TextStartUpdate, ThinkingContent, ThinkingDeltaUpdate, ThinkingEndUpdate, ThinkingLevel,
        ThinkingStartUpdate, ToolCall, ToolCallContent, ToolCallDeltaUpdate, ToolCallEndUpdate, ToolCallPiece,
        ToolCallStartUpdate, ToolExecutionEndEvent, ToolExecutionStartEvent, ToolExecutionUpdateEvent, ToolResult,
        ToolResultMessage, Turn, TurnEndEvent, TurnStartEvent, TurnToolResult, Usage, UsagePiece, UserMessage,
        WorkflowOutcomeEvent, WorkflowProgressEvent,
    )

# Every name of ralo_sdk.types.__all__.
_TYPE_NAMES = frozenset({
    "AccountSwitchedEvent", "AgentEndEvent", "AgentSettledEvent", "AgentStartEvent", "AssistantMessage",
    "AssistantMessageEvent", "BashExecutionMessage", "BashExecutionUpdateEvent", "BranchSummaryMessage",
    "CacheUsage", "CompactionEndEvent", "CompactionStartEvent", "CompactionSummaryMessage", "CompletedToolCall",
    "ContentBlock", "Cost", "CustomMessage", "Event", "EventLagEvent", "ImageContent", "IterativeProgressEvent",
    "Message", "MessageEndEvent", "MessageStartEvent", "MessageUpdateEvent", "ModelChangedEvent", "Piece",
    "QueueUpdateEvent", "ReasoningEffortChangedEvent", "ReasoningEffortFallbackEvent", "RetryEvent", "Script",
    "SessionFileReplacedEvent", "SessionOptions", "SessionWriteErrorEvent", "StopReason", "TextContent",
    "TextDeltaUpdate", "TextEndUpdate", "TextPiece", "TextStartUpdate", "ThinkingContent",
    "ThinkingDeltaUpdate", "ThinkingEndUpdate", "ThinkingLevel", "ThinkingStartUpdate", "ToolCall",
    "ToolCallContent", "ToolCallDeltaUpdate", "ToolCallEndUpdate", "ToolCallPiece", "ToolCallStartUpdate",
    "ToolExecutionEndEvent", "ToolExecutionStartEvent", "ToolExecutionUpdateEvent", "ToolResult",
    "ToolResultMessage", "Turn", "TurnEndEvent", "TurnStartEvent", "TurnToolResult", "Usage", "UsagePiece",
    "UserMessage", "WorkflowOutcomeEvent", "WorkflowProgressEvent",
})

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
    "AccountSwitchedEvent",
    "AgentEndEvent",
    "AgentSettledEvent",
    "AgentStartEvent",
    "AssistantMessage",
    "AssistantMessageEvent",
    "BashExecutionMessage",
    "BashExecutionUpdateEvent",
    "BranchSummaryMessage",
    "CacheUsage",
    "CompactionEndEvent",
    "CompactionStartEvent",
    "CompactionSummaryMessage",
    "CompletedToolCall",
    "ContentBlock",
    "Cost",
    "CustomMessage",
    "Event",
    "EventLagEvent",
    "EventStream",
    "ImageContent",
    "IterativeProgressEvent",
    "Message",
    "MessageEndEvent",
    "MessageStartEvent",
    "MessageUpdateEvent",
    "MockProvider",
    "ModelChangedEvent",
    "Piece",
    "QueueUpdateEvent",
    "RaloError",
    "ReasoningEffortChangedEvent",
    "ReasoningEffortFallbackEvent",
    "RetryEvent",
    "Script",
    "Session",
    "SessionFileReplacedEvent",
    "SessionOptions",
    "SessionWriteErrorEvent",
    "StopReason",
    "TextContent",
    "TextDeltaUpdate",
    "TextEndUpdate",
    "TextPiece",
    "TextStartUpdate",
    "ThinkingContent",
    "ThinkingDeltaUpdate",
    "ThinkingEndUpdate",
    "ThinkingLevel",
    "ThinkingStartUpdate",
    "ToolCall",
    "ToolCallContent",
    "ToolCallDeltaUpdate",
    "ToolCallEndUpdate",
    "ToolCallPiece",
    "ToolCallStartUpdate",
    "ToolExecutionEndEvent",
    "ToolExecutionStartEvent",
    "ToolExecutionUpdateEvent",
    "ToolResult",
    "ToolResultMessage",
    "Turn",
    "TurnEndEvent",
    "TurnStartEvent",
    "TurnToolResult",
    "Usage",
    "UsagePiece",
    "UserMessage",
    "WorkflowOutcomeEvent",
    "WorkflowProgressEvent",
    "__version__",
]
