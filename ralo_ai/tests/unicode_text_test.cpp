// Case mapping, blank checks and trimming over the whole White_Space set,
// multi-byte forms and ill-formed bytes (which must neither crash nor be
// taken for white space).

#include "ralo_ai/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ralo_ai::unicode {
namespace unicode_text_test {

using namespace std::string_view_literals;

TEST(UnicodeCase, FullMappingsInTheRootLocale) {
    struct Case {
        std::string_view in, lower, upper;
    };
    static constexpr Case cases[] = {
        {"", "", ""},
        {"GPT-4o Mini", "gpt-4o mini", "GPT-4O MINI"},
        {"Straße", "straße", "STRASSE"},              // upper-casing grows the text
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},  // İ lowers to i + combining dot
        {"ΣΊΣΥΦΟΣ", "σίσυφος", "ΣΊΣΥΦΟΣ"},           // final sigma
        {"ﬁ", "ﬁ", "FI"},
        {"日本語", "日本語", "日本語"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "A\xEF\xBF\xBD" "B"},  // ill-formed byte -> U+FFFD
        {"\xE2\x82", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},              // truncated sequence
        {"x\0y"sv, "x\0y"sv, "X\0Y"sv},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    }
}

TEST(UnicodeSpace, BlankAndTrimFollowWhiteSpace) {
    // Every White_Space code point, and neighbours that are not white space.
    static constexpr std::string_view spaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    static constexpr std::string_view others[] = {
        "x", "\x08", "\x0E", "\x1F", "\xC2\x84", "\xC2\xA1", "\xE2\x80\x8B" /* zero width space */,
        "\xE2\x81\xA0" /* word joiner */, "\xEF\xBB\xBF" /* BOM */, "\xE1\xA0\x8E" /* Mongolian vowel sep. */,
        "\xFF", "\xE2\x80", "\xC0\xA0" /* overlong space */, "\xED\xA0\x80" /* surrogate */, "\0"sv,
    };
    EXPECT_TRUE(is_blank(""));
    EXPECT_EQ(trim(""), "");
    std::string all;
    for (const std::string_view sv : spaces) {
        const std::string s(sv);
        all += s;
        EXPECT_TRUE(is_blank(s)) << s;
        EXPECT_EQ(trim(s + "a b" + s), "a b") << s;
    }
    EXPECT_TRUE(is_blank(all));
    EXPECT_EQ(trim(all), "");
    EXPECT_EQ(trim(all + "mid" + all), "mid");
    for (const std::string_view sv : others) {
        const std::string s(sv);
        EXPECT_FALSE(is_blank(s)) << s;
        EXPECT_FALSE(is_blank(" " + s + " ")) << s;
        // Trimming stops at the first code point that is not white space,
        // well-formed or not, from either end.
        EXPECT_EQ(trim(" " + s + " "), s) << s;
        EXPECT_EQ(trim(s + "\xE3\x80\x80"), s) << s;
        EXPECT_EQ(trim("\xE2\x80\xA8" + s), s) << s;
    }
    // A continuation byte right after white space is not taken into it.
    EXPECT_EQ(trim(" \x80"), "\x80");
    EXPECT_EQ(trim("\x80 "), "\x80");
    EXPECT_EQ(trim("\xC2\xA0\xA0"), "\xA0");
}

}  // namespace unicode_text_test
}  // namespace ralo_ai::unicode
