// Tool-call arguments and nesting: arguments of any depth copy, compare and
// write; arguments salvaged from a provider's text nest as deep as the JSON
// reader allows.

#include "ralo_ai/json_salvage.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tool_call_depth_test {

namespace json = ralo_runtime::json;
using ralo_ai::json_salvage::parse_salvage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::ToolCall;

// {"a":{"a":...{"a":1}...}} with `levels` objects.
std::string nested_arguments(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

json::Value nested_value(int levels) {
    json::Value root = 1;
    json::Value* at = &root;
    for (int i = 0; i < levels; ++i) {
        *at = json::Value::object();
        at = &(*at)["a"];
        *at = 1;
    }
    return root;
}

TEST(ToolCallDepth, ArgumentsOfAnyDepthCopyCompareAndWrite) {
    constexpr int kLevels = 100'000;
    const ToolCall call("c", "n", nested_value(kLevels), std::nullopt);
    const ToolCall copy = call;
    EXPECT_EQ(copy, call);
    ToolCall assigned;
    assigned = copy;
    EXPECT_EQ(assigned, call);

    auto message = AssistantMessage::empty("api", "p", "m");
    message.content = {ContentBlock(call), ContentBlock(copy)};
    const auto copied_message = message;
    EXPECT_EQ(copied_message, message);
    const std::string text = json::to_compact(message.to_json());
    EXPECT_NE(text.find(nested_arguments(kLevels)), std::string::npos);
}

// Salvage stops at the reader's own depth limit, whole or cut off, so a
// tool call's arguments reach the same depth whichever way they arrive.
TEST(ToolCallDepth, SalvageStopsAtTheReadersDepthLimit) {
    const std::string deepest = nested_arguments(json::kMaxDepth);
    const std::string too_deep = nested_arguments(json::kMaxDepth + 1);
    const auto whole = parse_salvage(deepest);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, json::parse(deepest));
    // Cut after the innermost value: every closer is appended again.
    const auto repaired = parse_salvage(deepest.substr(0, deepest.size() - static_cast<std::size_t>(json::kMaxDepth)));
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(*repaired, *whole);

    EXPECT_THROW(json::parse(too_deep), json::ReadError);
    EXPECT_FALSE(parse_salvage(too_deep).has_value());
    EXPECT_FALSE(parse_salvage(too_deep.substr(0, too_deep.size() - 3)).has_value());
}

}  // namespace tool_call_depth_test
