/*
 * Exercises the mcp tool without a live server: the tool is built on a manager that has no
 * configured servers, so its answers come from argument checks, dispatch and an empty status list.
 * The helpers for text limits, argument reading and JSON results are called directly. Failures are
 * compared by the text reason_of extracts from the thrown Error, successes by their compact JSON
 * or the first text block.
 */
#include "ralo_mcp/tests/reason.hpp"
#include "ralo_mcp/tool.hpp"

#include <gtest/gtest.h>

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/json/write.hpp"

namespace mcp_tool_test {
namespace {

namespace rj = ralo_runtime::json;
using namespace ralo_mcp::tool;

McpTool empty_tool() {
    // The empty first argument leaves no server configured; the status case at the end relies on
    // this to get an empty array.
    return McpTool(ralo_mcp::manager::McpManager::with_paths({}, "/nonexistent/cache.json", std::nullopt));
}

TEST(McpToolDefinition, SchemaAndDef) {
    const McpTool t = empty_tool();
    EXPECT_EQ(t.name(), "mcp");
    EXPECT_EQ(t.label(), "MCP");
    // The comparison is on text, so it pins the key order as well as the content: parameters() has
    // to assign its members in exactly this sequence.
    EXPECT_EQ(rj::to_compact(t.parameters()),
              R"({"type":"object","properties":{"action":{"type":"string","enum":["status","list","search","describe","call",)"
              R"("resources","read_resource","prompts","get_prompt"],"description":"The MCP operation."},)"
              R"("server":{"type":"string","description":"The configured MCP server name."},)"
              R"("name":{"type":"string","description":"The tool or prompt name."},)"
              R"("query":{"type":"string","description":"Text used to search tool names and descriptions."},)"
              R"("uri":{"type":"string","description":"The resource URI."},)"
              R"("arguments":{"type":"object","description":"Arguments for a tool or prompt."}},)"
              R"("required":["action"],"additionalProperties":false})");
    const auto def = t.to_def();
    EXPECT_EQ(def.name, "mcp");
    EXPECT_EQ(def.description, t.description());
    EXPECT_EQ(t.execution_mode(), ralo_agent::tool::ExecutionMode::Parallel);
}

TEST(McpToolText, LimitCutsAtCharacterBoundary) {
    const std::string marker = "\n\n[MCP output was truncated by RALO.]\n";
    // The result size checked further down adds a literal 38 to the cap, so a change to the
    // marker's wording has to be carried over there as well.
    ASSERT_EQ(marker.size(), 38u);
    // The cap is inclusive: 100000 bytes come back untouched, and one byte more loses that byte
    // and gains the marker.
    EXPECT_EQ(limit_text(std::string(100000, 'a')), std::string(100000, 'a'));
    EXPECT_EQ(limit_text(std::string(100001, 'a')), std::string(100000, 'a') + marker);
    // A two-byte character whose second byte is at offset 100000.
    EXPECT_EQ(limit_text(std::string(99999, 'a') + "\xC3\xA9" + "b"), std::string(99999, 'a') + marker);
    // A four-byte character starting at 99998.
    EXPECT_EQ(limit_text(std::string(99998, 'a') + "\xF0\x9F\x98\x80" + "b"), std::string(99998, 'a') + marker);
}

TEST(McpToolArguments, RequiredAndOptionalStrings) {
    struct Case {
        const char* args;
        const char* key;
        const char* required;  // nullptr: fails
    };
    // Each row gives the arguments, the key to read and the text expected back. Empty, wrongly
    // typed and null values must fail just like a missing key, and so must arguments that are an
    // array or null instead of an object.
    static constexpr Case kCases[] = {
        {R"({"server": "s"})", "server", "s"},
        {R"({"server": ""})", "server", nullptr},
        {R"({"server": 5})", "server", nullptr},
        {R"({"server": null})", "server", nullptr},
        {R"({})", "name", nullptr},
        {R"([])", "action", nullptr},
        {"null", "action", nullptr},
    };
    for (const auto& c : kCases) {
        const auto args = rj::parse(c.args);
        if (c.required) {
            EXPECT_EQ(required_string(args, c.key), c.required);
        } else {
            try {
                required_string(args, c.key);
                // Reached only when required_string returned instead of throwing.
                ADD_FAILURE() << c.args;
            } catch (const ralo_runtime::Error& e) {
                EXPECT_EQ(ralo_mcp::test_reason::reason_of(e), std::string("MCP action needs `") + c.key + "`");
            }
        }
        // optional_string looks at "server" alone, so a value is expected just for the first row,
        // the one whose server is a non-empty string.
        EXPECT_EQ(optional_string(args).has_value(), std::string(c.key) == "server" && c.required != nullptr) << c.args;
    }
}

TEST(McpToolResults, JsonResultAndDispatchErrors) {
    const auto empty = json_result(rj::Value::array());
    EXPECT_EQ(std::get<ralo_ai::types::ContentBlock::Text>(empty.content.at(0).variant()).text, "[]");
    EXPECT_EQ(rj::to_compact(empty.details), "[]");
    EXPECT_FALSE(empty.is_error);

    // Each entry takes at least 13 bytes with its quotes and comma, so 20000 of them come to over
    // 260000 bytes and the text must be cut. The content is ASCII, so the cut falls at exactly
    // 100000 bytes, while the details keep the whole array.
    rj::Value big = rj::Value::array();
    for (int i = 0; i < 20000; ++i) big.push_back("0123456789");
    const auto capped = json_result(big);
    const auto& text = std::get<ralo_ai::types::ContentBlock::Text>(capped.content.at(0).variant()).text;
    EXPECT_EQ(text.size(), 100000u + 38u);
    EXPECT_EQ(capped.details.size(), 20000u);

    const McpTool t = empty_tool();
    const auto failure = [&](const char* args) {
        try {
            ralo_runtime::block_on(t.execute("id", rj::parse(args), {}, {}));
        } catch (const ralo_runtime::Error& e) {
            return ralo_mcp::test_reason::reason_of(e);
        }
        return std::string("<none>");
    };
    // Action names are matched exactly: neither case nor surrounding spaces are normalised, and
    // the message quotes the input as it came.
    EXPECT_EQ(failure(R"({"action": "Status"})"), "unknown MCP action `Status`");
    EXPECT_EQ(failure(R"({"action": " list"})"), "unknown MCP action ` list`");
    EXPECT_EQ(failure(R"({"action": "call"})"), "MCP action needs `server`");
    // With a server given, execute wraps this failure in an Error naming the server, so the text
    // expected here is that of the wrapped cause.
    EXPECT_EQ(failure(R"({"action": "describe", "server": "s"})"), "MCP action needs `name`");
    EXPECT_EQ(failure(R"({"server": "s"})"), "MCP action needs `action`");
    EXPECT_EQ(failure(R"({"action": "resources", "server": "s"})"), "MCP server `s` is not configured");
    const auto status = ralo_runtime::block_on(t.execute("id", rj::parse(R"({"action": "status"})"), {}, {}));
    EXPECT_EQ(std::get<ralo_ai::types::ContentBlock::Text>(status.content.at(0).variant()).text, "[]");
}

}  // namespace
}  // namespace mcp_tool_test
