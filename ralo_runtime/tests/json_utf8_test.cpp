// UTF-8 validation and lossy decoding around the eight-byte ASCII steps,
// and lossy decoding taken in slices: its size without building it, and
// the cut points where a tail can be decoded apart from what precedes it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "ralo_runtime/json/utf8.hpp"

namespace json_utf8_test {

using ralo_runtime::json::is_valid_utf8;
using ralo_runtime::json::utf8_lossy;
using ralo_runtime::json::utf8_lossy_cut;
using ralo_runtime::json::utf8_lossy_size;

// Texts that put valid, truncated and stray sequences next to each other.
std::string random_bytes(std::minstd_rand& rng, std::size_t size) {
    static const std::string_view fragments[] = {
        "a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82", "\xF0\x9F", "\xFF", "\x80",
        "\xBF\xBF\xBF\xBF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE0\x80",
    };
    std::string s;
    while (s.size() < size) s += fragments[rng() % std::size(fragments)];
    return s;
}

TEST(Utf8Lossy, SizeAndCutsAgreeWithTheWholeDecoding) {
    std::minstd_rand rng(27);
    for (int round = 0; round < 400; ++round) {
        const std::string s = random_bytes(rng, rng() % 40);
        const std::string whole = utf8_lossy(s);
        ASSERT_EQ(utf8_lossy_size(s), whole.size()) << round;
        for (std::size_t pos = 0; pos <= s.size() + 1; ++pos) {
            const std::size_t cut = utf8_lossy_cut(s, pos);
            ASSERT_LE(cut, std::min(pos, s.size()));
            ASSERT_LE(std::min(pos, s.size()) - cut, 3u);
            const std::string_view v(s);
            ASSERT_EQ(utf8_lossy(v.substr(0, cut)) + utf8_lossy(v.substr(cut)), whole) << round << " at " << pos;
        }
    }
    // Long ASCII runs go eight bytes at a time; a stray byte after them
    // still counts.
    EXPECT_EQ(utf8_lossy_size(std::string(17, 'x') + "\xFF"), 20u);
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// ASCII is read thirty-two and eight bytes at a time: a fault is found
// wherever it falls relative to those steps, and only the bad bytes are
// replaced.
TEST(Utf8, FaultAtEveryOffsetOfAsciiRuns) {
    struct Case {
        const char* name;
        std::string bad;     // the ill-formed bytes
        int replaced;        // replacement characters they become
        std::string good;    // a well-formed sequence of the same lead
    };
    const Case cases[] = {
        {"stray continuation", "\x80", 1, "\xC3\xA9"},
        {"invalid lead", "\xFF", 1, "\xE2\x82\xAC"},
        {"cut three-byte sequence", "\xE2\x82", 1, "\xE2\x82\xAC"},
        {"surrogate", "\xED\xA0", 2, "\xED\x9F\xBF"},
        {"cut four-byte sequence", "\xF0\x9F\x98", 1, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        for (std::size_t before = 0; before <= 41; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{40}}) {
                const std::string head(before, 'a'), tail(after, 'z');
                SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " then " +
                             std::to_string(after));
                EXPECT_FALSE(is_valid_utf8(head + c.bad + tail));
                std::string replaced;
                for (int i = 0; i < c.replaced; ++i) replaced += kReplacement;
                EXPECT_EQ(utf8_lossy(head + c.bad + tail), head + replaced + tail);
                EXPECT_TRUE(is_valid_utf8(head + c.good + tail));
                EXPECT_EQ(utf8_lossy(head + c.good + tail), head + c.good + tail);
            }
        }
    }
}

}  // namespace json_utf8_test
