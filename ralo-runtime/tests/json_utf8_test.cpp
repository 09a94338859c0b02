// Lossy UTF-8 decoding taken in slices: its size without building it, and
// the cut points where a tail can be decoded apart from what precedes it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "ralo_runtime/json/utf8.hpp"

namespace json_utf8_test {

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

}  // namespace json_utf8_test
