#include "ralo_runtime/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ralo_runtime::json::is_valid_utf8;
using ralo_runtime::json::utf8_lossy;

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// ASCII is read eight bytes at a time: a fault is found wherever it falls
// relative to those words, and only the bad bytes are replaced.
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
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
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

}  // namespace
