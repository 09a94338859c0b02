#include "ralo_workflow/runner.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace runner_test {
namespace {

using namespace ralo_workflow::runner;
namespace json = ralo_runtime::json;

std::string stored(const Journal& j, const CallPlace& place, std::string_view text) {
    const auto outcome = j.take_matching(place, text);
    if (!outcome) return "(none)";
    return json::to_compact(outcome->as_done()->value);
}

TEST(WorkflowJournal, MatchesPlaceAndExactText) {
    Journal j;
    EXPECT_EQ(stored(j, {0}, "a"), "(none)");
    j.record({3}, "b", AgentOutcome::done(json::parse(R"({"x":[1]})")));
    j.record({4}, "n", AgentOutcome::done(json::Value(nullptr)));
    EXPECT_EQ(stored(j, {3}, "b"), R"({"x":[1]})");
    EXPECT_EQ(stored(j, {3}, "b"), R"({"x":[1]})");  // the entry stays
    EXPECT_EQ(stored(j, {3}, "B"), "(none)");
    EXPECT_EQ(stored(j, {3}, "b "), "(none)");
    EXPECT_EQ(stored(j, {2}, "b"), "(none)");
    EXPECT_EQ(stored(j, {3, 0, 0}, "b"), "(none)");
    EXPECT_EQ(stored(j, {4}, "n"), "null");  // a null answer is an answer

    // Only Done outcomes are stored; they replace an entry.
    j.record({3}, "b", AgentOutcome::failed("boom"));
    j.record({3}, "b", AgentOutcome::stopped());
    j.record({9}, "z", AgentOutcome::failed("boom"));
    EXPECT_EQ(stored(j, {3}, "b"), R"({"x":[1]})");
    EXPECT_EQ(stored(j, {9}, "z"), "(none)");
    j.record({3}, "c", AgentOutcome::done(json::Value("new")));
    EXPECT_EQ(stored(j, {3}, "b"), "(none)");
    EXPECT_EQ(stored(j, {3}, "c"), R"("new")");
}

TEST(WorkflowJournal, InvalidateFrom) {
    Journal j;
    for (std::uint32_t i = 0; i < 10; ++i) j.record({i}, "p", AgentOutcome::done(json::Value(i)));
    j.invalidate_from({5});
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(stored(j, {4}, "p"), "4");
    EXPECT_EQ(stored(j, {5}, "p"), "(none)");
    j.invalidate_from({100});
    EXPECT_EQ(j.size(), 5u);
    j.invalidate_from({0});
    EXPECT_TRUE(j.empty());
}

TEST(WorkflowJournal, InvalidateFollowsTheBranches) {
    // The places of a script that makes call 0, then at step 1 a fork of
    // two branches (element 0 makes two calls, element 1 makes a call and
    // then a fork of one branch with one call), then call 2 again on the
    // main line.
    const std::vector<CallPlace> places = {{0},          {1, 0, 0}, {1, 0, 1},    {1, 1, 0},
                                           {1, 1, 1, 0, 0}, {2}};
    struct Case {
        CallPlace from;
        std::string kept;  // the indices into `places` of the entries left
    };
    const Case cases[] = {
        {{0}, ""},
        {{1, 0, 0}, "0 3 4"},   // its branch and after the fork go; the other branch stays
        {{1, 0, 1}, "0 1 3 4"},
        {{1, 1, 0}, "0 1 2"},   // the fork made after it in its branch goes too
        {{1, 1, 1, 0, 0}, "0 1 2 3"},
        {{2}, "0 1 2 3 4"},
        {{1}, "0"},             // a call where the fork stood: all of it goes
        {{1, 1, 1}, "0 1 2 3"}, // a call where the inner fork stood
        {{9}, "0 1 2 3 4 5"},
        {{1, 2, 0}, "0 1 2 3 4"},  // a branch the fork did not have before
    };
    for (const Case& c : cases) {
        Journal j;
        for (std::size_t i = 0; i < places.size(); ++i) j.record(places[i], "p", AgentOutcome::done(json::Value(i)));
        j.invalidate_from(c.from);
        std::string kept;
        for (std::size_t i = 0; i < places.size(); ++i) {
            if (stored(j, places[i], "p") != "(none)") kept += (kept.empty() ? "" : " ") + std::to_string(i);
        }
        EXPECT_EQ(kept, c.kept) << json::to_compact(json::Value(c.from));
    }
}

}  // namespace
}  // namespace runner_test
