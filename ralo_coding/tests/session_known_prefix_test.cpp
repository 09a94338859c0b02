// The cheap look at a session file (its known first and last bytes) against
// the slow one (every known byte hashed): they agree on every change a
// writer or a third party makes, except an edit in place between the ends
// that keeps the length, which only the slow look sees.

#include "ralo_coding/session/known_prefix.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "ralo_runtime/fs_detail.hpp"
#include "session_test_env.hpp"

namespace session_known_prefix_test {

using ralo_coding::session::known_prefix::KnownPrefix;
using ralo_coding::session_testing::TempHome;
using ralo_coding::session_testing::write_text;

TEST(SessionKnownPrefix, TheCheapLookAgreesWithTheWholeHash) {
    // Three sizes: smaller than one edge, between one and two, far larger.
    for (const std::size_t size : {std::size_t{300}, std::size_t{6000}, std::size_t{200000}}) {
        std::string known;
        for (std::size_t i = 0; known.size() < size; ++i) known += "{\"line\":" + std::to_string(i) + "}\n";
        struct Case {
            const char* name;
            bool same;  // the file begins with the known bytes
            bool cheap_sees_it = true;
        };
        static constexpr Case kCases[] = {
            {"unchanged", true},
            {"appended to", true},
            {"cut by one byte", false},
            {"cut and grown again past the known length", false},
            {"last known byte changed", false},
            {"first byte changed", false},
            {"middle byte changed, same length", false, false},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(size) + " bytes");
            const std::string how = c.name;
            std::string file = known;
            if (how == "appended to") {
                file += "{\"other\":1}\n";
            } else if (how == "cut by one byte") {
                file.pop_back();
            } else if (how == "cut and grown again past the known length") {
                file.resize(file.size() / 2);
                file += std::string(known.size(), 'g');
            } else if (how == "last known byte changed") {
                file.back() = 'x';
                file += "more\n";
            } else if (how == "first byte changed") {
                file[0] = '[';
            } else if (how == "middle byte changed, same length") {
                file[file.size() / 2] = file[file.size() / 2] == 'x' ? 'y' : 'x';
            }
            TempHome home;
            const auto path = home.path() / "f";
            write_text(path, file);
            KnownPrefix prefix;
            // Fed in pieces, as reads and appends feed it.
            for (std::size_t at = 0; at < known.size(); at += 777) prefix.extend(std::string_view(known).substr(at, 777));
            ASSERT_EQ(prefix.size(), known.size());
            ralo_runtime::fs_detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(fd.get(), 0);
            EXPECT_EQ(prefix.file_begins(fd.get()), c.same);
            EXPECT_EQ(prefix.begins(file), c.same);
            // The ends overlap in a file of up to two edges: nothing is
            // between them to go unseen.
            const bool blind = !c.cheap_sees_it && size > 2 * KnownPrefix::kEdgeBytes;
            EXPECT_EQ(prefix.edges_match(fd.get()), c.same || blind);
        }
    }
}

TEST(SessionKnownPrefix, LineStartFollowsTheLastLineFeed) {
    KnownPrefix p;
    EXPECT_TRUE(p.ends_with_line_feed());
    p.extend("abc\nde");
    EXPECT_EQ(p.line_start(), 4u);
    EXPECT_FALSE(p.ends_with_line_feed());
    p.extend("f");
    EXPECT_EQ(p.line_start(), 4u);
    p.extend("\n");
    EXPECT_EQ(p.line_start(), 8u);
    EXPECT_TRUE(p.ends_with_line_feed());
    p.reset();
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.begins(""));
}

}  // namespace session_known_prefix_test
