/*
 * Runs JSON schemas against JSON arguments and pins the text the validator returns, nearly always
 * to the letter, so a change of wording, order or punctuation fails here. Every check goes through
 * one helper that parses both texts and turns an empty result into "ok". A table takes keywords
 * singly and in a few combined schemas; two further tests cover the cap on messages and input that
 * could recurse or backtrack far too long.
 */
#include "ralo_agent/validate.hpp"

#include "ralo_runtime/json/parse.hpp"

#include <gtest/gtest.h>

#include <string>

using ralo_agent::validate::validate_arguments;
namespace json = ralo_runtime::json;

namespace {

// Both parameters are JSON text, so a string argument carries its own quotes: "x" in quotes is a
// string, while a bare 1.5 is a number.
std::string check_args(const std::string& schema, const std::string& args) {
    const auto result = validate_arguments(json::parse(schema), json::parse(args));
    return result ? *result : "ok";
}

// Opens errors about the arguments only. Rows for a schema that cannot be compiled spell out their
// different opening in full.
const std::string kValidatePrefix = "Invalid tool arguments: ";

// Numbers compare by value but print as written: 1.0 passes as an integer and equals the enum
// value 1, yet 2.0 stays "2.0" in its message. An enum of three lists all its values; one of five
// names two and counts the rest, so "3 other candidates" is 5 - 2, not the listed value 3. In a
// pointer, "/" in a key becomes "~1" and "~" becomes "~0", so the key a/b~ reads /a~1b~0.
TEST(ValidateArguments, MessageTable) {
    struct Case {
        // Owning strings, because most expected texts are built by concatenation and a pointer
        // into such a temporary would dangle.
        std::string schema, args, expected;
    };
    // Some rows guard against easy slips. Length counts characters, so "é" is 1 although UTF-8
    // needs two bytes. A minimum of 18446744073709551615 against -1 would pass if -1 were
    // converted to unsigned. 0.3 must count as a multiple of 0.1 although binary floating point
    // leaves a remainder. A pattern may match anywhere, and an unknown format is ignored. The
    // broken pattern under "a" is reported even for {}, so the schema is checked before the
    // arguments matter.
    const Case cases[] = {
        // Required before the properties' own errors; a pointer only below the top level.
        {R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})",
         R"({"path":5})", kValidatePrefix + R"("content" is a required property; /path: 5 is not of type "string")"},
        {R"({"type":["string","null"]})", "1.5", kValidatePrefix + R"(1.5 is not of types "string", "null")"},
        {R"({"type":"integer"})", "1.0", "ok"},
        {R"({"type":"integer"})", "1.5", kValidatePrefix + R"(1.5 is not of type "integer")"},
        {R"({"enum":["a"]})", R"("x")", kValidatePrefix + R"("x" is not one of "a")"},
        {R"({"enum":["a","b"]})", R"("x")", kValidatePrefix + R"("x" is not one of "a" or "b")"},
        {R"({"enum":["a","b",3]})", R"("x")", kValidatePrefix + R"("x" is not one of "a", "b" or 3)"},
        {R"({"enum":["a","b",3,null,{}]})", "4", kValidatePrefix + R"(4 is not one of "a", "b" or 3 other candidates)"},
        {R"({"enum":[1]})", "1.0", "ok"},
        {R"({"const":{"a":[1]}})", R"({"a":[2]})", kValidatePrefix + R"({"a":[1]} was expected)"},
        {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})",
         kValidatePrefix + "Additional properties are not allowed ('b' was unexpected)"},
        {R"({"additionalProperties":false,"patternProperties":{"^x-":{}}})", R"({"x-a":1,"b":2,"c":3})",
         kValidatePrefix + "Additional properties are not allowed ('b', 'c' were unexpected)"},
        {R"({"allOf":[{"properties":{"a":{}}}],"unevaluatedProperties":false})", R"({"a":1,"z":2})",
         kValidatePrefix + "Unevaluated properties are not allowed ('z' was unexpected)"},
        {R"({"prefixItems":[{}],"unevaluatedItems":false})", R"([1,"x"])",
         kValidatePrefix + R"(Unevaluated items are not allowed ('"x"' was unexpected))"},
        {R"({"items":[{},{}],"additionalItems":false})", R"([1,2,3,[4]])",
         kValidatePrefix + "Additional items are not allowed (3, [4] were unexpected)"},
        {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",2])",
         kValidatePrefix + "Additional items are not allowed (2 was unexpected)"},
        {R"({"minLength":2})", R"("é")", kValidatePrefix + R"("é" is shorter than 2 characters)"},
        {R"({"maxLength":1})", R"("ab")", kValidatePrefix + R"("ab" is longer than 1 character)"},
        {R"({"minItems":1})", "[]", kValidatePrefix + "[] has less than 1 item"},
        {R"({"maxItems":2})", "[1,2,3]", kValidatePrefix + "[1,2,3] has more than 2 items"},
        {R"({"minProperties":2})", R"({"a":1})", kValidatePrefix + R"({"a":1} has less than 2 properties)"},
        {R"({"maxProperties":1})", R"({"a":1,"b":2})", kValidatePrefix + R"({"a":1,"b":2} has more than 1 property)"},
        {R"({"minimum":2})", "1", kValidatePrefix + "1 is less than the minimum of 2"},
        {R"({"maximum":2.5})", "3", kValidatePrefix + "3 is greater than the maximum of 2.5"},
        {R"({"exclusiveMinimum":2})", "2", kValidatePrefix + "2 is less than or equal to the minimum of 2"},
        {R"({"exclusiveMaximum":2})", "2.0", kValidatePrefix + "2.0 is greater than or equal to the maximum of 2"},
        {R"({"minimum":18446744073709551615})", "-1", kValidatePrefix + "-1 is less than the minimum of 18446744073709551615"},
        {R"({"multipleOf":2})", "7", kValidatePrefix + "7 is not a multiple of 2"},
        {R"({"multipleOf":0.1})", "0.3", "ok"},
        {R"({"pattern":"^a+$"})", R"("ba")", kValidatePrefix + R"("ba" does not match "^a+$")"},
        {R"({"pattern":"b"})", R"("abc")", "ok"},
        {R"({"format":"date"})", R"("2024-02-30")", kValidatePrefix + R"("2024-02-30" is not a "date")"},
        {R"({"format":"date-time"})", R"("2024-02-29T23:59:60.5+01:00")", "ok"},
        {R"({"format":"ipv4"})", R"("01.2.3.4")", kValidatePrefix + R"("01.2.3.4" is not a "ipv4")"},
        {R"({"format":"made-up"})", R"("anything")", "ok"},
        {R"({"uniqueItems":true})", "[1,[2],1.0]", kValidatePrefix + "[1,[2],1.0] has non-unique elements"},
        {R"({"contains":{"type":"string"}})", "[1,2]", kValidatePrefix + "None of [1,2] are valid under the given schema"},
        {R"({"not":{"type":"string"}})", R"("x")", kValidatePrefix + R"({"type":"string"} is not allowed for "x")"},
        {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "2",
         kValidatePrefix + "2 is not valid under any of the schemas listed in the 'anyOf' keyword"},
        {R"({"oneOf":[{"type":"string"},{"minimum":3}]})", "2",
         kValidatePrefix + "2 is not valid under any of the schemas listed in the 'oneOf' keyword"},
        {R"({"oneOf":[{"type":"number"},{"minimum":3}]})", "4",
         kValidatePrefix + "4 is valid under more than one of the schemas listed in the 'oneOf' keyword"},
        {"false", R"({"a":1})", kValidatePrefix + R"(False schema does not allow {"a":1})"},
        {R"({"properties":{"a/b~":false}})", R"({"a/b~":1})", kValidatePrefix + "/a~1b~0: False schema does not allow 1"},
        // Deep pointers, references and conditionals.
        {R"({"properties":{"edits":{"type":"array","items":{"$ref":"#/$defs/edit"}}},"$defs":{"edit":{"required":["oldText","newText"]}}})",
         R"({"edits":[{"oldText":"a","newText":"b"},{"oldText":"a"}]})",
         kValidatePrefix + R"(/edits/1: "newText" is a required property)"},
        {R"({"$defs":{"n":{"$anchor":"node","properties":{"next":{"$ref":"#node"}},"additionalProperties":false}},"$ref":"#node"})",
         R"({"next":{"next":{"x":1}}})", kValidatePrefix + "/next/next: Additional properties are not allowed ('x' was unexpected)"},
        {R"({"if":{"properties":{"k":{"const":1}}},"then":{"required":["a"]},"else":{"required":["b"]}})", R"({"k":2})",
         kValidatePrefix + R"("b" is a required property)"},
        {R"({"type":"object"})", R"({"anything":[1,2,3]})", "ok"},
        // A schema the validator cannot compile is reported, not skipped.
        {R"({"type":5})", "null", "Invalid tool schema: `type` at # must be a type name or a list of type names, not 5"},
        {R"({"properties":{"a":{"pattern":"("}}})", "{}",
         "Invalid tool schema: `pattern` at #/properties/a must be a valid regular expression, not \"(\""},
        {R"({"$ref":"#/$defs/missing"})", "1",
         "Invalid tool schema: cannot resolve the reference \"#/$defs/missing\" at #"},
    };
    // A failed row does not stop the loop, and the schema and arguments printed with it tell which
    // row it was.
    for (const auto& c : cases) EXPECT_EQ(check_args(c.schema, c.args), c.expected) << c.schema << " / " << c.args;
}

TEST(ValidateArguments, AtMostFiveMessages) {
    // Seven names are missing but five are reported, in the schema's order; "f" and "g" are
    // dropped without a note that more exist.
    const std::string schema = R"({"required":["a","b","c","d","e","f","g"]})";
    EXPECT_EQ(check_args(schema, "{}"), kValidatePrefix +
                                            R"("a" is a required property; "b" is a required property; )"
                                            R"("c" is a required property; "d" is a required property; )"
                                            R"("e" is a required property)");
}

// Returning at all is part of each check here: endless recursion or a runaway match would crash or
// stall the test before any comparison.
TEST(ValidateArguments, HostileInputStaysBounded) {
    // A self-reference that consumes nothing stops at the nesting limit.
    EXPECT_NE(check_args(R"({"$ref":"#"})", "1").find("nests too deeply"), std::string::npos);
    // A pattern that backtracks catastrophically gives up instead of hanging.
    const std::string subject(64, 'a');
    // Both alternatives match the same letter, so 64 of them can be split in 2^64 ways before the
    // final b rules out a match. The expected "ok" shows that a search given up is not reported as
    // a mismatch.
    EXPECT_EQ(check_args(R"({"pattern":"^(a|a)*$"})", "\"" + subject + "b\""), "ok");
    // Deeply nested arguments with a recursive schema.
    std::string deep;
    // Builds 100 arrays, each holding the next and the innermost empty, so every level keeps
    // within maxItems 1.
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    // Here each step through the reference goes one array deeper, unlike the self-reference above,
    // and 100 levels must stay under the nesting limit.
    EXPECT_EQ(check_args(R"({"items":{"$ref":"#"},"maxItems":1})", deep), "ok");
}

}  // namespace
