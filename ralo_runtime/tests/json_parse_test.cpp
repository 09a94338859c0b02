/*
 * Checks how JSON text becomes a value, a document or an error with an exact message and position.
 * Most tests go through one helper that parses a text and writes it back compactly, or returns the
 * error text, so a whole behaviour is one input and one expected string. The rest use the document
 * form directly, which adds options, repeated keys in text order and a hook that runs while
 * parsing is still under way. The expected columns are part of the contract: a change in where a
 * fault is noticed breaks these tests even if the message stays.
 */
#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = ralo_runtime::json;

namespace {

// Folds both outcomes into one string, so that a table row can expect either. Only ReadError is
// turned into text; another exception type would escape and fail the test.
std::string parse_result(const std::string& text) {
    try {
        return json::to_compact(json::parse(text));
    } catch (const json::ReadError& e) {
        return std::string("error: ") + e.what();
    }
}

TEST(JsonParse, TextToValueOrError) {
    struct Case {
        std::string text, expected;
    };
    // Columns count from 1 and name the byte at fault, while an EOF error gives the number of
    // bytes on the last line, so empty text is column 0. A number out of range is reported at its
    // last byte: in "[0.1e310]" that is column 8, and the value 1e309 is beyond a double. An
    // integer one past the u64 maximum becomes a float instead of failing. Integer "-0" loses its
    // sign, but an underflowing negative float keeps it as -0.0.
    const Case cases[] = {
        {R"({"b":[true,false,null],"a":{"x":"y"}})", R"({"b":[true,false,null],"a":{"x":"y"}})"},
        {" \n\t 2.0 \r\n", "2.0"},
        {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"1E2", "100.0"},
        {"1e-400", "0.0"},
        {R"("\u00e9\ud83d\ude00\n\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n/\""},
        {R"({"a":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"   ", "error: EOF while parsing a value at line 1 column 3"},
        {"[1,]", "error: trailing comma at line 1 column 4"},
        {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
        {R"({"a":1} x)", "error: trailing characters at line 1 column 9"},
        {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
        {R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "error: key must be a string at line 1 column 2"},
        {"[1,\n2,\n x]", "error: expected value at line 3 column 2"},
        {"[1,\r\n  2", "error: EOF while parsing a list at line 2 column 3"},
        {R"({"a":)", "error: EOF while parsing a value at line 1 column 5"},
        {"tru", "error: EOF while parsing a value at line 1 column 3"},
        {"trUe", "error: expected ident at line 1 column 3"},
        {"01", "error: invalid number at line 1 column 2"},
        {"-x", "error: invalid number at line 1 column 2"},
        {"1.e5", "error: invalid number at line 1 column 3"},
        {"1e400", "error: number out of range at line 1 column 5"},
        // Out of range is judged by magnitude: only a true underflow is zero.
        {"0.5e400", "error: number out of range at line 1 column 7"},
        {"-0.5e400", "error: number out of range at line 1 column 8"},
        {"[0.1e310]", "error: number out of range at line 1 column 8"},
        {"1" + std::string(400, '0') + "e-1", "error: number out of range at line 1 column 404"},
        {"0.0000e99999999999999999999", "0.0"},
        {"100e-500", "0.0"},
        {"-0.001e-400", "-0.0"},
        {"0." + std::string(400, '0') + "1e70", "0.0"},
        {"0." + std::string(300, '0') + "1e700", "error: number out of range at line 1 column 307"},
        {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\xFF\"", "error: invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},
        {R"("\x")", "error: invalid escape at line 1 column 3"},
        {R"("\udc00")", "error: lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800x")", "error: unexpected end of hex escape at line 1 column 8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_result(c.text), c.expected) << "input: " << c.text;
    }
}

// With lone surrogates replaced, each escape that is not half of a pair
// gives one U+FFFD and the text around it is read as usual; a pair stays a
// pair, and other faults still fail.
TEST(JsonParse, LoneSurrogatesReplaced) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {R"("X\ud800Y")", "\"X\xEF\xBF\xBDY\""},
        {R"("X\udc00Y")", "\"X\xEF\xBF\xBDY\""},
        {R"("\ud800")", "\"\xEF\xBF\xBD\""},
        {R"("\ud800\ud800\ude00")", "\"\xEF\xBF\xBD\xF0\x90\x88\x80\""},
        {R"("\ud800\u0041\n")", "\"\xEF\xBF\xBD" "A\\n\""},
        {R"("\ude00\ud800")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
        {R"({"k\udfff":["\ud800"]})", "{\"k\xEF\xBF\xBD\":[\"\xEF\xBF\xBD\"]}"},
        {R"("\ud800\uzz")", "error: invalid escape at line 1 column 10"},
        {"\"a\xFF\"", "error: invalid unicode code point at line 1 column 3"},
    };
    json::ParseOptions o;
    // Syntax errors carry their line and column even with positions off, as the two error rows
    // show.
    o.positions = false;
    o.replace_lone_surrogates = true;
    for (const auto& c : cases) {
        std::string got;
        try {
            got = json::to_compact(json::parse_document(c.text, o).take());
        } catch (const json::ReadError& e) {
            got = std::string("error: ") + e.what();
        }
        EXPECT_EQ(got, c.expected) << "input: " << c.text;
        // Without the option each of them fails.
        EXPECT_TRUE(parse_result(c.text).starts_with("error: ") || c.text == R"("\ud83d\ude00")") << c.text;
    }
}

// Plain text inside strings is stepped over several bytes at a time: a byte
// that needs its own look is found wherever it falls in such a step.
TEST(JsonParse, StringBytesAtEveryOffset) {
    for (std::size_t k = 0; k < 40; ++k) {
        // Head and tail always add up to 39 bytes, so only the place of the special byte changes
        // from round to round.
        const std::string head(k, 'a'), tail(39 - k, 'b');
        // The opening quote is column 1 and the head fills columns 2 to k + 1, so the special byte
        // stands at k + 2; with k = 0 that is column 2.
        const std::string at = " at line 1 column " + std::to_string(k + 2);
        EXPECT_EQ(parse_result("\"" + head + "\""), "\"" + head + "\"");
        EXPECT_EQ(parse_result("\"" + head + "\\n" + tail + "\""), "\"" + head + "\\n" + tail + "\"");
        // 0x7F is not among the control characters JSON forbids in strings, so it passes through
        // unescaped, as does the two-byte character.
        EXPECT_EQ(parse_result("\"" + head + "\x7F \xC3\xA9" + tail + "\""), "\"" + head + "\x7F \xC3\xA9" + tail + "\"");
        EXPECT_EQ(parse_result("\"" + head + "\x1F" + tail + "\""),
                  "error: control character (\\u0000-\\u001F) found while parsing a string" + at);
        // The zero byte is built by count because a string literal would end at it and add
        // nothing.
        EXPECT_EQ(parse_result("\"" + head + std::string(1, '\0') + tail + "\""),
                  "error: control character (\\u0000-\\u001F) found while parsing a string" + at);
        EXPECT_EQ(parse_result("\"" + head + "\xFF" + tail + "\""), "error: invalid unicode code point" + at);
        // One quote plus 39 plain bytes is 40 bytes whatever k is, so the column is fixed here.
        EXPECT_EQ(parse_result("\"" + head + tail), "error: EOF while parsing a string at line 1 column 40");
    }
}

// The spelling decides the kind, not the value: a fraction or an exponent makes a float, so "2e0"
// is a float although it equals 2. A negative integer counts as an integer but not as unsigned.
TEST(JsonParse, IntegersStayApartFromFloats) {
    EXPECT_TRUE(json::parse("2").is_number_unsigned());
    EXPECT_TRUE(json::parse("-2").is_number_integer());
    EXPECT_FALSE(json::parse("-2").is_number_unsigned());
    EXPECT_TRUE(json::parse("2.0").is_number_float());
    EXPECT_TRUE(json::parse("2e0").is_number_float());
}

TEST(JsonParse, RecursionLimitIs127Levels) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(json::parse(nested(127)));
    // The error stands at the bracket that opens level 128, before any closing bracket is reached.
    EXPECT_EQ(parse_result(nested(128)), "error: recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    // The first 32 characters end just after "exceeded", which leaves the position out of the
    // comparison.
    EXPECT_EQ(parse_result(objects).substr(0, 32), "error: recursion limit exceeded ");
    // A caller may ask for less.
    json::ParseOptions o;
    // The limit is inclusive: three levels pass and the fourth fails.
    o.max_depth = 3;
    EXPECT_NO_THROW(json::parse_document(nested(3), o));
    EXPECT_THROW(json::parse_document(nested(4), o), json::ReadError);
}

TEST(JsonParse, DocumentKeepsRepeatedKeysInTextOrder) {
    const auto doc = json::parse_document(R"({"a":1,"b":2,"a":3})");
    EXPECT_TRUE(doc.has_repeated_keys());
    const auto root = doc.root();
    // The size counts members as written, so the repeated "a" makes three, and index 2 reaches the
    // second one. Lookup by name gives the last.
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root.key(2), "a");
    EXPECT_EQ(root.member(2).as_u64(), 3u);
    EXPECT_EQ(root.find("a")->as_u64(), 3u);
    // A repeated key nested in a value collapses when the value is taken.
    const auto nested = json::parse_document(R"({"x":{"k":1,"j":0,"k":2}})");
    // Collapsing keeps the place of the first occurrence and the value of the last, so "k" stays
    // ahead of "j" but holds 2.
    EXPECT_EQ(json::to_compact(nested.root().member(0).any()), R"({"k":2,"j":0})");
    EXPECT_EQ(json::to_compact(json::parse_document(R"({"k":1,"k":2})").take()), R"({"k":2})");
}

TEST(JsonParse, TopLevelMemberHookRunsBeforeTheRestIsParsed) {
    json::ParseOptions o;
    std::vector<std::string> seen;
    o.on_top_member = [&](std::size_t, std::string_view key, const json::Node& value) {
        // The key arrives as a view, so a copy is stored for the check after parsing ends.
        seen.emplace_back(key);
        if (key == "type" && value.is_integer()) value.fail_type("variant identifier");
    };
    try {
        // The text is also malformed at "b", which has no value. Getting the type error at column
        // 15 instead of a syntax error proves that the hook ran first and that its exception ended
        // the parse.
        json::parse_document(R"({"a":1,"type":5,"b":})", o);
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected variant identifier at line 1 column 15");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "type"}));
}

}  // namespace
