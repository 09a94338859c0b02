#include "ralo_ai/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using ralo_ai::sse::SseEvent;
using ralo_ai::sse::SseParser;

namespace {

using Events = std::vector<SseEvent>;

SseEvent data(std::string d) { return SseEvent{std::nullopt, std::move(d)}; }
SseEvent named(std::string name, std::string d) { return SseEvent{std::move(name), std::move(d)}; }

struct Fixture {
    const char* label;
    std::string body;
    Events from_feed;   // delivered by feed alone
    Events from_finish; // delivered by the finish after it
};

std::vector<Fixture> fixtures() {
    return {
        {"two events", "data: a\n\ndata: b\n\n", {data("a"), data("b")}, {}},
        {"two lines", "data: a\ndata: b\n\n", {data("a\nb")}, {}},
        {"no space", "data:a\n\n", {data("a")}, {}},
        {"two spaces", "data:  a\n\n", {data(" a")}, {}},
        {"tab kept", "data:\ta\n\n", {data("\ta")}, {}},
        {"name only", "event: ping\n\n", {named("ping", "")}, {}},
        {"empty name", "event:\ndata: x\n\n", {named("", "x")}, {}},
        {"last name wins", "event: a\nevent: b\ndata: x\n\n", {named("b", "x")}, {}},
        {"empty data", "data:\n\ndata\n\n", {}, {}},
        {"two empty data", "data\ndata:\n\n", {data("\n")}, {}},
        {"comment", ": hello\n\n", {}, {}},
        {"id and retry", "id: 1\nretry: 5\n\n", {}, {}},
        {"case sensitive", "Data: x\n\n", {}, {}},
        {"crlf", "event: e\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {named("e", "a"), data("b")}, {}},
        {"two cr", "data: a\r\r\n\n", {data("a\r")}, {}},
        {"inner cr", "data: a\rb\n\n", {data("a\rb")}, {}},
        {"utf8", "data: \xC3\xA9\xE2\x82\xAC\n\n", {data("\xC3\xA9\xE2\x82\xAC")}, {}},
        {"invalid byte", "data: a\xFF" "b\n\n", {data("a\xEF\xBF\xBD" "b")}, {}},
        {"invalid line among valid ones", "data: \xC3\xA9\n\ndata: b\xFF\n\nevent: \xE2\x82\xAC\ndata: c\n\n",
         {data("\xC3\xA9"), data("b\xEF\xBF\xBD"), named("\xE2\x82\xAC", "c")}, {}},
        {"no final line feed", "data: x", {}, {data("x")}},
        {"no blank line", "data: x\n", {}, {data("x")}},
        {"empty data flushed", "data:\n", {}, {data("")}},
        {"name flushed", "data: a\n\nevent: e", {data("a")}, {named("e", "")}},
        {"unterminated cr", "data: x\r", {}, {data("x")}},
        {"bom kept", "\xEF\xBB\xBF" "data: x\n\n", {}, {}},
        {"json payloads", "event: message_start\ndata: {\"a\":1}\n\ndata: [DONE]\n\n",
         {named("message_start", "{\"a\":1}"), data("[DONE]")}, {}},
    };
}

TEST(SseParser, FixturesAtEverySplit) {
    for (const auto& f : fixtures()) {
        // Whole, then split in two at every point, then byte by byte.
        std::vector<std::vector<std::string>> splits;
        splits.push_back({f.body});
        for (std::size_t i = 0; i <= f.body.size(); ++i) splits.push_back({f.body.substr(0, i), f.body.substr(i)});
        std::vector<std::string> bytes;
        for (char c : f.body) bytes.emplace_back(1, c);
        splits.push_back(bytes);
        for (const auto& chunks : splits) {
            SseParser p;
            Events out;
            for (const auto& c : chunks) p.feed(c, out);
            EXPECT_EQ(out, f.from_feed) << f.label << " in " << chunks.size() << " chunks";
            Events rest;
            p.finish(rest);
            EXPECT_EQ(rest, f.from_finish) << f.label;
        }
    }
}

TEST(SseParser, FeedAppendsWithoutTouchingEarlierEvents) {
    SseParser p;
    Events out{data("kept")};
    p.feed("data: a\n\n", out);
    EXPECT_EQ(out, (Events{data("kept"), data("a")}));
    p.feed("", out);
    p.finish(out);
    p.finish(out);
    EXPECT_EQ(out.size(), 2u);
}

TEST(SseParser, LongLineAcrossManyChunks) {
    const std::string payload(70000, 'x');
    const std::string body = "data: " + payload + "\n\ndata: after\n\n";
    SseParser p;
    Events out;
    for (std::size_t i = 0; i < body.size(); i += 977) p.feed(std::string_view(body).substr(i, 977), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].data, payload);
    EXPECT_EQ(out[1].data, "after");
    // A split multi-byte character after the compaction point.
    p.feed("data: \xC3", out);
    p.feed("\xA9\n\n", out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].data, "\xC3\xA9");
}

TEST(SseParser, LineOfManySmallPiecesIsScannedOnce) {
    // A line at the cap, in 16-byte pieces: scanning the pending line again
    // on every feed would take hours here.
    const std::string payload(SseParser::kMaxLineBytes - 6, 'x');
    const std::string body = "data: " + payload + "\n\n";
    SseParser p;
    Events out;
    for (std::size_t i = 0; i < body.size(); i += 16) p.feed(std::string_view(body).substr(i, 16), out);
    EXPECT_FALSE(p.overflowed());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), payload.size());
}

TEST(SseParser, OverlongLineIsDroppedAndReported) {
    SseParser p;
    Events out;
    p.feed("data: a\n", out);
    const std::string piece(1 << 20, 'x');
    for (std::size_t sent = 0; sent <= SseParser::kMaxLineBytes; sent += piece.size()) p.feed(piece, out);
    EXPECT_TRUE(p.overflowed());
    // The rest of that line, however long, is skipped up to its line feed;
    // the event in progress and the lines after it go on.
    p.feed(piece, out);
    p.feed("yy\ndata: b\n\n", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "a\nb");
    p.feed(std::string(SseParser::kMaxLineBytes + 1, 'z'), out);
    p.finish(out);
    EXPECT_EQ(out.size(), 1u);
}

// The id and retry a reader resumes a stream with: the id counts once its
// event has ended, also an event with no data; the id stays for the events
// after it; a retry counts as soon as it is read, and only all digits.
TEST(SseParser, LastEventIdAndRetry) {
    struct Case {
        std::string_view body;
        const char* id;     // nullptr: none
        long long retry;    // -1: none; -2: the largest value
    };
    static constexpr Case kCases[] = {
        {"id: p1\ndata:\n\n", "p1", -1},
        {"id: p1\nretry: 250\ndata:\n\n", "p1", 250},
        {"id: 7\ndata: {}\n\ndata: next\n\n", "7", -1},
        {"id: 7\ndata: {}\n\nid: 8\ndata: pending", "7", -1},
        {"id: 7\n\nid\n\n", "", -1},
        {std::string_view("id: a\0b\n\n", 10), nullptr, -1},
        {"retry: 12x\n\nretry: 30\n", nullptr, 30},
        {"retry: 40\nretry: -1\nretry:\n", nullptr, 40},
        {"retry: 99999999999999999999999\n", nullptr, -2},
        {"data: x\n\n", nullptr, -1},
    };
    for (const auto& c : kCases) {
        SseParser p;
        Events out;
        for (const char ch : c.body) p.feed(std::string_view(&ch, 1), out);
        if (c.id) {
            EXPECT_EQ(p.last_event_id(), std::optional<std::string>(c.id)) << c.body;
        } else {
            EXPECT_FALSE(p.last_event_id()) << c.body;
        }
        if (c.retry == -1) {
            EXPECT_FALSE(p.retry_ms()) << c.body;
        } else if (c.retry == -2) {
            EXPECT_EQ(p.retry_ms(), UINT64_MAX) << c.body;
        } else {
            EXPECT_EQ(p.retry_ms(), static_cast<std::uint64_t>(c.retry)) << c.body;
        }
    }
}

}  // namespace
