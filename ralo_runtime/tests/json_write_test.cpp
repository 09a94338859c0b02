/*
 * Pins the text that to_compact, to_pretty and float_text produce for a Value, and the verdicts
 * that equal gives for two trees. The tests are independent of each other and mostly table-driven:
 * a row holds an input with its expected text or verdict, and a loop runs it through the function
 * under test. Text is compared byte for byte, so spacing, member order and exponent style are all
 * fixed by the tables. The float table also ties writer and parser together by sending its values
 * out and back.
 */
#include "ralo_runtime/json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = ralo_runtime::json;
using json::Value;

namespace {

TEST(JsonWrite, FloatText) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain decimal form covers 0.00001 up to 1e15 here, and exponent form takes over at 0.0000015
    // and at 1e16. Whole numbers in plain form keep a trailing ".0", without which the parser
    // would read them as integers.
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1234.5, "1234.5"},
        {0.00225, "0.00225"},
        {0.00001, "0.00001"},
        {0.0000015, "1.5e-6"},
        {1e-7, "1e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {9223372036854775808.0, "9.223372036854776e18"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::float_text(c.value), c.text);
        // Every written float reads back as the same float.
        const Value back = json::parse(json::to_compact(Value(c.value)));
        EXPECT_TRUE(back.is_number_float()) << c.text;
        // Comparing doubles treats 0.0 and -0.0 as equal, so the sign of zero is checked only by
        // the text comparison above.
        EXPECT_EQ(back.get<double>(), c.value) << c.text;
    }
}

TEST(JsonWrite, CompactAndPretty) {
    Value v = Value::object();
    v["type"] = "text";
    v["list"] = Value::array({1, -2, 1.5, true, nullptr});
    v["empty"] = Value::object();
    v["none"] = Value::array();
    v["nested"] = Value::object({{"k", "v"}});
    // Members come out in the order they were added, not sorted: "type" stays ahead of "list".
    EXPECT_EQ(json::to_compact(v),
              R"({"type":"text","list":[1,-2,1.5,true,null],"empty":{},"none":[],"nested":{"k":"v"}})");
    // Empty containers stay on one line as {} and [], while filled ones put each element on its
    // own line, two spaces deeper per level.
    EXPECT_EQ(json::to_pretty(v),
              "{\n"
              "  \"type\": \"text\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    -2,\n"
              "    1.5,\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"none\": [],\n"
              "  \"nested\": {\n"
              "    \"k\": \"v\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::to_pretty(Value::array()), "[]");
}

TEST(JsonWrite, StringsNeverFail) {
    struct Case {
        std::string in, out;
    };
    // Malformed UTF-8 turns into U+FFFD (EF BF BD) instead of an error. A sequence cut short, such
    // as E2 82, yields one replacement, but ED A0 80 yields three, because A0 can never follow ED
    // and so each byte is bad by itself. Control characters are escaped, yet 7F passes through
    // raw.
    const Case cases[] = {
        {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"bad \xFF end", "\"bad \xEF\xBF\xBD end\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
        {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_compact(Value(c.in)), c.out);
    }
    Value keyed = Value::object();
    // Member names go through the same repair as string values.
    keyed["k\xFF"] = 1;
    EXPECT_EQ(json::to_compact(keyed), "{\"k\xEF\xBF\xBD\":1}");
    // JSON has no notation for NaN or infinity, so these floats are written as null and do not
    // read back as floats.
    EXPECT_EQ(json::to_compact(Value(std::nan(""))), "null");
    EXPECT_EQ(json::to_compact(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonEqual, DeepEquality) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Member order is ignored but array order counts. An integer never equals a float, even for 1
    // and 1.0, and a member holding null differs from an absent one.
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"0.0", "-0.0", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1})", R"({"a":1,"b":null})", false},
        {R"({"a":null})", R"({"b":null})", false},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":3,"b":2})", true},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":3,"d":2})", false},
        {R"({"a":1,"b":2,"c":3})", R"({"a":1,"c":2,"b":3})", false},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
        {R"("1")", "1", false},
        {"null", "null", true},
        {"true", "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::equal(json::parse(c.a), json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
    }
    // Signed and unsigned representations of one integer are equal.
    EXPECT_TRUE(json::equal(Value(std::int64_t{7}), Value(std::uint64_t{7})));
    // Both values have the same 64-bit pattern, so a comparison that merely cast one to the
    // other's type would wrongly call them equal.
    EXPECT_FALSE(json::equal(Value(std::int64_t{-1}), Value(std::uint64_t{18446744073709551615ULL})));
    EXPECT_FALSE(json::equal(Value(std::nan("")), Value(std::nan(""))));
}

TEST(JsonEqual, WideObjectsInAnyOrder) {
    // 200,000 members: each used to be searched for among the other
    // object's members from the start, minutes of work.
    constexpr int kMembers = 200'000;
    // Built as text: adding members one by one searches the object as well.
    auto object_text = [](int first, int step, int changed) {
        std::string text = "{";
        // The loop counts members with n while i walks from first by step, so the same keys can be
        // written upwards or downwards.
        for (int n = 0, i = first; n < kMembers; ++n, i += step) {
            text += fmt::format("{}\"k{}\":{}", n == 0 ? "" : ",", i, i == changed ? -1 : i);
        }
        return text + "}";
    };
    const Value forward = json::parse(object_text(0, 1, -1));
    const Value backward = json::parse(object_text(kMembers - 1, -1, -1));
    // Only k0 differs, with -1 in place of 0. It is the last member here and the first in forward.
    // The two calls above pass -1 as changed, which matches no index and so alters nothing.
    const Value changed = json::parse(object_text(kMembers - 1, -1, 0));
    EXPECT_TRUE(json::equal(forward, json::deep_copy(forward)));
    EXPECT_TRUE(json::equal(forward, backward));
    EXPECT_TRUE(json::equal(backward, forward));
    EXPECT_FALSE(json::equal(forward, changed));
    EXPECT_FALSE(json::equal(changed, forward));
}

}  // namespace
