// Entries a failed append left in memory are written when the session is
// left ("new_session", "switch_session", close(), a close in the background) if the file can be
// written by then; if it cannot, the caller is told at that moment.

#include "sdk_test_support.hpp"

#include "ralo_coding/session/manager.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace leaving_session_test {

using namespace ralo_sdk;
using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;
using ralo_coding::session::manager::SessionManager;
namespace stdfs = std::filesystem;

// Reading takes the events out of the stream, which the test relies on: a second call must return
// only the errors published since the first.
std::vector<std::string> write_errors(const EventStream& events) {
    std::vector<std::string> out;
    for (const auto& e : drain_events(events)) {
        if (e["type"] == "session_write_error") out.push_back(e["error"].get<std::string>());
    }
    return out;
}

// Each case first makes the session's writes fail, then leaves it in one of four ways, with the
// obstacle either removed or still there. With room, the late write must succeed silently; without
// it, the failure must be told once, at the leaving.
TEST(LeavingASession, UnsavedEntriesAreWrittenOrReportedThen) {
    enum class Leave { NewSession, Switch, Close, CloseInBackground };
    struct Case {
        const char* name;
        Leave leave;
        bool room;  // the session's folder can be made by the time it is left
    };
    static constexpr Case kCases[] = {
        {"new_session, room back", Leave::NewSession, true},
        {"switch_session, room back", Leave::Switch, true},
        {"close, room back", Leave::Close, true},
        {"close in the background, room back", Leave::CloseInBackground, true},
        {"new_session, still no room", Leave::NewSession, false},
        {"switch_session, still no room", Leave::Switch, false},
        {"close, still no room", Leave::Close, false},
        {"close in the background, still no room", Leave::CloseInBackground, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MockBed bed;
        const auto blocker = bed.home.dir.path() / "sessions";
        auto s = Session::create(blocked_session_options(bed.provider, blocker));
        auto events = s->events();
        // Taken while this session is still current, because after the leave the path is needed to
        // reopen its file from disk.
        const auto file = run_command(*s, R"({"type":"get_state"})")["data"]["sessionFile"].get<std::string>();
        ralo_runtime::block_on(s->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
        // Proves the append really failed, without which the case would test nothing. It also
        // empties the stream, so that the later reading holds only what the leaving reported.
        ASSERT_FALSE(write_errors(events).empty());
        if (c.room) stdfs::remove(blocker);

        // The target of the switch lives in a folder of its own, outside the blocked one, so the
        // obstacle concerns only the session being left.
        auto other = SessionManager::create("/elsewhere", bed.home.dir.path() / "other");
        other.append_message(ralo_agent::message::AgentMessage::user("elsewhere", 1));
        // Stays empty for new_session and switch_session, whose failures are looked for in the
        // events alone.
        std::optional<std::string> thrown;
        switch (c.leave) {
            case Leave::NewSession:
                run_command(*s, R"({"type":"new_session"})");
                break;
            case Leave::Switch:
                run_command(*s, R"({"type":"switch_session","sessionPath":")" + other.file_path()->string() + R"("})");
                break;
            case Leave::Close:
                try {
                    s->close();
                } catch (const SdkError& e) {
                    thrown = e.text();
                }
                break;
            case Leave::CloseInBackground:
                try {
                    ralo_runtime::block_on(s->close_in_background(std::chrono::seconds(5)));
                } catch (const SdkError& e) {
                    thrown = e.text();
                }
                break;
        }
        const auto told = write_errors(events);
        if (c.room) {
            // The streamed text is evaluated only when the check fails, so front() is never called
            // on an empty list, nor an empty optional read.
            EXPECT_TRUE(told.empty()) << told.front();
            EXPECT_FALSE(thrown) << *thrown;
            // Reopening from the file shows that the entries reached the disk and were not merely
            // still held in memory.
            const auto stored = SessionManager::open(file);
            // The model and level the session ran with, the prompt and the reply.
            ASSERT_EQ(stored.entries().size(), 4u);
            EXPECT_EQ(stored.build_session_context().messages.back().role(), "assistant");
            continue;
        }
        // One report covers the whole leaving, however many entries were unsaved.
        ASSERT_EQ(told.size(), 1u);
        const std::string want = "the session's last entries could not be written to its file: ";
        // With a start position of 0, rfind can match only at the beginning, so 0 means the text
        // starts with the wanted words.
        EXPECT_EQ(told[0].rfind(want, 0), 0u) << told[0];
        EXPECT_NE(told[0].find("Not a directory (os error 20)"), std::string::npos) << told[0];
        // Both kinds of close must also throw, with the very text the event carried.
        if (c.leave == Leave::Close || c.leave == Leave::CloseInBackground) {
            ASSERT_TRUE(thrown);
            EXPECT_EQ(*thrown, told[0]);
        }
    }
}

}  // namespace leaving_session_test
