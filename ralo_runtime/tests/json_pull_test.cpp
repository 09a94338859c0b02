// The pull reader against the document parser: the same texts accepted, the
// same values read, the same errors at the same places.

#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = ralo_runtime::json;

namespace {

// The value the pull reader walks, repeated keys kept in text order as the
// document keeps them.
json::Value pull_value(json::PullReader& r) {
    // Each level of the recursion has its own buffer, so reading a nested value cannot overwrite a
    // string that an outer level still uses.
    std::string scratch;
    switch (r.peek_kind()) {
        case json::ValueKind::Object: {
            json::Value out = json::Value::object();
            r.begin_object();
            while (const auto key = r.next_key(scratch)) {
                // The key is copied at once because the view may lie in scratch, which the next
                // key read is free to reuse.
                const std::string k(*key);
                json::Value v = pull_value(r);
                // Appends to the object's underlying sequence instead of assigning by key, which
                // would merge repeats. For {"a":1,"a":2} both members must stay, or the result
                // would differ from the document's.
                out.get_ref<json::Value::object_t&>().emplace_back(k, std::move(v));
            }
            return out;
        }
        case json::ValueKind::Array: {
            json::Value out = json::Value::array();
            r.begin_array();
            while (r.next_element()) out.push_back(pull_value(r));
            return out;
        }
        case json::ValueKind::String:
            return std::string(r.string(scratch));
        case json::ValueKind::Number: {
            // The kind tag says which of u, i and f holds the number. Returning that member with
            // its own type keeps 2 and 2.0 apart in the resulting value.
            const json::Number n = r.number();
            if (n.kind == json::Number::Kind::Unsigned) return n.u;
            if (n.kind == json::Number::Kind::Signed) return n.i;
            return n.f;
        }
        case json::ValueKind::Bool:
            return r.boolean();
        case json::ValueKind::Null:
            // Peeking only tells the kind; the null itself must still be read before whatever
            // follows it.
            r.null();
            return nullptr;
    }
    return {};
}

// "value: <compact text>" (integers and floats told apart), or
// "error: <message with position>".
std::string outcome(const json::Value& v) {
    // One letter per number in walk order: {"a":1,"b":[2.0,-1]} gives "ufi". Two values that print
    // alike but differ in number kind therefore still compare unequal.
    std::string kinds;
    // A lambda cannot name itself, so it is handed to itself as the first argument in order to
    // recurse.
    const auto walk = [&kinds](const auto& self, const json::Value& x) -> void {
        if (x.is_number_unsigned()) kinds += 'u';
        // The unsigned test is excluded here so that a number never gets both letters.
        if (x.is_number_integer() && !x.is_number_unsigned()) kinds += 'i';
        if (x.is_number_float()) kinds += 'f';
        if (x.is_structured()) {
            for (const auto& e : x) self(self, e);
        }
    };
    walk(walk, v);
    return "value: " + json::to_compact(v) + " " + kinds;
}

std::string by_document(const std::string& text, int max_depth) {
    json::ParseOptions o;
    o.max_depth = max_depth;
    try {
        // Uses the raw value, with repeated keys still in it, because pull_value keeps them too; a
        // taken value would have them collapsed.
        return outcome(json::parse_document(text, o).raw());
    } catch (const json::ReadError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string by_pull(const std::string& text, int max_depth) {
    try {
        json::PullReader r(text, max_depth);
        json::Value v = pull_value(r);
        // Reading one value says nothing about what comes after it. This call is what turns "1 2"
        // into a trailing characters error, as the document parser does.
        r.finish();
        return outcome(v);
    } catch (const json::ReadError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string by_skip(const std::string& text, int max_depth) {
    try {
        json::PullReader r(text, max_depth);
        // The result is the text of the value without the whitespace around it, which is why the
        // comparison uses the trimmed input.
        const std::string_view whole = r.skip();
        r.finish();
        return "skipped: " + std::string(whole);
    } catch (const json::ReadError& e) {
        return std::string("error: ") + e.what();
    }
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has no first position, and passing npos to substr would throw.
    if (first == std::string::npos) return "";
    // For " \n\t 2.0 \r\n" the first kept byte is 4 and the last is 6, so the length is 6 - 4 + 1
    // = 3.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> sample_texts() {
    std::vector<std::string> texts = {
        R"({"b":[true,false,null],"a":{"x":"y"}})",
        " \n\t 2.0 \r\n",
        "-0",
        "18446744073709551615",
        "-9223372036854775808",
        "18446744073709551616",
        "-9223372036854775809",
        "1E2",
        "1e-400",
        "1e400",
        "0.5e400",
        "[0.1e310]",
        R"("\u00e9\ud83d\ude00\n\/\"\\\b\f\r\t")",
        R"({"a":1,"a":2,"b":3})",
        R"({"x":{"k":1,"j":0,"k":[{"k":2},{"k":3,"k":4}]}})",
        R"({"k\u0065y":1,"key":2})",
        "{}",
        "[]",
        "[[],{},[{}]]",
        "{ \"a\" : [ 1 , 2 ] , \"b\" : { } }",
        "",
        "   ",
        "[1,]",
        R"({"a":1,})",
        "{,}",
        "[,]",
        R"({"a":1} x)",
        "1 2",
        R"({"a" 1})",
        R"({"a":1 "b":2})",
        "[1 2]",
        "{1:2}",
        "[1,\n2,\n x]",
        "[1,\r\n  2",
        R"({"a":)",
        R"({"a")",
        "{",
        "[",
        "tru",
        "trUe",
        "nul",
        "fals",
        "01",
        "-",
        "-x",
        "1.",
        "1.e5",
        "1e",
        "1e+",
        "\"abc",
        "\"a\x01\"",
        "\"a\xFF\"",
        "\"\xED\xA0\x80\"",
        "\"\xC3\"",
        R"("\x")",
        R"("\u12")",
        R"("\udc00")",
        R"("\ud800x")",
        R"("\ud800\u0041")",
        R"("\ud800)",
        "\"\\",
        "{\"a\x01\":1}",
        "[\"\xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\", \"\xC3\xA9\"]",
        "\xEF\xBB\xBF{}",
    };
    // Strings whose special byte sits at every offset of the eight-byte
    // steps, as a key and as a value.
    for (const char* special : {"\"", "\\n", "\x1F", "\x7F", " ", "\xC3\xA9", "\xFF", "\\u0041", "\x01"}) {
        // With 17 plain bytes around it, the special sequence starts at offsets 0 to 17, which
        // covers more than two full eight-byte steps.
        for (std::size_t k = 0; k < 18; ++k) {
            const std::string s = std::string(k, 'a') + special + std::string(17 - k, 'b');
            texts.push_back("\"" + s + "\"");
            texts.push_back("{\"" + s + "\":0}");
        }
    }
    return texts;
}

// Walked value by value and skipped whole, the text gives what the
// document parser gives.
void expect_as_document(const std::string& text, int max_depth) {
    const std::string expected = by_document(text, max_depth);
    EXPECT_EQ(by_pull(text, max_depth), expected) << "input: " << text;
    // Skipping yields text rather than a value, so a success is compared with the input. A failure
    // must match word for word, so skipped strings and numbers have to be checked as strictly as
    // read ones.
    EXPECT_EQ(by_skip(text, max_depth), expected.starts_with("error: ") ? expected : "skipped: " + trimmed(text))
        << "input: " << text;
}

TEST(JsonPull, AcceptsAndRejectsAsTheDocumentParser) {
    for (const auto& text : sample_texts()) expect_as_document(text, json::kMaxDepth);
}

TEST(JsonPull, DepthLimitAsTheDocumentParser) {
    const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    // The array depths sit on both sides of each limit: 3 and 4 for the small one, 127 and 128 for
    // the default. The last text mixes arrays and objects, since both count towards the same
    // depth.
    for (const auto& text : {arrays(3), arrays(4), arrays(127), arrays(128), objects, "[" + objects + "]"}) {
        for (int limit : {json::kMaxDepth, 3}) expect_as_document(text, limit);
    }
    // The comparisons above would still hold if both parsers moved their limit together, so this
    // fixes the actual depth and column.
    EXPECT_EQ(by_skip(arrays(128), json::kMaxDepth), "error: recursion limit exceeded at line 1 column 128");
}

TEST(JsonPull, StringsWithoutEscapesAreViewsOfTheText) {
    const std::string text = R"(["plain \u00e9 text", "plain é text"])";
    json::PullReader r(text);
    std::string scratch;
    r.begin_array();
    ASSERT_TRUE(r.next_element());
    const std::string_view escaped = r.string(scratch);
    EXPECT_EQ(escaped, "plain \xC3\xA9 text");
    // An escaped string has to be decoded, so its view points into scratch and lasts only until
    // scratch is used again.
    EXPECT_EQ(escaped.data(), scratch.data());
    ASSERT_TRUE(r.next_element());
    const std::string_view plain = r.string(scratch);
    EXPECT_EQ(plain, "plain \xC3\xA9 text");
    // Byte 23 is the p after the second opening quote: the first string with its quotes takes
    // bytes 1 to 19, then come a comma, a space and the quote at 22. The view therefore depends on
    // text staying alive.
    EXPECT_EQ(plain.data(), text.data() + 23);
    // The call that returns false also steps past the closing bracket, so finish finds the end of
    // the text.
    EXPECT_FALSE(r.next_element());
    r.finish();
}

}  // namespace
