// Hiding the secrets a connection sends in what comes back: every spelling
// a server may echo, only the secret replaced, overlapping secrets, and the
// one-pass automaton checked against a plain search of every secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "ralo_runtime/secret_mask.hpp"

namespace secret_mask_test {

using ralo_runtime::SecretMask;

struct Case {
    const char* name;
    std::string_view secret;
    std::string_view text;
    std::string_view shown;
};

// The secret holds "/", "+", "=" and a non-ASCII letter, which the escapes
// below spell differently.
constexpr std::string_view kKey = "sk-ab/cd+ef=\xC3\xA9gh";

constexpr Case kCases[] = {
    {"as sent", kKey, "bad key sk-ab/cd+ef=\xC3\xA9gh given", "bad key [redacted] given"},
    {"json slash", kKey, R"({"error":"key sk-ab\/cd+ef=\u00e9gh refused"})", R"({"error":"key [redacted] refused"})"},
    {"json every byte", "abcdefgh", R"(x \u0061\u0062\u0063\u0064\u0065\u0066\u0067\u0068 y)", "x [redacted] y"},
    {"json upper hex", kKey, R"(sk-ab\/cd\u002Bef\u003D\u00C9gh)", "sk-ab\\/cd\\u002Bef\\u003D\\u00C9gh"},
    {"json upper hex of the same letter", kKey, R"(sk-ab\/cd\u002Bef\u003D\u00E9gh.)", "[redacted]."},
    {"percent", kKey, "refresh_token=sk-ab%2Fcd%2Bef%3D%C3%A9gh&client_id=c1", "refresh_token=[redacted]&client_id=c1"},
    {"percent lower", kKey, "t=sk-ab%2fcd%2bef%3d%c3%a9gh", "t=[redacted]"},
    {"twice", "tok-12345678", "tok-12345678 and tok-12345678", "[redacted] and [redacted]"},
    {"prefix only stays", "tok-12345678", "tok-1234567", "tok-1234567"},
    {"short secret stays", "short", "a short one", "a short one"},
    {"not UTF-8, as sent", "key-\xFF\xFE-12345", "got key-\xFF\xFE-12345!", "got [redacted]!"},
    {"not UTF-8, replaced by the reader", "key-\xFF\xFE-12345", "got key-\xEF\xBF\xBD\xEF\xBF\xBD-12345!",
     "got [redacted]!"},
    {"not UTF-8, read as Latin-1", "key-\xFF\xFE-12345", "got key-\xC3\xBF\xC3\xBE-12345!", "got [redacted]!"},
    {"UTF-8 read as Latin-1", kKey, "sk-ab/cd+ef=\xC3\x83\xC2\xA9gh", "[redacted]"},
    {"escape that spells nothing", "tok-12345678", R"(\q %zz tok-12345678 %)", R"(\q %zz [redacted] %)"},
    {"surrogate pair", "emoji-\xF0\x9F\x98\x80-key", R"(emoji-\ud83d\ude00-key)", "[redacted]"},
};

TEST(SecretMask, HidesEverySpellingAndKeepsTheRest) {
    for (const auto& c : kCases) {
        SecretMask mask;
        mask.add(c.secret);
        EXPECT_EQ(mask.apply(c.text), c.shown) << c.name;
    }
}

TEST(SecretMask, HeaderValuesBasicAndOverlaps) {
    SecretMask mask;
    mask.add_header_value("Bearer tok-abcdefgh");
    mask.add_basic("client-1", "pass-secret-1");
    mask.add("tok-abcdefgh-and-more", "${LONG}");
    EXPECT_EQ(mask.apply("sent Bearer tok-abcdefgh; echo tok-abcdefgh"), "sent [redacted]; echo [redacted]");
    // base64 of "client-1:pass-secret-1"
    EXPECT_EQ(mask.apply("Basic Y2xpZW50LTE6cGFzcy1zZWNyZXQtMQ== / pass-secret-1"), "Basic [redacted] / [redacted]");
    // The longer secret holds the shorter one: it alone is replaced.
    EXPECT_EQ(mask.apply("x tok-abcdefgh-and-more y"), "x ${LONG} y");
    // Secrets that only overlap are replaced as one.
    SecretMask overlapping;
    overlapping.add("left-secret-part", "${A}");
    overlapping.add("part-of-the-right", "${B}");
    EXPECT_EQ(overlapping.apply("<left-secret-part-of-the-right>"), "<[redacted]>");
    SecretMask only_long;
    only_long.add("tok-abcdefgh-and-more", "${LONG}");
    EXPECT_EQ(only_long.apply("x tok-abcdefgh-and-more y"), "x ${LONG} y");

    SecretMask headers;
    headers.add_header("Accept", "application/json");
    headers.add_header("X-Secret", "hdr-secret-value");
    EXPECT_EQ(headers.apply("application/json hdr-secret-value"), "application/json [redacted]");

    SecretMask url;
    url.add_url_login("https://client-1:pass%2Dsecret-1@host.test/v1?q=a@b");
    url.add_url_login("https://nobody@host.test/");
    EXPECT_EQ(url.apply("u client-1:pass%2Dsecret-1 b Y2xpZW50LTE6cGFzcy1zZWNyZXQtMQ== p pass-secret-1"),
              "u client-1:[redacted] b [redacted] p [redacted]");

    SecretMask joined;
    joined.add_all(mask);
    joined.add_all(only_long);
    EXPECT_EQ(joined.apply("tok-abcdefgh pass-secret-1"), "[redacted] [redacted]");
    EXPECT_TRUE(SecretMask().empty());
    EXPECT_EQ(SecretMask().apply("tok-abcdefgh"), "tok-abcdefgh");
}

// The automaton agrees with searching each secret on its own over texts of
// overlapping, repeated and cut-off secrets (no escapes, which only the
// automaton reads).
TEST(SecretMask, AgreesWithASearchOfEverySecret) {
    const std::vector<std::string> secrets = {"abababab", "babababa", "abcabcab", "cabcabca", "aaaaaaaaaaaa"};
    SecretMask mask;
    for (const auto& s : secrets) mask.add(s);
    std::minstd_rand rng(115);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const auto size = rng() % 60;
        while (text.size() < size) text += "abc"[rng() % 3];
        std::vector<std::pair<std::size_t, std::size_t>> finds;
        for (const auto& s : secrets) {
            for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
                finds.emplace_back(at, at + s.size());
            }
        }
        std::sort(finds.begin(), finds.end());
        std::string expected;
        std::size_t done = 0;
        for (std::size_t f = 0; f < finds.size();) {
            std::size_t end = finds[f].second;
            std::size_t g = f + 1;
            for (; g < finds.size() && finds[g].first < end; ++g) end = std::max(end, finds[g].second);
            expected += text.substr(done, finds[f].first - done);
            expected += SecretMask::kRedacted;
            done = end;
            f = g;
        }
        expected += text.substr(done);
        ASSERT_EQ(mask.apply(text), expected) << text;
    }
}

}  // namespace secret_mask_test
