#include "ralo_ai/json_salvage.hpp"
#include "ralo_ai/lib.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <string>

using ralo_ai::truncate_err;
using ralo_ai::json_salvage::parse_salvage;

namespace {

TEST(ParseSalvage, Cases) {
    struct Case {
        std::string in;
        const char* out;  // compact JSON, or nullptr for nothing
    };
    const Case cases[] = {
        {"", "{}"},
        {" \n\t\xE3\x80\x80", "{}"},
        {"\xC0\xA0", nullptr},  // an overlong blank is not white space
        {" 42 ", "42"},
        {"\"s\"", "\"s\""},
        {"[1, 2.5]", "[1,2.5]"},
        {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
        {R"({"path": "src/ma)", R"({"path":"src/ma"})"},
        {R"({"path": "a\)", R"({"path":"a"})"},
        {R"({"q": "say \"hi)", R"({"q":"say \"hi"})"},
        {R"({"a": 1,)", R"({"a":1})"},
        {"{\"a\": 1,  \n", R"({"a":1})"},
        {R"({"a": 1, "b":)", R"({"a":1})"},
        {R"({"a": 1, "b": )", R"({"a":1})"},
        {R"({"a": 1, "k\"ey":)", R"({"a":1})"},
        {"{\"a\": 1,\xE3\x80\x80\"b\":", R"({"a":1})"},  // Unicode blanks count as white space
        {R"({"a":)", "{}"},
        {"[1, 2,", "[1,2]"},
        {R"([{"a": [1, )", R"([{"a":[1]}])"},
        {R"({"a": "x]}", "b": [)", R"({"a":"x]}","b":[]})"},
        {"[1, 2:", "[1,2]"},
        {R"({"a": tr)", nullptr},
        {R"({"a": 1.)", nullptr},
        {R"({"a": 1, "b")", nullptr},
        {R"({"a": 1])", nullptr},
        {"]", nullptr},
        {"[1,]", nullptr},
        {R"({"a":1} x)", nullptr},
        // A lone surrogate escape costs that code unit alone, whole or cut.
        {R"({"a":"X\ud800Y"})", "{\"a\":\"X\xEF\xBF\xBDY\"}"},
        {R"({"a":"X\udc00\ud83d\ude00)", "{\"a\":\"X\xEF\xBF\xBD\xF0\x9F\x98\x80\"}"},
    };
    for (const auto& c : cases) {
        const auto v = parse_salvage(c.in);
        if (!c.out) {
            EXPECT_FALSE(v.has_value()) << c.in;
            continue;
        }
        ASSERT_TRUE(v.has_value()) << c.in;
        EXPECT_EQ(ralo_runtime::json::to_compact(*v), c.out) << c.in;
    }
}

// The reading says whether the text was one whole JSON value, so that a
// repaired or unreadable text is never taken for what the model meant.
TEST(ParseSalvage, TellsWhetherTheTextWasWhole) {
    struct Case {
        std::string in;
        bool whole;
    };
    const Case cases[] = {
        {"", true},
        {" 42 ", true},
        {R"({"a":"X\ud800Y"})", true},
        {R"({"path":"x","content":"line1\nline3 partial)", false},
        {R"({"a": 1,)", false},
        {R"({"a": tr)", false},
        {R"({"a":1} x)", false},
        {R"({"a":1 "b":2})", false},
    };
    for (const auto& c : cases) {
        ralo_ai::json_salvage::Reading reading;
        (void)parse_salvage(c.in, &reading);
        EXPECT_EQ(reading.whole, c.whole) << c.in;
        EXPECT_FALSE(reading.too_deep) << c.in;
    }
}

TEST(TruncateErr, Lengths) {
    const std::string ell = "\xE2\x80\xA6";
    const std::string a600(600, 'a');
    EXPECT_EQ(truncate_err(a600), a600);
    EXPECT_EQ(truncate_err("  \n" + a600 + "\t "), a600);
    EXPECT_EQ(truncate_err(a600 + "b"), a600 + ell);
    const std::string euro = "\xE2\x82\xAC";
    // A three-byte character at byte 599 stays whole.
    EXPECT_EQ(truncate_err(std::string(599, 'a') + euro + "zz"), std::string(599, 'a') + euro + ell);
    // At byte 600 it goes.
    EXPECT_EQ(truncate_err(a600 + euro), a600 + ell);
    // A 602-byte text whose last, four-byte character begins at 598.
    const std::string text = std::string(598, 'a') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(truncate_err(text), text + ell);
    EXPECT_EQ(truncate_err(" short "), "short");
}

}  // namespace
