/*
 * Checks the exact text a `Diagnostic` renders: header, source excerpt with caret, message and
 * optional help.
 */
#include "ralo_workflow/diagnostic.hpp"

#include <gtest/gtest.h>

namespace diagnostic_test {
namespace {

using ralo_workflow::diagnostic::Diagnostic;

TEST(WorkflowDiagnostic, Render) {
    struct Case {
        std::string_view source;
        std::uint32_t line, column;
        const char* help;
        const char* rendered;
    };
    // The caret is indented by the 7-character gutter plus column minus one, so column 11 gets 17
    // spaces; column 0 is drawn like column 1. A line past the end or an empty source has no
    // excerpt. The `\r` of a `\r\n` ending is dropped, but a lone `\r` stays.
    static constexpr Case cases[] = {
        {"const x = ;", 1, 11, nullptr,
         "workflow script error at line 1, column 11\n\n   1 | const x = ;\n                 ^\nmsg"},
        {"x", 1, 1, "try this",
         "workflow script error at line 1, column 1\n\n   1 | x\n       ^\nmsg\nhelp: try this"},
        {"a\nb\n", 3, 1, nullptr, "workflow script error at line 3, column 1\n\nmsg"},
        {"a\r\nb", 1, 2, nullptr, "workflow script error at line 1, column 2\n\n   1 | a\n        ^\nmsg"},
        {"a\n\nc", 2, 1, nullptr, "workflow script error at line 2, column 1\n\n   2 | \n       ^\nmsg"},
        {"ab\r", 1, 0, nullptr, "workflow script error at line 1, column 0\n\n   1 | ab\r\n       ^\nmsg"},
        {"", 1, 1, nullptr, "workflow script error at line 1, column 1\n\nmsg"},
    };
    for (const auto& c : cases) {
        Diagnostic d("msg", c.line, c.column);
        if (c.help) d = std::move(d).with_help(c.help);
        EXPECT_EQ(d.render(c.source), c.rendered) << c.source;
    }

    std::string many(12344, '\n');
    many += "abc";
    EXPECT_EQ(Diagnostic("m", 12345, 3).render(many),
              "workflow script error at line 12345, column 3\n\n12345 | abc\n          ^\nm");
}

TEST(WorkflowDiagnostic, WithHelpReplaces) {
    const Diagnostic d = Diagnostic("m", 1, 1).with_help("first").with_help("second");
    EXPECT_EQ(d.help, "second");
}

}  // namespace
}  // namespace diagnostic_test
