// Tool-call arguments and nesting: arguments of any depth copy, compare and
// write; arguments taken from a provider stay shallow enough that every
// record carrying them reads back.

#include "ralo_ai/json_salvage.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tool_call_depth_test {

namespace json = ralo_runtime::json;
using ralo_ai::json_salvage::kMaxArgumentDepth;
using ralo_ai::json_salvage::nests_too_deeply;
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

// A record as a session line holds a message: entry, message, content list,
// block, then the arguments.
std::string session_line(const AssistantMessage& m) {
    json::Value entry = json::Value::object();
    entry["type"] = "message";
    entry["message"] = m.to_json();
    return json::to_compact(entry);
}

TEST(ToolCallDepth, SalvagedArgumentsReadBackInsideRecords) {
    const auto deepest = parse_salvage(nested_arguments(kMaxArgumentDepth));
    ASSERT_TRUE(deepest.has_value());
    auto message = AssistantMessage::empty("api", "p", "m");
    message.content = {ContentBlock(ToolCall("c", "n", *deepest, std::nullopt))};
    const std::string line = session_line(message);
    const auto back = json::read_text(line, [](const json::Node& n) {
        return json::read<AssistantMessage>(*n.find("message"));
    });
    EXPECT_EQ(back, message);

    // One level more gives nothing, whole or cut off, instead of a record
    // that cannot be read back; the caller is told why, so that it does
    // not take the arguments as empty.
    const std::string too_deep = nested_arguments(kMaxArgumentDepth + 1);
    for (const std::string& text : {too_deep, too_deep.substr(0, too_deep.size() - 3), nested_arguments(125)}) {
        ralo_ai::json_salvage::Reading reading;
        EXPECT_FALSE(parse_salvage(text, &reading).has_value());
        EXPECT_TRUE(reading.too_deep);
    }
    // Other text that gives nothing is not too deep.
    for (const std::string& text : {nested_arguments(kMaxArgumentDepth), std::string("{\"a\":]"), std::string("x")}) {
        ralo_ai::json_salvage::Reading reading;
        reading.too_deep = true;
        (void)parse_salvage(text, &reading);
        EXPECT_FALSE(reading.too_deep) << text;
    }
}

// Arguments a provider sent as a value are measured as the parser measures
// text: the deepest branch counts, wherever it sits among its siblings and
// whether it nests objects or arrays.
TEST(ToolCallDepth, ValuesAreMeasuredAsTextIs) {
    const auto beside = [](json::Value deep) {
        json::Value v = json::Value::object();
        v["first"] = json::Value::array({1, json::Value::object({{"x", 2}}), "s"});
        v["second"] = json::Value::array({json::Value::object(), std::move(deep)});
        return v;  // `deep` sits two levels down, after shallow siblings
    };
    const auto arrays = [](int levels) {
        json::Value v = 0;
        for (int i = 0; i < levels; ++i) v = json::Value::array({1, std::move(v)});
        return v;
    };
    struct Case {
        const char* name;
        json::Value value;
        bool too_deep;
    };
    const Case cases[] = {
        {"scalar", json::Value("text"), false},
        {"empty object", json::Value::object(), false},
        {"objects at the bound", nested_value(kMaxArgumentDepth), false},
        {"objects past it", nested_value(kMaxArgumentDepth + 1), true},
        {"arrays at the bound", arrays(kMaxArgumentDepth), false},
        {"arrays past it", arrays(kMaxArgumentDepth + 1), true},
        {"deep branch last, at the bound", beside(nested_value(kMaxArgumentDepth - 2)), false},
        {"deep branch last, past it", beside(arrays(kMaxArgumentDepth - 1)), true},
        {"far past it", nested_value(100'000), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nests_too_deeply(c.value), c.too_deep) << c.name;
        // The same as the text of the value says.
        if (c.value.is_structured() && std::string(c.name) != "far past it") {
            ralo_ai::json_salvage::Reading reading;
            (void)parse_salvage(json::to_compact(c.value), &reading);
            EXPECT_EQ(reading.too_deep, c.too_deep) << c.name;
        }
    }
}

}  // namespace tool_call_depth_test
