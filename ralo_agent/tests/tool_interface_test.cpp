/*
 * Pins what a tool inherits when it overrides only the required operations, and how results and
 * update callbacks behave when copied. The first test reads a const tool's defaults and the
 * definition built from its overrides, and ends on a count of schema calls. The other two tests
 * build results and callbacks directly, with no tool involved.
 */
#include "ralo_agent/tool.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace ralo_agent::tool;
using ralo_ai::types::ContentBlock;

namespace {

// A tool that answers only the required operations, counting how often it
// is asked for its schema.
class IfaceEchoTool : public AgentTool {
public:
    std::string_view name() const override { return "echo"; }
    std::string description() const override { return "Echoes its text."; }
    Json parameters() const override {
        ++schema_calls;
        return Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    }
    ralo_runtime::Task<ToolResult> execute(std::string, Json arguments, ralo_runtime::CancellationToken,
                                           ToolUpdateFn) const override {
        co_return ToolResult::text(arguments.value("text", ""));
    }
    // Mutable because parameters() is const and must still count.
    mutable std::atomic<int> schema_calls{0};
};

TEST(ToolInterface, DefaultsAndDefinition) {
    const IfaceEchoTool tool;
    EXPECT_EQ(tool.label(), "echo");
    EXPECT_EQ(tool.execution_mode(), ExecutionMode::Parallel);
    const Json args = Json::parse(R"({"text":"x","n":[1]})");
    EXPECT_EQ(tool.prepare_arguments(args), args);

    const auto def = tool.to_def();
    EXPECT_EQ(def.name, "echo");
    EXPECT_EQ(def.description, "Echoes its text.");
    EXPECT_EQ(def.parameters, tool.parameters());
    EXPECT_EQ(tool.to_def(), def);
    // Each to_def() makes one call and the direct parameters() above makes one, so another schema
    // read before this line changes the number.
    EXPECT_EQ(tool.schema_calls, 3);  // nothing is cached
}

TEST(ToolInterface, TextResult) {
    const auto empty = ToolResult::text("");
    ASSERT_EQ(empty.content.size(), 1U);
    EXPECT_EQ(empty.content[0], ContentBlock::text(""));
    EXPECT_TRUE(empty.details.is_null());
    EXPECT_FALSE(empty.usage.has_value());
    EXPECT_FALSE(empty.is_error);
    EXPECT_FALSE(empty.terminate);

    // Copies share nothing.
    auto a = ToolResult::text("a");
    a.details = Json::parse(R"({"k":[1]})");
    auto b = a;
    // Reaches into the nested array, where a copy that shared its tree would change a too.
    b.details["k"].push_back(2);
    b.content.push_back(ContentBlock::text("b"));
    EXPECT_EQ(a.details, Json::parse(R"({"k":[1]})"));
    EXPECT_EQ(a.content.size(), 1U);
}

TEST(ToolInterface, UpdateFunctionIsShared) {
    // Both callbacks hold this one counter, and each result has one block, so the total is 1 + 1 =
    // 2.
    auto seen = std::make_shared<std::atomic<int>>(0);
    ToolUpdateFn first = [seen](ToolResult r) { *seen += static_cast<int>(r.content.size()); };
    ToolUpdateFn copy = first;
    first(ToolResult::text("x"));
    copy(ToolResult::text("y"));
    EXPECT_EQ(*seen, 2);
    EXPECT_TRUE(first == copy);
    EXPECT_FALSE(ToolUpdateFn());
}

}  // namespace
