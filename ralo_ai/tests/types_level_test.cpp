/*
 * Checks that thinking levels and stop reasons are matched by exact name, both in direct parsing
 * and in JSON. Direct parsing reports an unknown name as an empty result, while the JSON readers
 * throw an error that lists the accepted names in order.
 */
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

namespace json = ralo_runtime::json;
using ralo_ai::types::StopReason;
using ralo_ai::types::ThinkingLevel;

namespace {

TEST(ThinkingLevel, ParseIsExact) {
    for (auto level : ThinkingLevel::all()) {
        EXPECT_EQ(ThinkingLevel::parse(ThinkingLevel(level).name()), ThinkingLevel(level));
    }
    EXPECT_EQ(ThinkingLevel::parse("xhigh"), ThinkingLevel(ThinkingLevel::XHigh));
    for (const char* text : {"XHIGH", "x-high", "xhigh ", " high", "", "none", "Off"}) {
        EXPECT_FALSE(ThinkingLevel::parse(text).has_value()) << text;
    }
    // Levels are ordered as well as named, so they can be compared by strength.
    EXPECT_LT(ThinkingLevel(ThinkingLevel::Minimal), ThinkingLevel(ThinkingLevel::Max));
}

TEST(StopReason, JsonNames) {
    // Gives the name or the error text as one string, so both outcomes can be checked the same
    // way.
    const auto read = [](const char* text) -> std::string {
        try {
            return std::string(json::read_text(text, json::read<StopReason>).name());
        } catch (const json::ReadError& e) {
            return e.text();
        }
    };
    EXPECT_EQ(read(R"("toolUse")"), "toolUse");
    EXPECT_EQ(read(R"("tool_use")"),
              "unknown variant `tool_use`, expected one of `pending`, `stop`, `length`, `toolUse`, `error`, `aborted`");
    EXPECT_EQ(read(R"("Stop")"),
              "unknown variant `Stop`, expected one of `pending`, `stop`, `length`, `toolUse`, `error`, `aborted`");
    EXPECT_EQ(read("1"), "invalid type: integer `1`, expected variant identifier");
    EXPECT_EQ(json::to_compact(StopReason(StopReason::ToolUse).to_json()), R"("toolUse")");
    const json::Value v = "max";
    // Reads from a value already in memory through a node, the other route besides parsing text.
    EXPECT_EQ(json::read<ThinkingLevel>(json::Node(v)), ThinkingLevel::Max);
    try {
        json::read_text(R"("XHigh")", json::read<ThinkingLevel>);
        // Reached when the bad name is accepted; without it, a read that did not throw would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.text(),
                  "unknown variant `XHigh`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`");
    }
}

}  // namespace
