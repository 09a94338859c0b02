#include "ralo_workflow/runner.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace runner_test {
namespace {

using namespace ralo_workflow::runner;
namespace json = ralo_runtime::json;

std::string stored(const Journal& j, std::uint32_t ordinal, std::string_view text) {
    const auto outcome = j.take_matching(ordinal, text);
    if (!outcome) return "(none)";
    return json::to_compact(outcome->as_done()->value);
}

TEST(WorkflowJournal, MatchesOrdinalAndExactText) {
    Journal j;
    EXPECT_EQ(stored(j, 0, "a"), "(none)");
    j.record(3, "b", AgentOutcome::done(json::parse(R"({"x":[1]})")));
    j.record(4, "n", AgentOutcome::done(json::Value(nullptr)));
    EXPECT_EQ(stored(j, 3, "b"), R"({"x":[1]})");
    EXPECT_EQ(stored(j, 3, "b"), R"({"x":[1]})");  // the entry stays
    EXPECT_EQ(stored(j, 3, "B"), "(none)");
    EXPECT_EQ(stored(j, 3, "b "), "(none)");
    EXPECT_EQ(stored(j, 2, "b"), "(none)");
    EXPECT_EQ(stored(j, 4, "n"), "null");  // a null answer is an answer

    // Only Done outcomes are stored; they replace an entry.
    j.record(3, "b", AgentOutcome::failed("boom"));
    j.record(3, "b", AgentOutcome::stopped());
    j.record(9, "z", AgentOutcome::failed("boom"));
    EXPECT_EQ(stored(j, 3, "b"), R"({"x":[1]})");
    EXPECT_EQ(stored(j, 9, "z"), "(none)");
    j.record(3, "c", AgentOutcome::done(json::Value("new")));
    EXPECT_EQ(stored(j, 3, "b"), "(none)");
    EXPECT_EQ(stored(j, 3, "c"), R"("new")");
}

TEST(WorkflowJournal, InvalidateFrom) {
    Journal j;
    for (std::uint32_t i = 0; i < 10; ++i) j.record(i, "p", AgentOutcome::done(json::Value(i)));
    j.invalidate_from(5);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(stored(j, 4, "p"), "4");
    EXPECT_EQ(stored(j, 5, "p"), "(none)");
    j.invalidate_from(100);
    EXPECT_EQ(j.size(), 5u);
    j.invalidate_from(0);
    EXPECT_TRUE(j.empty());
}

}  // namespace
}  // namespace runner_test
