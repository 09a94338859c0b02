#include "ralo_coding/session/entry.hpp"
#include "ralo_coding/session/short_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace session_entry_fields_test {
namespace {

using namespace ralo_coding::session::entry;

// Texts on both sides of the inline room, and the usual timestamp: each
// reads back as itself after a copy, a move and an assignment, and compares
// as its text does.
TEST(ShortText, HoldsAndComparesItsText) {
    const std::vector<std::string> texts = {"",
                                            "t",
                                            "2026-01-02T03:04:05.678Z",
                                            std::string(ShortText::kInline - 1, 'a'),
                                            std::string(ShortText::kInline, 'b'),
                                            std::string(ShortText::kInline + 1, 'c'),
                                            std::string(200, 'd'),
                                            std::string("with\0zero", 9)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        const ShortText held(text);
        EXPECT_EQ(held.view(), text);
        EXPECT_EQ(held.str(), text);
        EXPECT_EQ(held.size(), text.size());
        ShortText copy = held;
        EXPECT_EQ(copy, held);
        ShortText moved = std::move(copy);
        EXPECT_EQ(moved.view(), text);
        EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty
        for (const std::string& other : texts) {
            ShortText assigned(other);
            assigned = held;
            EXPECT_EQ(assigned.view(), text);
            assigned = std::string_view(other);
            EXPECT_EQ(assigned.view(), other);
            assigned = std::move(moved);
            EXPECT_EQ(assigned.view(), text);
            moved = assigned;
            EXPECT_EQ(held == ShortText(other), text == other);
            EXPECT_EQ(held == other, text == other);
            EXPECT_EQ(other == held, text == other);
        }
    }
}

// An entry's timestamp, short or long, writes and reads back as it was;
// no extra keys, held as null or as an empty object, compare alike.
TEST(SessionEntryFields, TimestampsAndExtraKeys) {
    const std::string lines[] = {
        R"({"type":"label","id":"a","parentId":null,"timestamp":"2026-01-02T03:04:05.678Z","targetId":"i"})",
        R"({"type":"label","id":"a","parentId":null,"timestamp":")" + std::string(100, 't') +
            R"(","targetId":"i"})",
        R"({"type":"label","id":"a","parentId":null,"timestamp":"","targetId":"i","more":true})",
    };
    for (const std::string& line : lines) {
        const auto e = SessionEntry::parse_line(line);
        EXPECT_EQ(e.to_line(), line);
        EXPECT_EQ(SessionEntry::parse_line(e.to_line()), e);
    }

    auto none = SessionEntry::parse_line(lines[0]);
    auto empty = none;
    empty.extra = ralo_runtime::json::Value::object();
    EXPECT_EQ(none, empty);
    EXPECT_EQ(empty, none);
    EXPECT_EQ(empty.to_line(), none.to_line());
    auto some = none;
    some.extra["more"] = true;
    EXPECT_NE(none, some);
    EXPECT_NE(some, empty);
    auto other_time = none;
    other_time.base.timestamp = "2026-01-02T03:04:05.679Z";
    EXPECT_NE(other_time, none);
}

}  // namespace
}  // namespace session_entry_fields_test
