#include "ralo_ai/event.hpp"

#include "ralo_runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <string_view>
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

// The events of a script, one letter each: S start, t a text block's start,
// a b c d text deltas (the letter is the delta), E aborted, D done; x drops
// the sink. What a read gives is written back the same way.
void skip_script_send(std::optional<EventSink>& sink, char step) {
    switch (step) {
        case 'S': sink->send(AssistantEvent::Start{AssistantMessage::empty("a", "p", "m")}); break;
        case 't': sink->send(AssistantEvent::TextStart{0}); break;
        case 'E': sink->send(AssistantEvent::Error{StopReason::Aborted, finished(StopReason::Aborted)}); break;
        case 'D': sink->send(AssistantEvent::Done{StopReason::Stop, finished(StopReason::Stop)}); break;
        case 'x': sink.reset(); break;
        default: sink->send(AssistantEvent::TextDelta{0, std::string(1, step)}); break;
    }
}

char skip_script_letter(const std::optional<AssistantEvent>& e) {
    if (!e) return '-';
    if (e->is<AssistantEvent::Start>()) return 'S';
    if (e->is<AssistantEvent::TextStart>()) return 't';
    if (e->is<AssistantEvent::Error>()) return 'E';
    if (e->is<AssistantEvent::Done>()) return 'D';
    if (const auto* d = e->get_if<AssistantEvent::TextDelta>()) return d->delta.at(0);
    return '?';
}

Task<std::string> skip_script_rest(EventStream* s) {
    std::string letters;
    while (auto e = co_await s->next()) letters += skip_script_letter(e);
    co_return letters;
}

// A reader that skips updates gets the next start or end, whatever the
// number of updates queued before it or arriving while it waits; what comes
// after the event it got stays queued, in order, for the next read. The
// skipping read runs on a context the test polls, so "still waiting" is
// known, not guessed.
TEST(EventStream, SkippingUpdatesKeepsStartsAndEnds) {
    static constexpr struct {
        const char* name;
        std::string_view queued;  // sent before the read
        std::string_view later;   // sent one by one while it waits
        char got;                 // what the skipping read gives
        std::string_view rest;    // what plain reads give after it
    } cases[] = {
        {"a backlog before the end", "StabcabcE", "", 'S', "tabcabcE"},
        {"updates only, then the end", "abcabcE", "", 'E', ""},
        {"what follows the start stays queued", "aSbtcx", "", 'S', "btc"},
        {"updates arriving while it waits", "ab", "cdE", 'E', ""},
        {"the sink gone without an end", "ab", "cx", '-', ""},
        {"a done reply ends it too", "abcD", "", 'D', ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [raw_sink, stream] = EventStream::channel();
        std::optional<EventSink> sink(std::move(raw_sink));
        for (const char step : c.queued) skip_script_send(sink, step);
        boost::asio::io_context ctx;
        std::optional<std::optional<AssistantEvent>> got;
        boost::asio::co_spawn(ctx, stream.next_skipping_updates(),
                              [&](const std::exception_ptr& e, std::optional<AssistantEvent> event) {
                                  if (!e) got.emplace(std::move(event));
                              });
        for (const char step : c.later) {
            ctx.poll();
            ASSERT_FALSE(got.has_value()) << "returned before " << step;
            skip_script_send(sink, step);
        }
        ctx.run();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(skip_script_letter(*got), c.got);
        if (sink && c.rest.find_first_of("ED") == std::string_view::npos) sink.reset();
        EXPECT_EQ(block_on(skip_script_rest(&stream)), c.rest);
    }
}

}  // namespace
}  // namespace event_stream_test
