// A closed session its host still holds puts its history away (compressed)
// and takes it back when used again: the same messages and entries, a
// later prompt that sends the whole conversation, and a file that opens as
// what the session holds.

#include "sdk_test_support.hpp"

#include "ralo_coding/session/manager.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace closed_session_history_test {

using namespace ralo_sdk;
using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using ralo_coding::session::manager::SessionManager;

std::vector<ralo_coding::session::entry::SessionEntry> entries_of(Session& s) {
    return s.agent()->with_current_manager([](SessionManager& m) { return m.entries(); });
}

// Puts the history away here, unless the close's own release (which may run
// at any moment after the close) did already.
void put_away(Session& s) {
    (void)s.agent()->stow_history();
    ASSERT_TRUE(s.agent()->history_stowed());
}

TEST(ClosedSessionHistory, ComesBackAsItWasHeld) {
    for (const bool with_file : {true, false}) {
        SCOPED_TRACE(with_file ? "with a file" : "in memory");
        MockBed bed(mock::MockScript{{{std::string("first reply")}, {std::string("second reply")}}});
        auto options = mock_options(bed.provider);
        if (with_file) {
            options.session.value = options::SessionSource::Create{};
            options.session_dir = bed.home.dir.path() / "sessions";
        }
        auto s = Session::create(options);
        ralo_runtime::block_on(s->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
        ralo_runtime::block_on(s->wait_idle());
        const auto messages = s->messages();
        const auto entries = entries_of(*s);
        const auto listed = run_command_text(*s, R"({"type":"get_messages"})");
        const auto stats = run_command(*s, R"({"type":"get_session_stats"})");
        s->close();
        put_away(*s);

        EXPECT_EQ(s->messages(), messages);
        EXPECT_EQ(entries_of(*s), entries);
        put_away(*s);
        EXPECT_EQ(run_command_text(*s, R"({"type":"get_messages"})"), listed);
        put_away(*s);
        EXPECT_EQ(run_command(*s, R"({"type":"get_session_stats"})"), stats);

        put_away(*s);
        ralo_runtime::block_on(s->prompt_with(PromptArgs{"more", {}, std::nullopt}));
        ralo_runtime::block_on(s->wait_idle());
        const auto after = s->messages();
        ASSERT_EQ(after.size(), messages.size() + 2);
        EXPECT_TRUE(std::equal(messages.begin(), messages.end(), after.begin()));
        const auto requests = bed.provider.requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string second = ralo_runtime::json::to_compact(requests[1]);
        EXPECT_NE(second.find("first reply"), std::string::npos);
        EXPECT_NE(second.find("more"), std::string::npos);
        if (with_file) {
            const auto file = run_command(*s, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();
            EXPECT_EQ(SessionManager::open(file).entries(), entries_of(*s));
        }
    }
}

}  // namespace closed_session_history_test
