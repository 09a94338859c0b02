#pragma once

// The events of one model call and the one-call channel that carries them
// from the provider adapter to its reader.

#include "ralo_ai/types.hpp"

#include "ralo_runtime/secret_mask.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ralo_ai::event {

// A value held on the heap, so that the rare large alternatives of an event
// do not make every small event (a text delta) as large as a whole message.
// Copies are deep. Only a moved-from box is empty, and it is only assigned
// to or destroyed.
template <class T>
class Boxed {
public:
    Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: stands in for a T member
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;

    T& operator*() noexcept { return *p_; }
    const T& operator*() const noexcept { return *p_; }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

// A start, then each content block's start, deltas and end (by content
// index), then exactly one terminal event: Done or Error.
class AssistantEvent {
public:
    struct Start {
        Boxed<types::AssistantMessage> partial;  // the message as it stood
    };
    struct TextStart {
        std::size_t content_index = 0;
    };
    struct TextDelta {
        std::size_t content_index = 0;
        std::string delta;
    };
    struct TextEnd {
        std::size_t content_index = 0;
        std::string content;  // the block's whole text
    };
    struct ThinkingStart {
        std::size_t content_index = 0;
    };
    struct ThinkingDelta {
        std::size_t content_index = 0;
        std::string delta;
    };
    struct ThinkingEnd {
        std::size_t content_index = 0;
        std::string content;
    };
    struct ToolCallStart {
        std::size_t content_index = 0;
        Boxed<types::ToolCall> tool_call;  // id and name, arguments {}
    };
    struct ToolCallDelta {
        std::size_t content_index = 0;
        std::string delta;  // a fragment of argument text
    };
    struct ToolCallEnd {
        std::size_t content_index = 0;
        Boxed<types::ToolCall> tool_call;  // with its final arguments
    };
    struct Done {
        types::StopReason reason;  // stop, length or toolUse
        Boxed<types::AssistantMessage> message;
    };
    struct Error {
        types::StopReason reason;  // error or aborted
        Boxed<types::AssistantMessage> error;  // its errorMessage holds the failure
    };
    using Variant = std::variant<Start, TextStart, TextDelta, TextEnd, ThinkingStart, ThinkingDelta, ThinkingEnd,
                                 ToolCallStart, ToolCallDelta, ToolCallEnd, Done, Error>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, AssistantEvent>)
    AssistantEvent(T&& e) : v_(std::forward<T>(e)) {}  // NOLINT: an event is its variant

    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }

    bool is_terminal() const noexcept { return is<Done>() || is<Error>(); }
    // The message of a terminal event, else null.
    const types::AssistantMessage* terminal_message() const noexcept;

private:
    Variant v_;
};

class EventStream;

// The sending end of one call's channel. Copies are further handles of the
// same end; the stream ends for its reader when the last handle is gone.
class EventSink {
public:
    // Queues the event without waiting; once the stream is gone the event is
    // dropped on the spot. Safe from any thread.
    // The error message of a terminal event goes without what this handle
    // hides (see hiding).
    void send(AssistantEvent event) const;

    // A further handle of the same end that hides what `mask` hides, in
    // addition to what this one hides, in every failure it passes on.
    EventSink hiding(const ralo_runtime::SecretMask& mask) const;
    // What this handle hides.
    const ralo_runtime::SecretMask& hidden() const noexcept { return hidden_; }

private:
    friend class EventStream;
    struct Impl;
    explicit EventSink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
    ralo_runtime::SecretMask hidden_;
};

// The receiving end: one reader at a time (exclusive access), no lock of
// its own. Dropping it frees every queued event; later sends vanish.
class EventStream {
public:
    static std::pair<EventSink, EventStream> channel();

    EventStream(EventStream&&) noexcept;
    EventStream& operator=(EventStream&&) noexcept;
    ~EventStream();

    // The next event in sending order, waiting while none is queued and a
    // sink exists; nothing once the sinks are gone and the queue is empty,
    // and nothing at once after a terminal event was returned.
    ralo_runtime::Task<std::optional<AssistantEvent>> next();

    // As next, for a reader that no longer shows updates (its call was
    // aborted): the next start or terminal event, every update queued
    // before it dropped unseen. The backlog is taken from the channel in one
    // step and skipped without a wait per event, however long it grew.
    ralo_runtime::Task<std::optional<AssistantEvent>> next_skipping_updates();

    // Consumes the stream: the message of the terminal event, or, when the
    // stream ends without one, an "unknown" message with stop reason error
    // and errorMessage "stream ended without a terminal event".
    ralo_runtime::Task<types::AssistantMessage> result() &&;

    // The message of the terminal event `next` returned, if any.
    const std::optional<types::AssistantMessage>& terminal_message() const noexcept { return terminal_; }

private:
    struct Impl;
    explicit EventStream(std::unique_ptr<Impl> impl);
    static ralo_runtime::Task<types::AssistantMessage> drain(EventStream stream);

    // Returns `event`, noting the terminal message.
    std::optional<AssistantEvent> returned(std::optional<AssistantEvent> event);

    std::unique_ptr<Impl> impl_;
    std::optional<types::AssistantMessage> terminal_;
};

}  // namespace ralo_ai::event
