// Line diff: minimal edit scripts and the unified text with its hunk
// headers, context merging and missing-final-newline markers.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ralo_agent/diff.hpp"

namespace diff_test {

using ralo_agent::diff::diff_lines;
using ralo_agent::diff::split_lines;
using ralo_agent::diff::unified;

TEST(Diff, SplitKeepsEveryEnding) {
    const auto l = split_lines("a\nb\r\nc\rd");
    EXPECT_EQ(l, (std::vector<std::string_view>{"a\n", "b\r\n", "c\r", "d"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(Diff, UnifiedTable) {
    struct Case {
        const char* old_text;
        const char* new_text;
        const char* want;
        std::optional<std::size_t> first;
    } cases[] = {
        {"a\nb\n", "a\nb\n", "", std::nullopt},
        {"a\nb\n", "x\na\nb\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n+x\n a\n b\n", 1},
        {"only\n", "", "--- a/f\n+++ b/f\n@@ -1 +0,0 @@\n-only\n", 1},
        {"a\nb\nc\n", "a\nb\n", "--- a/f\n+++ b/f\n@@ -1,3 +1,2 @@\n a\n b\n-c\n", 3},
        {"a\nb", "a\nc", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"
                         "\\ No newline at end of file\n",
         2},
        {"", "x\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n", 1},
    };
    for (const auto& c : cases) {
        const auto d = unified(c.old_text, c.new_text, "a/f", "b/f");
        EXPECT_EQ(d.text, c.want) << c.old_text;
        EXPECT_EQ(d.first_changed_line, c.first) << c.old_text;
    }
}

std::string numbered(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
    return s;
}

TEST(Diff, ContextMergesAtSixLinesAndSplitsAtSeven) {
    // Changes on lines 2 and 9 (six equal lines between) share a hunk.
    std::string a = numbered(1, 20), b = a;
    const auto swap_line = [](std::string& s, const std::string& from, const std::string& to) {
        s.replace(s.find("\n" + from + "\n") + 1, from.size(), to);
    };
    swap_line(b, "2", "X");
    swap_line(b, "9", "Y");
    auto d = unified(a, b, "a", "b");
    EXPECT_EQ(d.text, "--- a\n+++ b\n@@ -1,12 +1,12 @@\n 1\n-2\n+X\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+Y\n 10\n 11\n 12\n");
    b = a;
    swap_line(b, "2", "X");
    swap_line(b, "10", "Y");
    d = unified(a, b, "a", "b");
    EXPECT_NE(d.text.find("@@ -1,5 +1,5 @@"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("@@ -7,7 +7,7 @@"), std::string::npos) << d.text;
}

// Applies `changes` to `a`, checking that the lines kept between changes
// are equal ones; gives the result and the number of lines changed.
std::pair<std::vector<std::string_view>, std::size_t> apply(const std::vector<ralo_agent::diff::Change>& changes,
                                                            const std::vector<std::string_view>& a,
                                                            const std::vector<std::string_view>& b) {
    std::vector<std::string_view> rebuilt;
    std::size_t i = 0, j = 0, edits = 0;
    for (const auto& c : changes) {
        for (; i < c.old_begin; ++i, ++j) {
            EXPECT_EQ(a[i], b[j]);
            rebuilt.push_back(a[i]);
        }
        for (std::size_t y = c.new_begin; y < c.new_end; ++y) rebuilt.push_back(b[y]);
        edits += (c.old_end - c.old_begin) + (c.new_end - c.new_begin);
        i = c.old_end;
        j = c.new_end;
    }
    for (; i < a.size(); ++i) rebuilt.push_back(a[i]);
    return {rebuilt, edits};
}

// The script turns a into b and is no longer than a simple LCS bound.
TEST(Diff, RandomScriptsRebuildTheTargetAndAreMinimal) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> pool = {"a", "b", "c", "d"};
        std::vector<std::string> as, bs;
        const int n = static_cast<int>(rng() % 30), m = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) as.push_back(pool[rng() % 4]);
        for (int i = 0; i < m; ++i) bs.push_back(pool[rng() % 4]);
        std::vector<std::string_view> a(as.begin(), as.end()), b(bs.begin(), bs.end());
        const auto [rebuilt, edits] = apply(diff_lines(a, b), a, b);
        ASSERT_EQ(rebuilt, b);
        // Past any bound on the search the script still rebuilds b.
        for (const std::uint64_t steps : {0, 3, 20}) {
            ralo_agent::diff::Bound bound;
            bound.max_steps = steps;
            ASSERT_EQ(apply(diff_lines(a, b, bound), a, b).first, b) << steps;
        }
        // Shortest script length is n + m - 2 * LCS.
        std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
        for (std::size_t x = a.size(); x-- > 0;)
            for (std::size_t y = b.size(); y-- > 0;)
                l[x][y] = a[x] == b[y] ? l[x + 1][y + 1] + 1 : std::max(l[x + 1][y], l[x][y + 1]);
        ASSERT_EQ(edits, a.size() + b.size() - 2 * static_cast<std::size_t>(l[0][0]));
    }
}

// The changes of two texts, found without splitting the lines they share
// at their start and end, are those of the search over every line, with
// every kind of line ending and with or without a final one.
TEST(Diff, TextsGiveWhatTheSearchOverEveryLineGives) {
    static constexpr std::string_view kPieces[] = {"a", "b", "a\n", "b\n", "\r", "\n", "\r\n", "a\r\n", "b\r"};
    constexpr std::size_t kCount = sizeof kPieces / sizeof kPieces[0];
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string a;
        for (int i = static_cast<int>(rng() % 16); i > 0; --i) a += kPieces[rng() % kCount];
        // The other text is the first with a few pieces cut or put in, so
        // the two share first and last lines.
        std::string b = a;
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
            const std::size_t at = rng() % (b.size() + 1);
            b.erase(at, rng() % 3);
            b.insert(std::min(at, b.size()), kPieces[rng() % kCount]);
        }
        for (const std::uint64_t steps : {std::uint64_t{1} << 22, std::uint64_t{4}}) {
            ralo_agent::diff::Bound bound;
            bound.max_steps = steps;
            ASSERT_EQ(ralo_agent::diff::diff_texts(a, b, bound), diff_lines(split_lines(a), split_lines(b), bound))
                << ::testing::PrintToString(a) << " -> " << ::testing::PrintToString(b) << " steps " << steps;
        }
    }
}

// Every other line of a long text rewritten: within the bound that is 1500
// changes; past it the search gives up and the changed region, between the
// common first and last lines, is one change. The stop question ends a
// search that is still running.
TEST(Diff, BoundedSearchGivesOneChangeForTheRegionAndStops) {
    std::string a = "head\n", b = "head\n";
    for (int i = 0; i < 3000; ++i) {
        a += "old " + std::to_string(i) + "\n";
        b += (i % 2 == 0 ? "old " : "new ") + std::to_string(i) + "\n";
    }
    a += "tail\n";
    b += "tail\n";
    const auto la = split_lines(a), lb = split_lines(b);
    ralo_agent::diff::Bound bound;
    bound.max_steps = 1ULL << 30;
    EXPECT_EQ(diff_lines(la, lb, bound).size(), 1500u);
    bound.max_steps = 10000;
    const auto changes = diff_lines(la, lb, bound);
    EXPECT_EQ(changes, (std::vector<ralo_agent::diff::Change>{{2, 3001, 2, 3001}}));
    EXPECT_EQ(apply(changes, la, lb).first, lb);
    const auto d = unified(a, b, "a", "b", 3, bound);
    EXPECT_TRUE(d.text.starts_with("--- a\n+++ b\n@@ -1,3002 +1,3002 @@\n head\n old 0\n-old 1\n")) << d.text.substr(0, 80);
    EXPECT_EQ(d.first_changed_line, 3u);

    int asked = 0;
    bound = {};
    bound.stop = [&asked] { return ++asked == 2; };
    EXPECT_THROW(diff_lines(la, lb, bound), ralo_agent::diff::Stopped);
    EXPECT_EQ(asked, 2);
}

}  // namespace diff_test
