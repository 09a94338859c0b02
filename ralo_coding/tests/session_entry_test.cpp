/*
 * Pins the text format of session entries and headers by parsing single JSON lines, writing them
 * back and comparing the bytes. Accepted lines go through parse_line, to_line and parse_line
 * again, so both the written form and the equality of records are checked. Refused lines go
 * through small helpers that turn the exception into its text, which must match in full, position
 * included. The last tests cover generated ids and the conversion between timestamp text and
 * milliseconds.
 */
#include "ralo_coding/session/entry.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ralo_runtime/json/write.hpp"

namespace json = ralo_runtime::json;
using namespace ralo_coding::session::entry;

namespace {

// The key order and the compact spacing match the writer's, since this text is compared byte for
// byte wherever it is embedded in an expected line.
const std::string kUserMsg = R"({"role":"user","content":"hi","timestamp":1})";
// Cost values are spelled as the writer prints floating point numbers, so zero is `0.0`, while
// token counts are plain integers. Writing `0` for a cost would break the round trip cases that
// expect the same line back.
const std::string kUsage = R"({"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"cacheWrite1h":0,"totalTokens":3,)"
                           R"("cost":{"input":0.5,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.5}})";

// Returns "ok" when the line parses, so a line that should be refused but is accepted shows up as
// a text mismatch. An exception of another type is not caught here and fails the test.
std::string entry_error(const std::string& line) {
    try {
        SessionEntry::parse_line(line);
        return "ok";
    } catch (const json::ReadError& e) {
        return e.what();
    }
}

// The header's counterpart of entry_error, with the same "ok" result for an accepted line.
std::string header_error(const std::string& line) {
    try {
        SessionHeader::parse_line(line);
        return "ok";
    } catch (const json::ReadError& e) {
        return e.what();
    }
}

// Pairs an input with its normal form. The two differ where the reader takes more than the writer
// produces, such as another key order, null for an optional key, or outer white space.
struct RoundTrip {
    std::string line;
    std::string written;  // empty: the same as `line`
};

TEST(SessionEntryLines, ReadAndWriteBack) {
    const std::string base = R"("id":"a1","parentId":"p0","timestamp":"2025-01-01T00:00:00.000Z")";
    // Null is treated by role: an optional key given as null is dropped on writing, `parentId` is
    // written even when null, and an extra key such as `"q":null` is kept. An empty value is not
    // an absent one, so `"retainedTail":[]` survives while `"retainedTail":null` disappears. The
    // `tokensBefore` value 18446744073709551615 is the largest u64 and must not pass through a
    // double, which would round it.
    const std::vector<RoundTrip> cases = {
        {R"({"type":"message",)" + base + R"(,"message":)" + kUserMsg + "}", ""},
        // A root: "parentId" absent or null, always written as null.
        {R"({"type":"message","id":"a","timestamp":"t","message":)" + kUserMsg + "}",
         R"({"type":"message","id":"a","parentId":null,"timestamp":"t","message":)" + kUserMsg + "}"},
        // Keys in any order; extra keys (a key of another kind included) after the record's own.
        {R"({"zz":{"n":[null,1.5]},"summary":"s","message":)" + kUserMsg +
             R"(,"timestamp":"t","parentId":null,"id":"A-not-hex","type":"message","q":null})",
         R"({"type":"message","id":"A-not-hex","parentId":null,"timestamp":"t","message":)" + kUserMsg +
             R"(,"zz":{"n":[null,1.5]},"summary":"s","q":null})"},
        // A repeated extra key keeps its first place and takes the later value.
        {R"({"type":"label","x":1,"id":"a","y":2,"x":3,"timestamp":"t","targetId":"b"})",
         R"({"type":"label","id":"a","parentId":null,"timestamp":"t","targetId":"b","x":3,"y":2})"},
        {R"({"type":"model_change",)" + base + R"(,"provider":"p","modelId":"m"})", ""},
        {R"({"type":"thinking_level_change",)" + base + R"(,"thinkingLevel":"xhigh"})", ""},
        {R"({"type":"usage",)" + base + R"(,"kind":"cache_warm","provider":"p","model":"m","usage":)" + kUsage +
             R"(,"note":"n"})",
         ""},
        {R"({"type":"usage",)" + base + R"(,"kind":"k","provider":"p","model":"m","usage":)" + kUsage +
             R"(,"note":null})",
         R"({"type":"usage",)" + base + R"(,"kind":"k","provider":"p","model":"m","usage":)" + kUsage + "}"},
        {R"({"type":"compaction",)" + base + R"(,"summary":"","tokensBefore":0,"firstKeptEntryId":"f",)" +
             R"("retainedTail":[)" + kUserMsg + R"(],"usage":)" + kUsage + R"(,"details":{"k":[1]}})",
         ""},
        {R"({"type":"compaction",)" + base + R"(,"summary":"s","tokensBefore":18446744073709551615,)" +
             R"("retainedTail":[]})",
         ""},
        {R"({"type":"compaction",)" + base + R"(,"summary":"s","tokensBefore":5,"firstKeptEntryId":null,)" +
             R"("retainedTail":null,"usage":null,"details":null})",
         R"({"type":"compaction",)" + base + R"(,"summary":"s","tokensBefore":5})"},
        {R"({"type":"branch_summary",)" + base + R"(,"fromId":"f","summary":"s","usage":)" + kUsage +
             R"(,"details":null})",
         R"({"type":"branch_summary",)" + base + R"(,"fromId":"f","summary":"s","usage":)" + kUsage + "}"},
        {R"({"type":"custom",)" + base + R"(,"customType":"subagent","data":{"taskName":"t"}})", ""},
        {R"({"type":"custom",)" + base + R"(,"customType":"c","data":null})",
         R"({"type":"custom",)" + base + R"(,"customType":"c"})"},
        {R"({"type":"custom_message",)" + base +
             R"(,"customType":"c","content":[{"type":"text","text":"x"}],"display":false,"details":7})",
         ""},
        {R"({"type":"label",)" + base + R"(,"targetId":"t","label":"L"})", ""},
        {R"({"type":"label",)" + base + R"(,"targetId":"t","label":null})",
         R"({"type":"label",)" + base + R"(,"targetId":"t"})"},
        {R"({"type":"session_info",)" + base + R"(,"name":"n"})", ""},
        {R"({"type":"session_info",)" + base + R"(,"name":null})", R"({"type":"session_info",)" + base + "}"},
        // White space around the value; escapes written in the compact form.
        {" \t{\"type\":\"session_info\"," + base + ",\"name\":\"\\u00e9\\n\\u0001\"} \r",
         R"({"type":"session_info",)" + base + ",\"name\":\"\xc3\xa9\\n\\u0001\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const SessionEntry e = SessionEntry::parse_line(c.line);
        const std::string expected = c.written.empty() ? c.line : c.written;
        EXPECT_EQ(e.to_line(), expected);
        // to_line and to_json must agree, key order included, so a field added to one has to be
        // added to the other.
        EXPECT_EQ(json::to_compact(e.to_json()), expected);
        // Parses the written line, not the input, which shows that normalizing drops nothing that
        // equality counts.
        EXPECT_EQ(SessionEntry::parse_line(e.to_line()), e);
    }
}

// Covers access to a parsed entry by kind, the precedence of defined keys over extra ones, and the
// writing of a list.
TEST(SessionEntryLines, KindsAndBase) {
    const auto e = SessionEntry::parse_line(R"({"type":"compaction","id":"i","timestamp":"t","summary":"s",)"
                                            R"("tokensBefore":3,"retainedTail":[]})");
    EXPECT_EQ(e.type(), "compaction");
    EXPECT_EQ(e.id(), "i");
    EXPECT_FALSE(e.parent_id().has_value());
    const auto* c = e.get_if<CompactionEntry>();
    ASSERT_NE(c, nullptr);
    // A present but empty tail is told apart from a missing one, so both the optional and the
    // vector inside it are checked.
    ASSERT_TRUE(c->retained_tail.has_value());
    EXPECT_TRUE(c->retained_tail->empty());
    EXPECT_FALSE(c->usage.has_value());

    // An extra key that names a defined key never overrides it.
    SessionEntry odd = e;
    // Extra keys can be set in code to names the parser would have assigned to a field. On
    // writing, `type` and `summary` are skipped here and `more` is appended after the record's own
    // keys, so the line never carries a key twice.
    odd.extra["type"] = "label";
    odd.extra["summary"] = 5;
    odd.extra["more"] = true;
    EXPECT_EQ(odd.to_line(), R"({"type":"compaction","id":"i","parentId":null,"timestamp":"t","summary":"s",)"
                             R"("tokensBefore":3,"retainedTail":[],"more":true})");

    // The second entry is parsed without `parentId` and still appears in the array with
    // `"parentId":null`, as it does in a line of its own.
    std::vector<SessionEntry> list{e, SessionEntry::parse_line(R"({"type":"label","id":"j","timestamp":"t","targetId":"i"})")};
    EXPECT_EQ(json::to_compact(to_json(list)),
              "[" + e.to_line() + R"(,{"type":"label","id":"j","parentId":null,"timestamp":"t","targetId":"i"}])");
}

struct BadLine {
    std::string line;
    std::string error;
};

// The texts are compared whole, so wording, quoting and the order in which problems are found all
// belong to the tested behaviour. A change to the reader that finds the same faults in another
// order fails here.
TEST(SessionEntryLines, RefusedWithExactTexts) {
    // The kinds are listed in a fixed order inside the message, so a new kind must be added here
    // at the same place as in the reader.
    const std::string kinds =
        "one of `message`, `model_change`, `thinking_level_change`, `usage`, `compaction`, `branch_summary`, "
        "`custom`, `custom_message`, `label`, `session_info`";
    // With the line's own object as the first level, 127 arrays make 128 levels, which is refused.
    // The text before them takes 45 columns, so the last opening bracket is at column 45 + 127 =
    // 172, where the error is reported.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    // A column is the count of characters read when the fault is found, usually the end of the
    // offending token: in `{"type":"bogus"` the prefix takes 8 and the quoted value 7, giving 15.
    // A wrong type is met while keys are being read and so comes before a missing key:
    // `{"type":"label","id":5,"label":7}` also lacks `targetId`, yet the error names the 7.
    const std::vector<BadLine> cases = {
        // The line's form and its "type": positioned.
        {R"({"id":"a","timestamp":"t"})", "missing field `type` at line 1 column 26"},
        {"[]", "missing field `type` at line 1 column 2"},
        {R"({"type":"session","id":"a"})", "unknown variant `session`, expected " + kinds + " at line 1 column 17"},
        {R"({"type":"Message"})", "unknown variant `Message`, expected " + kinds + " at line 1 column 17"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"type":"label","type":"label"})", "duplicate field `type` at line 1 column 22"},
        // A bad kind is reported before a syntax error later in the line.
        {R"({"type":"bogus","id":)", "unknown variant `bogus`, expected " + kinds + " at line 1 column 15"},
        {"5", "invalid type: integer `5`, expected internally tagged enum SessionEntry at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum SessionEntry at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum SessionEntry at line 1 column 3"},
        {R"([true])", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        // JSON syntax: positioned, and found before any problem of the keys.
        {R"({"type":"message","id":)", "EOF while parsing a value at line 1 column 23"},
        {R"({"type":"label","id":"a","timestamp":"t"} {})", "trailing characters at line 1 column 43"},
        {R"({"type":"label","id":"a","timestamp":"t","x":)" + deep + "}",
         "recursion limit exceeded at line 1 column 172"},
        // An array's content, the kind's keys and the base keys: no position.
        {R"(["message",{}])", "invalid type: sequence, expected struct variant SessionEntry::Message"},
        {R"(["session_info"])", "invalid type: sequence, expected struct variant SessionEntry::SessionInfo"},
        {R"({"type":"compaction","id":"a","timestamp":"t","summary":"s","tokensBefore":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"compaction","id":"a","timestamp":"t","summary":"s","tokensBefore":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"compaction","id":"a","timestamp":"t","tokensBefore":1})", "missing field `summary`"},
        {R"({"type":"compaction","id":"a","timestamp":"t","summary":"s","tokensBefore":1,"retainedTail":{}})",
         "invalid type: map, expected a sequence"},
        {R"({"type":"custom_message","id":"a","timestamp":"t","customType":"c","content":"x"})",
         "missing field `display`"},
        {R"({"type":"custom_message","id":"a","timestamp":"t","customType":"c","content":"x","display":"true"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"custom_message","id":"a","timestamp":"t","customType":"c","content":5,"display":true})",
         "data did not match any variant of untagged enum UserContent"},
        {R"({"type":"label","targetId":"b","targetId":"c","id":"a","timestamp":"t"})", "duplicate field `targetId`"},
        // Kind keys are judged before base keys, whatever their place in the line.
        {R"({"type":"label","timestamp":"t"})", "missing field `targetId`"},
        {R"({"type":"label","id":5,"label":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"label","targetId":"b","timestamp":"t"})", "missing field `id`"},
        {R"({"type":"label","targetId":"b","id":"a"})", "missing field `timestamp`"},
        {R"({"type":"label","targetId":"b"})", "missing field `id`"},
        {R"({"type":"label","targetId":"b","id":"a","id":"c","timestamp":"t"})", "duplicate field `id`"},
        {R"({"type":"label","targetId":"b","id":"a","parentId":5,"timestamp":"t"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"type":"label","targetId":"b","id":"a","parentId":null,"parentId":"x","timestamp":"t"})",
         "duplicate field `parentId`"},
        // The nested readers' own texts.
        {R"({"type":"thinking_level_change","id":"a","timestamp":"t","thinkingLevel":"huge"})",
         "unknown variant `huge`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`"},
        {R"({"type":"message","id":"a","timestamp":"t","message":{"role":"boss","timestamp":1}})",
         "unknown variant `boss`, expected one of `user`, `assistant`, `toolResult`, `bashExecution`, `custom`, "
         "`branchSummary`, `compactionSummary`"},
        {R"({"type":"usage","id":"a","timestamp":"t","kind":"k","provider":"p","model":"m","usage":{}})",
         "missing field `input`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(entry_error(c.line), c.error);
    }
}

// A header differs from an entry in its errors: problems of its keys carry a position too, and an
// array is refused outright instead of being read as a kind with its content.
TEST(SessionHeaderLines, ReadWriteAndRefuse) {
    // Holds every key in written order, with the extra key `x` last, so the output can be compared
    // with the input unchanged.
    const std::string line = R"({"type":"session","version":3,"id":"u","timestamp":"t","cwd":"/w",)"
                             R"("parentSession":"/p.jsonl","x":{"y":null}})";
    const auto h = SessionHeader::parse_line(line);
    EXPECT_EQ(h.to_line(), line);
    EXPECT_EQ(h.parent_session, "/p.jsonl");

    // Neither "type" nor "version" is judged; null means no parent.
    const auto odd = SessionHeader::parse_line(
        R"({"cwd":"c","timestamp":"t","id":"i","version":99,"type":"other","parentSession":null})");
    // The unusual type and version are written back as read, the keys return to their fixed order,
    // and the null parent is left out.
    EXPECT_EQ(odd.to_line(), R"({"type":"other","version":99,"id":"i","timestamp":"t","cwd":"c"})");
    EXPECT_EQ(SessionHeader::parse_line(R"({"type":"s","version":2,"id":"i","timestamp":"t","cwd":"c"})").version,
              2u);

    // The version must fit a u32: 4294967296 is 2^32, one more than the largest value. Its error
    // is at column 32, because 22 characters come before the ten digits.
    const std::vector<BadLine> cases = {
        {"{}", "missing field `type` at line 1 column 2"},
        {R"({"type":"s","id":"i","timestamp":"t","cwd":"c"})", "missing field `version` at line 1 column 47"},
        {R"({"type":"s","version":4294967296,"id":"i","timestamp":"t","cwd":"c"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
        {R"({"type":"s","version":-1,"id":"i","timestamp":"t","cwd":"c"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 24"},
        {R"({"type":"s","version":1,"id":"i","id":"j","timestamp":"t","cwd":"c"})",
         "duplicate field `id` at line 1 column 37"},
        {"[1]", "invalid type: sequence, expected struct SessionHeader at line 1 column 1"},
        {R"({"type":"s","version":1,"id":"i","timestamp":"t","cwd":5})",
         "invalid type: integer `5`, expected a string at line 1 column 56"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(header_error(c.line), c.error);
    }
}

// Checks generated values by shape, since their content changes with each run, and checks the
// current time against the clock.
TEST(SessionIds, FormsOfIdsAndTimes) {
    const std::regex entry_id("^[0-9a-f]{8}$");
    // The fixed `4` and the `[89ab]` digit are the version and variant marks of a random UUID.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex time("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z$");
    // Many rounds are needed because an id with a wrong mark or a missing leading zero could still
    // match by chance in a single try.
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(std::regex_match(new_entry_id(), entry_id));
        EXPECT_TRUE(std::regex_match(new_session_id(), uuid));
    }
    // The two clock readings enclose iso_now(), so its value must lie between them. The bounds are
    // inclusive because all three can fall in the same millisecond, and the check assumes that the
    // clock is not set back meanwhile.
    const auto before = ralo_ai::types::now_millis();
    const std::string now = iso_now();
    const auto after = ralo_ai::types::now_millis();
    EXPECT_TRUE(std::regex_match(now, time)) << now;
    const auto ms = parse_rfc3339_millis(now);
    ASSERT_TRUE(ms.has_value());
    EXPECT_GE(*ms, before);
    EXPECT_LE(*ms, after);
}

// Maps timestamp text to milliseconds since 1970, with no value for text that is refused.
TEST(SessionIds, Rfc3339Table) {
    // Digits beyond the third are cut, not rounded: `.1239` gives 123. An offset is subtracted to
    // reach UTC, so 14:30 at +02:00 and 10:00 at -02:30 are both 12:30. Times before 1970 are
    // negative: half a second before the epoch is -500. A zone is required, a dot needs digits
    // after it, and the date must exist, so 29 February is taken for 2024 and refused for 2023.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"1970-01-01T00:00:01Z", 1000},
        {"2024-02-29T12:30:45.123456789Z", 1709209845123},
        {"2024-02-29t12:30:45.1239z", 1709209845123},
        {"2024-02-29T14:30:45.123+02:00", 1709209845123},
        {"2024-02-29T10:00:45.123-02:30", 1709209845123},
        {"1969-12-31T23:59:59.500Z", -500},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:00Zx", std::nullopt},
        {"not a time", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, ms] : cases) {
        SCOPED_TRACE(text);
        // Comparing optionals keeps a refusal apart from the epoch itself, whose valid result is
        // 0.
        EXPECT_EQ(parse_rfc3339_millis(text), ms);
    }
}

}  // namespace
