/*
 * Checks how parsed JSON is read into typed records through a table of fields, and which error
 * comes out when the shape is wrong. A sample record and its table serve most tests: the reader
 * walks a node, each table entry fills one member, and a failure becomes a ReadError whose text
 * can be compared with or without its position. The same reader is run over text, over a document
 * whose values may be taken, and over an in-memory value, so the sources can be held against each
 * other. Further tests cover records written as arrays, tagged variants, integer widths and the
 * wording used for values in errors.
 */
#include "ralo_runtime/json/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace json = ralo_runtime::json;

namespace {

// The members differ in type so that each goes through a different conversion. The initial values
// are what a reader finds when an optional or defaulted key is absent.
struct Sample {
    std::string name;
    std::uint64_t count = 0;
    std::optional<std::string> note;
    bool flag = false;
    std::vector<std::int64_t> list;
    json::Value details;
};

// The order matters twice: the array form fills members by position, and of several missing keys
// the first in this table is reported, so {} complains about `name`. Optional accepts null as well
// as absence. Defaulted accepts absence only, so a null `flag` is an error. The `details` entry is
// required but takes any value, null included.
const json::Field<Sample> kSampleFields[] = {
    {"name", json::Required, json::bind<&Sample::name>},
    {"count", json::Required, json::bind<&Sample::count>},
    {"note", json::Optional, json::bind<&Sample::note>},
    {"flag", json::Defaulted, json::bind<&Sample::flag>},
    {"list", json::Defaulted, json::bind<&Sample::list>},
    {"details", json::Required, json::bind<&Sample::details>},
};

// The last argument only supplies the words after "expected" when the node is not a record at all.
// Nothing here depends on where the node came from, which lets the tests pass in nodes from text,
// documents and plain values.
Sample read_sample(const json::Node& n) {
    Sample s;
    json::read_fields(n, s, kSampleFields, "struct Sample");
    return s;
}

// The error text of reading `text`, or "ok"; `positions` keeps the
// position suffix.
std::string outcome(const std::string& text, bool positions = false) {
    try {
        json::read_text(text, read_sample);
        return "ok";
    } catch (const json::ReadError& e) {
        // text() is the bare message and what() adds the position when there is one, so the tables
        // can leave columns out where they do not matter.
        return positions ? e.what() : e.text();
    }
}

TEST(JsonRead, RecordTable) {
    struct Case {
        std::string text, expected;
    };
    // A value of the wrong kind is an "invalid type", while an integer of the right kind but
    // outside the member's range is an "invalid value": 2.0 and -1 both fail for `count`, with
    // different words. Unknown keys are passed over, even when repeated, but a known key may
    // appear once only, whether or not its first value was null.
    const Case cases[] = {
        {R"({"name":"n","count":1,"details":null})", "ok"},
        {R"({"details":{},"extra":[1,{"x":null}],"count":0,"name":""})", "ok"},
        {R"({"name":"n","count":1,"details":1,"note":null,"flag":true,"list":[-1]})", "ok"},
        {R"({"count":1})", "missing field `name`"},
        {R"({})", "missing field `name`"},
        {R"({"name":"n","details":1})", "missing field `count`"},
        {R"({"name":"n","count":1})", "missing field `details`"},
        {R"({"name":"n","name":"n","count":1,"details":1})", "duplicate field `name`"},
        {R"({"note":null,"note":"x","name":"n","count":1,"details":1})", "duplicate field `note`"},
        {R"({"extra":1,"extra":2,"name":"n","count":1,"details":1})", "ok"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":"n","count":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"name":"n","count":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"name":"n","count":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"name":"n","count":1,"details":1,"flag":null})", "invalid type: null, expected a boolean"},
        {R"({"name":"n","count":1,"details":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"name":"n","count":1,"details":1,"list":{}})", "invalid type: map, expected a sequence"},
        {R"({"name":"n","count":1,"details":1,"list":[1,1.5]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"n","count":1,"details":1,"list":[18446744073709551615]})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        // The first failure in text order wins; missing keys come last.
        {R"({"count":"x","name":5})", "invalid type: string \"x\", expected u64"},
        {R"({"count":"x","count":1})", "invalid type: string \"x\", expected u64"},
        {R"({"count":1,"count":"x"})", "duplicate field `count`"},
        {"[]", "invalid type: sequence, expected struct Sample"},
        {"\"s\"", "invalid type: string \"s\", expected struct Sample"},
        {"true", "invalid type: boolean `true`, expected struct Sample"},
        {"null", "invalid type: null, expected struct Sample"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << "input: " << c.text;
    }
}

TEST(JsonRead, ValuesReadBack) {
    // The count is the largest u64, which would be lost if the number went through a double or a
    // signed integer on the way.
    const Sample s = json::read_text(
        R"({"name":"n","count":18446744073709551615,"note":"x","list":[1,-2],"details":{"b":1,"a":[1.0]}})",
        read_sample);
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.count, 18446744073709551615ULL);
    EXPECT_EQ(s.note, "x");
    // The text has no `flag`, so the member keeps its initial value.
    EXPECT_FALSE(s.flag);
    EXPECT_EQ(s.list, (std::vector<std::int64_t>{1, -2}));
    EXPECT_EQ(json::to_compact(s.details), R"({"b":1,"a":[1.0]})");
    // From an in-memory value, with no positions.
    const json::Value v = json::parse(R"({"name":"m","count":3,"details":null})");
    EXPECT_EQ(read_sample(json::Node(v)).count, 3u);
}

TEST(JsonRead, TakingReadGivesWhatACopyingReadGives) {
    // Repeated keys at the top and nested in a taken value; long strings
    // (not held inline) and short ones.
    const std::string long_text(100, 'n');
    const std::string texts[] = {
        R"({"name":")" + long_text + R"(","count":1,"note":"short","list":[3],"details":{"k":0,"j":[{"a":1,"a":2}],"k":"x"}})",
        R"({"details":{"b":1,"a":[1.0]},"name":"n","name2":"n","count":2,"note":null})",
    };
    for (const auto& text : texts) {
        // The temporary document lives until the end of this statement, long enough for the node
        // to be read. The sample owns its data afterwards.
        const Sample copied = read_sample(json::parse_document(text).root());
        // Not const, because a taking read may move strings and values out of the document. It
        // gets a document of its own, apart from the one read by copying.
        auto doc = json::parse_document(text);
        const Sample taken = read_sample(doc.root_to_take());
        EXPECT_EQ(taken.name, copied.name) << text;
        EXPECT_EQ(taken.note, copied.note) << text;
        EXPECT_EQ(taken.list, copied.list) << text;
        EXPECT_EQ(json::to_compact(taken.details), json::to_compact(copied.details)) << text;
    }
    auto first = json::parse_document(texts[0]);
    // Both levels collapse: "k" keeps its first place with the last value "x", and the inner
    // object keeps only "a" with 2.
    EXPECT_EQ(json::to_compact(read_sample(first.root_to_take()).details), R"({"k":"x","j":[{"a":2}]})");
    // A failure after values were taken still says where it is.
    const std::string bad = R"({"name":")" + long_text + R"(","details":{"x":"y"},"count":"c"})";
    auto doc = json::parse_document(bad);
    try {
        read_sample(doc.root_to_take());
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: string \"c\", expected u64 at line 1 column 142");
    }
}

TEST(JsonRead, PositionsFromText) {
    struct Case {
        std::string text, expected;
    };
    // The position depends on the kind of value: a number is reported at its last byte, a string
    // at its closing quote and a sequence at its opening bracket. A missing field is reported at
    // the closing brace of the record, and a duplicate at the closing quote of the second key. In
    // the row with the two-byte character the 7 is at column 21, one more than a count of
    // characters would give.
    const Case cases[] = {
        {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"name": "abc", "count": [1]})", "invalid type: sequence, expected u64 at line 1 column 26"},
        {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
        {"{\"name\":\n\"x\",\"count\":-7}", "invalid value: integer `-7`, expected u64 at line 2 column 14"},
        // Brackets and escaped quotes inside strings, multi-byte characters
        // (columns count bytes), elements on later lines.
        {"{\"name\":\"n\",\"count\":1,\"details\":{\"x\":\"}]\\\"\",\"y\":[{}]},\"list\":[1,\n 2,\n \"z\"]}",
         "invalid type: string \"z\", expected i64 at line 3 column 4"},
        {"{\"note\":\"\xC3\xA9\",\"name\":7}", "invalid type: integer `7`, expected a string at line 1 column 21"},
        {"{\"name\":\"n\",\"count\":1,\"details\":1,\"list\":[\"[\\\\\", {}]}",
         "invalid type: string \"[\\\\\", expected i64 at line 1 column 47"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text, true), c.expected) << "input: " << c.text;
    }
    // The same read of an in-memory value has no position; a node can drop it.
    const json::Value v = json::parse(R"({"name":5})");
    try {
        read_sample(json::Node(v));
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a string");
        // The position is empty rather than zero, so a caller can tell that there is none.
        EXPECT_FALSE(e.position().has_value());
    }
    const auto doc = json::parse_document(R"({"name":5})");
    try {
        // The document does know the position here; the node is told to leave it out, and the
        // message must match the in-memory one.
        read_sample(doc.root().without_position());
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a string");
    }
}

TEST(JsonRead, SequenceForm) {
    struct Case {
        std::string text, expected;
    };
    // In array form every element must be present, even those for optional and defaulted fields.
    // Too few elements names the record, too many gives only the expected number. Elements are
    // read in order before a shortage is noticed, so ["n","1"] fails on the type of its second
    // element and not on its length.
    const Case cases[] = {
        {R"(["n",1,null,true,[2],{"a":1}])", "ok"},
        {R"(["n",1])", "invalid length 2, expected struct Sample with 6 elements"},
        {R"([])", "invalid length 0, expected struct Sample with 6 elements"},
        {R"(["n",1,null,true,[2],null,9])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["n","1"])", "invalid type: string \"1\", expected u64"},
    };
    const auto run = [](const std::string& text) -> std::string {
        try {
            Sample s;
            // The second argument is the index of the first element to read. The parsed temporary
            // lasts until the end of the statement, so the node can refer to it throughout the
            // read.
            json::read_sequence_fields(json::Node(json::parse(text)), 0, s, kSampleFields, "struct Sample");
            return "ok";
        } catch (const json::ReadError& e) {
            return e.text();
        }
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.text;

    // After a tag, with no fields at all.
    const json::Field<Sample> none[] = {{"unused", json::Optional, nullptr}};
    Sample s;
    try {
        // Reading starts after the tag at index 0, and the length in the error counts only what is
        // left: 2 - 1 = 1. An array cannot have zero entries in C++, so the table holds a
        // placeholder and the span of length 0 keeps its null binder from being called.
        json::read_sequence_fields(json::Node(json::parse(R"(["abort",1])")), 1, s,
                                   std::span<const json::Field<Sample>>(none, 0), "struct variant Command::Abort");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.text(), "invalid length 1, expected 0 elements in sequence");
    }
    // The noun follows the number, so one element is singular.
    EXPECT_EQ(json::count_elements(1), "1 element");
}

TEST(JsonRead, Describe) {
    struct Case {
        std::string text;
        json::NullWord word;
        std::string expected;
    };
    // The chosen word changes only how null is named. Floats keep their fraction, so 2.0 cannot be
    // mistaken for an integer in a message, and strings are shown with their escapes so that a
    // quote or line break inside them stays readable.
    const Case cases[] = {
        {"null", json::NullWord::Null, "null"},
        {"null", json::NullWord::Unit, "unit value"},
        {"true", json::NullWord::Null, "boolean `true`"},
        {"false", json::NullWord::Null, "boolean `false`"},
        {"5", json::NullWord::Null, "integer `5`"},
        {"-3", json::NullWord::Null, "integer `-3`"},
        {"1.5", json::NullWord::Null, "floating point `1.5`"},
        {"2.0", json::NullWord::Null, "floating point `2.0`"},
        {R"("te\"x\\t\n")", json::NullWord::Null, R"(string "te\"x\\t\n")"},
        {"[1]", json::NullWord::Null, "sequence"},
        {"{}", json::NullWord::Null, "map"},
    };
    for (const auto& c : cases) {
        const json::Value v = json::parse(c.text);
        EXPECT_EQ(json::Node(v, {c.word}).describe(), c.expected);
    }
}

TEST(JsonRead, Variants) {
    static constexpr std::string_view kOne[] = {"a"};
    static constexpr std::string_view kTwo[] = {"steer", "followUp"};
    static constexpr std::string_view kThree[] = {"text", "thinking", "image"};
    // The wording changes with the number of names: one stands alone, two are joined by "or", and
    // three become a list after "one of".
    EXPECT_EQ(json::expected_names(kOne), "`a`");
    EXPECT_EQ(json::expected_names(kTwo), "`steer` or `followUp`");
    EXPECT_EQ(json::expected_names(kThree), "one of `text`, `thinking`, `image`");

    struct Case {
        std::string text, expected;
    };
    // A success is the index of the tag in the list of names, so "image" gives 2. The tag may
    // follow other keys, and a "type" inside a nested object is not taken for it. Names are
    // compared with case, so "Text" is unknown.
    const Case cases[] = {
        {R"({"type":"image","x":1})", "2"},
        {R"({"x":{"type":"bad"},"type":"text"})", "0"},
        {R"({"x":1})", "missing field `type` at line 1 column 7"},
        {R"({"type":"Text"})", "unknown variant `Text`, expected one of `text`, `thinking`, `image` at line 1 column 14"},
        {R"({"type":null})", "invalid type: unit value, expected variant identifier at line 1 column 12"},
        {R"({"type":["text"]})", "invalid type: sequence, expected variant identifier at line 1 column 9"},
        {R"({"type":"text","type":"text"})", "duplicate field `type` at line 1 column 21"},
        // The tag is judged where it stands: a bad tag before a duplicate.
        {R"({"type":"nope","type":"text"})", "unknown variant `nope`, expected one of `text`, `thinking`, `image` at line 1 column 14"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Block at line 1 column 1"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // The index is turned into text so that it shares one expected column with the errors.
            // The options passed last make a null tag read as "unit value".
            got = std::to_string(json::read_text(
                c.text,
                [](const json::Node& n) { return json::read_tag(n, "type", kThree, "internally tagged enum Block"); },
                {json::NullWord::Unit}));
        } catch (const json::ReadError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << "input: " << c.text;
    }
}

TEST(JsonRead, IntegerWidths) {
    struct Case {
        std::string text;
        std::string u32, i32, i64;
    };
    // The numbers sit just at or past a limit: 4294967295 is the largest u32, -2147483649 is one
    // below the smallest i32, and 9223372036854775808 is one above the largest i64. A float is
    // refused by type even when it is whole, as 1.0 shows.
    const Case cases[] = {
        {"4294967295", "ok", "invalid value: integer `4294967295`, expected i32", "ok"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected i32", "ok"},
        {"-1", "invalid value: integer `-1`, expected u32", "ok", "ok"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected u32", "invalid value: integer `-2147483649`, expected i32", "ok"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u32",
         "invalid value: integer `9223372036854775808`, expected i32", "invalid value: integer `9223372036854775808`, expected i64"},
        {"1.0", "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected i32",
         "invalid type: floating point `1.0`, expected i64"},
    };
    // Takes the accessor as a parameter so that one try block serves all three widths. The node
    // comes from an in-memory value, so what() has no position to add.
    const auto run = [](const json::Value& v, auto f) -> std::string {
        try {
            f(json::Node(v));
            return "ok";
        } catch (const json::ReadError& e) {
            return e.what();
        }
    };
    for (const auto& c : cases) {
        const json::Value v = json::parse(c.text);
        EXPECT_EQ(run(v, [](const json::Node& n) { n.as_u32(); }), c.u32) << c.text;
        EXPECT_EQ(run(v, [](const json::Node& n) { n.as_i32(); }), c.i32) << c.text;
        EXPECT_EQ(run(v, [](const json::Node& n) { n.as_i64(); }), c.i64) << c.text;
    }
    // The conversion goes one way: an integer may be read as a double, while the integer accessors
    // above refuse a float.
    EXPECT_EQ(json::Node(json::parse("3")).as_f64(), 3.0);
}

}  // namespace
