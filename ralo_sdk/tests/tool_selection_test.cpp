/*
 * Pins which tool names a session's settings lead to, and what is built from such names. The first
 * test feeds rows of settings to the selection and compares names and their order; the second
 * hands a fixed list straight to the builder and looks into the bash tool it returns.
 */
#include "ralo_sdk/tools.hpp"

#include "ralo_agent/tools/bash.hpp"

#include <gtest/gtest.h>

namespace ralo_sdk::tool_selection_testing {

using Names = std::vector<std::string>;

TEST(ToolSelection, Table) {
    struct Case {
        const char* name;
        // Braces alone leave this unset, while `Names{}` is a list that is there but empty: the
        // first row gets the four defaults, "empty tools list" gets none.
        std::optional<Names> tools;
        Names exclude;
        bool no_tools;
        // Signed entries edit the defaults: "+grep", "-bash" drops bash and puts grep last. One
        // plain entry is enough to start from nothing instead.
        std::optional<Names> default_tools;
        Names expected;
    } cases[] = {
        {"defaults", {}, {}, false, {}, {"read", "write", "edit", "bash"}},
        {"+grep -bash", {}, {}, false, Names{"+grep", "-bash"}, {"read", "write", "edit", "grep"}},
        {"plain entries replace", {}, {}, false, Names{"grep", "ls"}, {"grep", "ls"}},
        {"grep then -grep", {}, {}, false, Names{"grep", "-grep"}, {}},
        {"present but empty", {}, {}, false, Names{}, {}},
        {"lone + and empty plain entry", {}, {}, false, Names{"+", ""}, {}},
        {"repeats and unknown names", Names{"bash", "bash", "nope"}, {}, false, {}, {"bash"}},
        {"tools ignore defaultTools", Names{"read"}, {}, false, Names{"+grep"}, {"read"}},
        {"tools taken literally", Names{"-bash", "ls"}, {}, false, {}, {"ls"}},
        {"exclude", {}, {"bash"}, false, {}, {"read", "write", "edit"}},
        {"no_tools wins", Names{"read"}, {}, true, {}, {}},
        {"empty tools list", Names{}, {}, false, Names{"grep"}, {}},
        {"mcp is known", Names{"mcp", "find"}, {}, false, {}, {"mcp", "find"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tools::select_tool_names(c.tools, c.exclude, c.no_tools, c.default_tools), c.expected) << c.name;
    }
}

TEST(ToolConstruction, OrderShellSettingsAndMissingMcp) {
    ralo_coding::settings::Settings settings;
    const auto default_shell = ralo_agent::tools::bash::BashTool::make("/w").shell_path();
    struct Case {
        // White space alone, wide and no-break spaces included, counts as unset; any other path
        // keeps its outer spaces.
        std::optional<std::string> shell_path;
        std::optional<std::string> prefix;
        std::optional<std::string> expected_shell;
    } cases[] = {
        {std::nullopt, std::nullopt, default_shell},
        {"   ", "", default_shell},
        {"\xE3\x80\x80 \xC2\xA0", std::nullopt, default_shell},
        {" /bin/zsh ", "set -e;", " /bin/zsh "},
    };
    for (const auto& c : cases) {
        settings.shell_path = c.shell_path;
        settings.shell_command_prefix = c.prefix;
        // With a null last argument "mcp" is dropped, so bash, asked for third, lands at index 1.
        const auto built = tools::build_tools({"ls", "mcp", "bash", "grep", "find", "read", "write", "edit"}, "/w",
                                              settings, nullptr);
        std::vector<std::string> names;
        for (const auto& t : built) names.emplace_back(t->name());
        EXPECT_EQ(names, (Names{"ls", "bash", "grep", "find", "read", "write", "edit"}));
        const auto* bash = dynamic_cast<const ralo_agent::tools::bash::BashTool*>(built[1].get());
        ASSERT_NE(bash, nullptr);
        EXPECT_EQ(bash->shell_path(), c.expected_shell);
        // Unlike a blank shell path, an empty prefix stays set and empty.
        EXPECT_EQ(bash->command_prefix(), c.prefix);
    }
}

}  // namespace ralo_sdk::tool_selection_testing
