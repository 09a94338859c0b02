#include "ralo_ai/event.hpp"

#include "ralo_runtime/channel.hpp"

namespace ralo_ai::event {

// A stream carries one event per delta, queued until its reader takes it:
// the delta events, not the rare whole-message ones, set the size of each.
static_assert(sizeof(AssistantEvent) <= 64, "large event alternatives belong in a Boxed");

const types::AssistantMessage* AssistantEvent::terminal_message() const noexcept {
    if (const auto* d = get_if<Done>()) return &*d->message;
    if (const auto* e = get_if<Error>()) return &*e->error;
    return nullptr;
}

struct EventSink::Impl {
    ralo_runtime::Sender<AssistantEvent> tx;
};

struct EventStream::Impl {
    ralo_runtime::Receiver<AssistantEvent> rx;
};

void EventSink::send(AssistantEvent event) const {
    // A refused send means the stream is gone; the event is freed here.
    (void)impl_->tx.send(std::move(event));
}

std::pair<EventSink, EventStream> EventStream::channel() {
    auto [tx, rx] = ralo_runtime::unbounded_channel<AssistantEvent>();
    return {EventSink(std::make_shared<EventSink::Impl>(EventSink::Impl{std::move(tx)})),
            EventStream(std::make_unique<Impl>(Impl{std::move(rx)}))};
}

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

ralo_runtime::Task<std::optional<AssistantEvent>> EventStream::next() {
    if (terminal_ || !impl_) co_return std::nullopt;
    std::optional<AssistantEvent> event = co_await impl_->rx.recv();
    if (event) {
        if (const auto* m = event->terminal_message()) terminal_ = *m;
    }
    co_return event;
}

ralo_runtime::Task<types::AssistantMessage> EventStream::result() && { return drain(std::move(*this)); }

ralo_runtime::Task<types::AssistantMessage> EventStream::drain(EventStream stream) {
    while (!stream.terminal_) {
        if (!co_await stream.next()) break;
    }
    types::AssistantMessage message;
    if (stream.terminal_) {
        message = std::move(*stream.terminal_);
    } else {
        message = types::AssistantMessage::empty("unknown", "unknown", "unknown");
        message.stop_reason = types::StopReason::Error;
        message.error_message = "stream ended without a terminal event";
    }
    stream.impl_.reset();  // closes the channel before the caller resumes
    co_return message;
}

}  // namespace ralo_ai::event
