#include "ralo_ai/event.hpp"

#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace event_stream_test {
namespace {

using namespace ralo_ai::event;
using namespace ralo_ai::types;
using ralo_runtime::block_on;
using ralo_runtime::Task;

AssistantMessage finished(StopReason reason) {
    auto m = AssistantMessage::empty("api", "prov", "model");
    m.stop_reason = reason;
    m.content = {ContentBlock::text("Hi")};
    return m;
}

// Reads every event `next` gives until it gives nothing.
Task<std::vector<std::size_t>> read_all(EventStream* s) {
    std::vector<std::size_t> kinds;
    while (auto e = co_await s->next()) kinds.push_back(e->variant().index());
    co_return kinds;
}

TEST(EventStream, DeliversInOrderThenStopsAfterTerminal) {
    auto [sink, stream] = EventStream::channel();
    const auto done = finished(StopReason::Stop);
    sink.send(AssistantEvent::Start{AssistantMessage::empty("api", "prov", "model")});
    sink.send(AssistantEvent::TextStart{0});
    sink.send(AssistantEvent::TextDelta{0, "Hi"});
    sink.send(AssistantEvent::TextEnd{0, "Hi"});
    sink.send(AssistantEvent::Done{StopReason::Stop, done});
    sink.send(AssistantEvent::TextDelta{0, "never"});
    const auto kinds = block_on(read_all(&stream));
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 10}));
    // Still nothing, even though an event is queued and the sink lives.
    EXPECT_FALSE(block_on(stream.next()).has_value());
    const auto message = block_on(std::move(stream).result());
    EXPECT_EQ(message, done);
}

TEST(EventStream, SinkDroppedWithoutTerminal) {
    {
        auto [sink, stream] = EventStream::channel();
        sink.send(AssistantEvent::Start{AssistantMessage::empty("a", "p", "m")});
        { auto gone = std::move(sink); }
        EXPECT_EQ(block_on(read_all(&stream)), (std::vector<std::size_t>{0}));
    }
    auto [sink, stream] = EventStream::channel();
    sink.send(AssistantEvent::Start{AssistantMessage::empty("a", "p", "m")});
    { auto gone = std::move(sink); }
    const auto before = now_millis();
    const auto m = block_on(std::move(stream).result());
    EXPECT_EQ(m.api, "unknown");
    EXPECT_EQ(m.provider, "unknown");
    EXPECT_EQ(m.model, "unknown");
    EXPECT_TRUE(m.content.empty());
    EXPECT_EQ(m.usage, Usage{});
    EXPECT_EQ(m.stop_reason, StopReason::Error);
    EXPECT_EQ(m.error_message, "stream ended without a terminal event");
    EXPECT_GE(m.timestamp, before);
}

TEST(EventStream, ResultSkipsToTheErrorEvent) {
    auto [sink, stream] = EventStream::channel();
    auto aborted = finished(StopReason::Aborted);
    aborted.error_message = "cancelled";
    sink.send(AssistantEvent::Start{AssistantMessage::empty("a", "p", "m")});
    sink.send(AssistantEvent::ThinkingStart{0});
    sink.send(AssistantEvent::ThinkingDelta{0, "hmm"});
    sink.send(AssistantEvent::ThinkingEnd{0, "hmm"});
    sink.send(AssistantEvent::Error{StopReason::Aborted, aborted});
    EXPECT_EQ(block_on(std::move(stream).result()), aborted);
}

TEST(EventStream, CopiedSinksEndTheStreamTogether) {
    auto [sink, stream] = EventStream::channel();
    auto copy = std::optional<EventSink>(sink);
    { auto gone = std::move(sink); }
    copy->send(AssistantEvent::TextStart{3});
    copy.reset();
    EXPECT_EQ(block_on(read_all(&stream)), (std::vector<std::size_t>{1}));
}

TEST(EventStream, WaitingReaderWokenBySinkDrop) {
    auto [sink, stream] = EventStream::channel();
    std::atomic<bool> returned{false};
    std::optional<AssistantEvent> got{AssistantEvent::TextStart{9}};
    std::thread reader([&, s = &stream] {
        got = block_on(s->next());
        returned = true;
    });
    // The reader waits while the sink lives (nothing can arrive).
    std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    { auto gone = std::move(sink); }
    reader.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(got.has_value());
}

TEST(EventStream, ProducerThreadOutlivesDroppedStream) {
    auto [sink, stream] = EventStream::channel();
    std::atomic<int> sent{0};
    std::thread producer([&, s = std::move(sink)] {
        for (int i = 0; i < 2000; ++i) {
            s.send(AssistantEvent::TextDelta{0, std::string(16, 'x')});
            sent.fetch_add(1);
        }
        s.send(AssistantEvent::Done{StopReason::Stop, AssistantMessage::empty("a", "p", "m")});
    });
    {
        EventStream reader = std::move(stream);
        for (int i = 0; i < 10; ++i) {
            auto e = block_on(reader.next());
            ASSERT_TRUE(e.has_value());
        }
    }  // dropped while the producer may still be sending
    producer.join();
    EXPECT_EQ(sent.load(), 2000);
}

}  // namespace
}  // namespace event_stream_test
