/*
 * Checks how content blocks, user content and token usage are read from JSON and written back, and
 * how usage records add up and compare. Most tests are tables of input text and expected output.
 * Two helpers turn a read error into a text starting with "error: ", so accepted and refused
 * inputs can share one table. Outputs are compared as whole strings, so field order and the form
 * of numbers such as 0 against 0.0 are part of what is fixed here.
 */
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace types_json_test {
namespace {

namespace json = ralo_runtime::json;
using namespace ralo_ai::types;

// Reads `text` as T and writes it back compactly, or gives the error text
// (without position).
template <class T>
std::string round_trip(const std::string& text) {
    // A ReadError alone becomes a text; another exception type escapes and fails the test, so it
    // cannot pass for an expected refusal.
    try {
        return json::to_compact(json::Value(from_json_text<T>(text).to_json()));
    } catch (const json::ReadError& e) {
        return "error: " + e.text();
    }
}

// A list has no `to_json` member to call, so this goes through the free `to_json` function where
// `round_trip` uses the member.
std::string blocks_round_trip(const std::string& text) {
    try {
        return json::to_compact(to_json(from_json_text<std::vector<ContentBlock>>(text)));
    } catch (const json::ReadError& e) {
        return "error: " + e.text();
    }
}

// Must stay above `kZeroUsage`, which copies it while being initialized: within one source file
// such globals are set up in order of definition. Costs are floating point and print as 0.0, while
// token counts print as 0.
const std::string kZeroCost = R"({"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0})";
const std::string kZeroUsage =
    R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":0,"cost":)" + kZeroCost + "}";

// Blocks come out with `type` first and their fields in a fixed order, whatever the input order.
// Unknown fields are dropped, and so are a null signature and a false `redacted`. Tool arguments
// are kept as given: `b` stays before `a`, and 1.0 does not become 1.
TEST(ContentBlocks, ReadAndWrite) {
    struct Case {
        std::string in, out;
    };
    // For `arguments`, null is a value and survives the trip, but leaving the field out is an
    // error. A second `textSignature` is refused even when the first was null, so duplicates are
    // judged by presence, not by value. One bad block fails the whole list, as the last row shows
    // with a good block in front.
    const Case cases[] = {
        {R"([{"type":"text","text":"hi"}])", R"([{"type":"text","text":"hi"}])"},
        {R"([{"text":"hi","textSignature":null,"type":"text","id":"x"}])", R"([{"type":"text","text":"hi"}])"},
        {R"([{"textSignature":"s","type":"text","text":""}])", R"([{"type":"text","text":"","textSignature":"s"}])"},
        {R"([{"type":"thinking","thinking":"t","redacted":false}])", R"([{"type":"thinking","thinking":"t"}])"},
        {R"([{"redacted":true,"type":"thinking","thinking":"","thinkingSignature":"opaque"}])",
         R"([{"type":"thinking","thinking":"","thinkingSignature":"opaque","redacted":true}])"},
        {R"([{"type":"image","mimeType":"image/png","data":"AA==","textSignature":"x"}])",
         R"([{"type":"image","data":"AA==","mimeType":"image/png"}])"},
        {R"([{"type":"toolCall","name":"read","id":"c1","arguments":{"b":1,"a":[1.0]}}])",
         R"([{"type":"toolCall","id":"c1","name":"read","arguments":{"b":1,"a":[1.0]}}])"},
        {R"([{"type":"toolCall","id":"","name":"","arguments":null,"thoughtSignature":"sig"}])",
         R"([{"type":"toolCall","id":"","name":"","arguments":null,"thoughtSignature":"sig"}])"},
        {"[]", "[]"},
        // Failures.
        {R"([{"text":"hi"}])", "error: missing field `type`"},
        {R"([{"type":"text","type":"text","text":""}])", "error: duplicate field `type`"},
        {R"([{"type":"Text","text":""}])",
         "error: unknown variant `Text`, expected one of `text`, `thinking`, `image`, `toolCall`"},
        {R"([{"type":"image","data":""}])", "error: missing field `mimeType`"},
        {R"([{"type":"toolCall","id":"c","name":"n"}])", "error: missing field `arguments`"},
        {R"([{"type":"text","textSignature":null,"textSignature":"s","text":""}])",
         "error: duplicate field `textSignature`"},
        {R"([{"type":"text","text":5}])", "error: invalid type: integer `5`, expected a string"},
        {R"([{"type":"text","text":null}])", "error: invalid type: unit value, expected a string"},
        {R"([{"type":"text","text":1.5}])", "error: invalid type: floating point `1.5`, expected a string"},
        {R"([{"type":"thinking","thinking":"","redacted":null}])",
         "error: invalid type: unit value, expected a boolean"},
        {R"([{"type":"thinking","thinking":"","redacted":"true"}])",
         "error: invalid type: string \"true\", expected a boolean"},
        {R"([{"type":null}])", "error: invalid type: unit value, expected variant identifier"},
        {R"([{"type":{}}])", "error: invalid type: map, expected variant identifier"},
        {R"(["text"])", "error: invalid type: string \"text\", expected internally tagged enum ContentBlock"},
        {R"([null])", "error: invalid type: unit value, expected internally tagged enum ContentBlock"},
        {R"({"type":"text"})", "error: invalid type: map, expected a sequence"},
        {"null", "error: invalid type: unit value, expected a sequence"},
        {R"([{"type":"text","text":"a"},{"type":"image"}])", "error: missing field `data`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blocks_round_trip(c.in), c.out) << "input: " << c.in;
    }
}

// Tool arguments compare by content, so key order does not count, but the integer 1 and the
// floating point 1.0 differ. Blocks with the same text still differ when one has a signature or is
// of another kind.
TEST(ContentBlocks, Equality) {
    const auto call = [](const char* args) {
        return ContentBlock(ToolCall{"id", "n", json::parse(args), std::nullopt});
    };
    EXPECT_EQ(call(R"({"a":1,"b":2})"), call(R"({"b":2,"a":1})"));
    EXPECT_NE(call("1"), call("1.0"));
    EXPECT_NE(ContentBlock(ContentBlock::Text{"x", "sig"}), ContentBlock::text("x"));
    EXPECT_NE(ContentBlock::text("x"), ContentBlock(ContentBlock::Thinking{"x", std::nullopt, false}));
    // A copy shares nothing with its source.
    ContentBlock a = call(R"({"k":[1]})");
    ContentBlock b = a;
    // The change is made inside the array under `k`, not at the top, so a copy that shared nested
    // values would show up as [1,2] in `a`.
    b.get_if<ToolCall>()->arguments["k"].push_back(2);
    EXPECT_EQ(json::to_compact(a.get_if<ToolCall>()->arguments), R"({"k":[1]})");
}

// A plain string and a list of blocks are each written back in the form they came in. The text
// form joins the text blocks with newlines and skips images and thinking. An empty text block
// still takes its place, so "a", "" and "b" give "a\n\nb".
TEST(UserContentForms, ReadWriteAndText) {
    struct Case {
        std::string in, out, text;
    };
    const Case cases[] = {
        {R"("hello")", R"("hello")", "hello"},
        {R"("")", R"("")", ""},
        {"[]", "[]", ""},
        {R"([{"type":"text","text":"a"},{"type":"image","data":"d","mimeType":"m"},{"type":"text","text":""},)"
         R"({"type":"thinking","thinking":"t"},{"type":"text","text":"b"}])",
         R"([{"type":"text","text":"a"},{"type":"image","data":"d","mimeType":"m"},{"type":"text","text":""},)"
         R"({"type":"thinking","thinking":"t"},{"type":"text","text":"b"}])",
         "a\n\nb"},
        {R"([{"type":"text","text":"a"},{"type":"Text"}])", "error", ""},
        {"5", "error", ""},
        {"null", "error", ""},
        {"{}", "error", ""},
    };
    for (const auto& c : cases) {
        // No explicit failure is needed after a read that should have thrown: the written JSON can
        // never equal the bare word error, so the first comparison fails.
        try {
            const auto uc = from_json_text<UserContent>(c.in);
            EXPECT_EQ(json::to_compact(uc.to_json()), c.out) << c.in;
            EXPECT_EQ(uc.as_text(), c.text) << c.in;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(c.out, "error") << c.in;
            // The message is the same for each refused row, even where one block in a list has an
            // unknown `type`; the inner cause is not reported.
            EXPECT_EQ(e.text(), "data did not match any variant of untagged enum UserContent");
        }
    }
    // The two forms stay distinct in comparison, even though both hold the text x.
    EXPECT_NE(UserContent("x"), UserContent(std::vector{ContentBlock::text("x")}));
}

TEST(UsageJson, ReadAndWrite) {
    // The input costs are partly whole numbers on purpose: 1 is accepted for a floating point
    // field and is written back as 1.0.
    const std::string cost = R"("cost":{"input":1,"output":0.5,"cacheRead":0,"cacheWrite":0,"total":1.5})";
    const std::string cost_out = R"("cost":{"input":1.0,"output":0.5,"cacheRead":0.0,"cacheWrite":0.0,"total":1.5})";
    struct Case {
        std::string in, out;
    };
    // `cacheWrite1h` may be left out on reading but is written even when 0. `reasoning` is written
    // when present, so 0 stays and null vanishes, and `cacheReadAvailable` is written when true.
    // The array form goes by position and needs all nine elements, with the cost as a nested
    // array. Counts refuse 2.0 although it is whole. Errors in a field that is present win over
    // absent ones: `{"input":-1}` complains about the value, not about `output`.
    const Case cases[] = {
        {R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,)" + cost + "}",
         R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"cacheWrite1h":0,"totalTokens":10,)" + cost_out + "}"},
        {R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"cacheWrite1h":1,"cacheReadAvailable":true,)"
         R"("reasoning":0,"totalTokens":10,)" + cost + "}",
         R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"cacheWrite1h":1,"cacheReadAvailable":true,)"
         R"("reasoning":0,"totalTokens":10,)" + cost_out + "}"},
        {R"({"reasoning":null,"cacheReadAvailable":false,"x":{"y":null},"z":null,"input":0,"output":0,"cacheRead":0,)"
         R"("cacheWrite":0,"totalTokens":0,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0,"q":[1]}})",
         kZeroUsage},
        {"[0,0,0,0,0,false,null,0,[0,0,0,0,0]]", kZeroUsage},
        {R"({"output":0})", "error: missing field `input`"},
        {R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,)" + cost + "}", "error: missing field `totalTokens`"},
        {R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":)"
         R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0}})",
         "error: missing field `total`"},
        {R"({"input":1,"input":1})", "error: duplicate field `input`"},
        {R"({"input":2.0})", "error: invalid type: floating point `2.0`, expected u64"},
        {R"({"input":-1})", "error: invalid value: integer `-1`, expected u64"},
        {R"({"input":null})", "error: invalid type: null, expected u64"},
        {R"({"cacheReadAvailable":null})", "error: invalid type: null, expected a boolean"},
        {R"({"cost":{"input":"1"}})", "error: invalid type: string \"1\", expected f64"},
        {R"({"cost":null})", "error: invalid type: null, expected struct Cost"},
        {R"("usage")", "error: invalid type: string \"usage\", expected struct Usage"},
        {"null", "error: invalid type: null, expected struct Usage"},
        {"[0,0,0]", "error: invalid length 3, expected struct Usage with 9 elements"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Usage>(c.in), c.out) << "input: " << c.in;
    }
}

// JSON has no form for infinity or NaN, so both must be replaced for the record to stay readable.
// The final read confirms that it does.
TEST(UsageJson, NonFiniteCostIsWrittenAsZero) {
    Usage u;
    u.cost.input = std::numeric_limits<double>::infinity();
    u.cost.total = std::nan("");
    const std::string text = json::to_compact(u.to_json());
    EXPECT_EQ(text, kZeroUsage);
    EXPECT_NO_THROW(from_json_text<Usage>(text));
}

TEST(UsageAdd, Rules) {
    const auto with_reasoning = [](std::optional<std::uint64_t> r) {
        Usage u;
        u.reasoning = r;
        return u;
    };
    struct Case {
        std::optional<std::uint64_t> self, other, expected;
    };
    // An absent count adds nothing, but two absent counts stay absent instead of becoming 0.
    const Case cases[] = {
        {std::nullopt, 5, 5},
        {3, std::nullopt, 3},
        {std::nullopt, std::nullopt, std::nullopt},
        {3, 4, 7},
    };
    for (const auto& c : cases) {
        Usage u = with_reasoning(c.self);
        u.add(with_reasoning(c.other));
        EXPECT_EQ(u.reasoning, c.expected);
    }

    Usage a;
    a.input = 1;
    a.output = 2;
    a.cache_read = 3;
    a.cache_write = 4;
    a.cache_write_1h = 5;
    a.total_tokens = 100;  // disagrees with the counts: summed as it stands
    a.cost = {0.5, 0.25, 0.0, 0.0, 9.0};
    // Copied before the addition, so each sum below is twice the starting value: `cache_write_1h`
    // goes from 5 to 10. The cost total is added on its own as well, 9.0 + 9.0 = 18.0, and not
    // rebuilt from its parts.
    Usage b = a;
    b.cache_read_available = true;
    a.add(b);
    EXPECT_EQ(a.input, 2u);
    EXPECT_EQ(a.cache_write_1h, 10u);
    EXPECT_EQ(a.total_tokens, 200u);
    EXPECT_EQ(a.cost.total, 18.0);
    EXPECT_EQ(a.cost.output, 0.5);
    EXPECT_TRUE(a.cache_read_available);
    // Adding a record whose flag is unset must not clear it: once true, it stays true.
    a.add(Usage{});
    EXPECT_TRUE(a.cache_read_available);

    // Counts stop at the maximum. Plain unsigned addition would wrap here, and UINT64_MAX - 1 plus
    // 10 would come out as 8.
    Usage big;
    big.output = UINT64_MAX - 1;
    Usage more;
    more.output = 10;
    big.add(more);
    EXPECT_EQ(big.output, UINT64_MAX);
}

// A `reasoning` of 0 is not the same as none. Costs follow floating point comparison: -0.0 equals
// 0.0, and NaN differs from itself, so a record holding NaN is unequal even to its own copy.
TEST(UsageEquality, FloatRules) {
    Usage a, b;
    b.reasoning = 0;
    EXPECT_NE(a, b);
    b.reasoning.reset();
    b.cost.input = -0.0;
    EXPECT_EQ(a, b);
    a.cost.total = std::nan("");
    const Usage copy = a;
    EXPECT_NE(a, copy);
}

}  // namespace
}  // namespace types_json_test
