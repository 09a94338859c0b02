#include "ralo_ai/event.hpp"

#include "ralo_runtime/channel.hpp"

#include <algorithm>
#include <deque>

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
    // Events taken from the channel in one step and not returned yet; they
    // come before anything still in the channel.
    std::deque<AssistantEvent> taken;
};

namespace {

// What a reader that skips updates still needs: the reply's start and its end.
bool event_is_update(const AssistantEvent& event) {
    return !event.is<AssistantEvent::Start>() && !event.is_terminal();
}

}  // namespace

void EventSink::send(AssistantEvent event) const {
    if (!hidden_.empty()) {
        types::AssistantMessage* message = nullptr;
        if (auto* done = std::get_if<AssistantEvent::Done>(&event.variant())) message = &*done->message;
        if (auto* error = std::get_if<AssistantEvent::Error>(&event.variant())) message = &*error->error;
        if (message && message->error_message) message->error_message = hidden_.apply(*message->error_message);
    }
    // A refused send means the stream is gone; the event is freed here.
    (void)impl_->tx.send(std::move(event));
}

EventSink EventSink::hiding(const ralo_runtime::SecretMask& mask) const {
    EventSink out = *this;
    out.hidden_.add_all(mask);
    return out;
}

std::pair<EventSink, EventStream> EventStream::channel() {
    auto [tx, rx] = ralo_runtime::unbounded_channel<AssistantEvent>();
    return {EventSink(std::make_shared<EventSink::Impl>(EventSink::Impl{std::move(tx)})),
            EventStream(std::make_unique<Impl>(Impl{std::move(rx), {}}))};
}

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

std::optional<AssistantEvent> EventStream::returned(std::optional<AssistantEvent> event) {
    if (event) {
        if (const auto* m = event->terminal_message()) terminal_ = *m;
    }
    return event;
}

ralo_runtime::Task<std::optional<AssistantEvent>> EventStream::next() {
    if (terminal_ || !impl_) co_return std::nullopt;
    if (!impl_->taken.empty()) {
        AssistantEvent event = std::move(impl_->taken.front());
        impl_->taken.pop_front();
        co_return returned(std::move(event));
    }
    co_return returned(co_await impl_->rx.recv());
}

ralo_runtime::Task<std::optional<AssistantEvent>> EventStream::next_skipping_updates() {
    if (terminal_ || !impl_) co_return std::nullopt;
    for (;;) {
        auto& taken = impl_->taken;
        if (taken.empty()) taken = impl_->rx.try_recv_all();
        const auto kept = std::find_if_not(taken.begin(), taken.end(), event_is_update);
        taken.erase(taken.begin(), kept);
        if (!taken.empty()) {
            AssistantEvent event = std::move(taken.front());
            taken.pop_front();
            co_return returned(std::move(event));
        }
        // Nothing queued: wait for the next event, then look again.
        std::optional<AssistantEvent> event = co_await impl_->rx.recv();
        if (!event) co_return std::nullopt;
        if (!event_is_update(*event)) co_return returned(std::move(event));
    }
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
