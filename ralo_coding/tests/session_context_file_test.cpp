/*
 * Drives a session that keeps a context file and checks what repeated syncs do when the file is
 * edited badly, switched off, or cannot be created. Each test calls sync_context_file() several
 * times, because its result depends on what the previous call saw. A failure shows up in two
 * places, as a custom message among the manager's entries and as an event handed to the callback.
 * The fixture gathers both, so a test can tell a fresh notice from a repeated one.
 */
#include "ralo_coding/session_runner.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace ralo_coding::session_context_file_testing {

using namespace ralo_coding::session_runner;
using session::manager::SessionManager;
namespace fs = std::filesystem;

// The callback holds its own reference to the event list, so the list stays valid for as long as
// either the session or the fixture needs it.
struct LiveFileFixture {
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<AgentSession> session;

    LiveFileFixture() {
        settings::Settings s;
        s.experimental_context_file = true;
        session = AgentSession::create(AgentSession::Parts{
            SessionManager::in_memory("/w"), nullptr, {}, std::move(s), "", {}, ThinkingLevel::Off, std::nullopt,
            [seen = seen](SessionEvent e) { seen->push_back(std::move(e)); }, false});
        // This entry is a user message, not a custom one, so notices() still starts at zero.
        session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("hello", 1)); });
    }
    std::size_t notices() {
        return session->with_manager([](auto& m) {
            std::size_t n = 0;
            for (const auto& e : m.entries()) {
                // `template` is required because `m` is a generic lambda parameter, which makes
                // the type of `e` dependent.
                const auto* msg = e.template get_if<session::entry::SessionEntry::Message>();
                if (msg && msg->message.template is<AgentMessage::Custom>()) ++n;
            }
            return n;
        });
    }
};

TEST(LiveContextFile, NoticeOncePerFailureAndRemovalWhenOff) {
    LiveFileFixture f;
    // The first sync creates the file yet returns false: a true result does not mean that the file
    // was written.
    EXPECT_FALSE(f.session->sync_context_file());
    const auto path = f.session->context_file_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::exists(*path));

    session_testing::write_text(*path, "not json");
    EXPECT_TRUE(f.session->sync_context_file());
    EXPECT_EQ(f.notices(), 1u);
    ASSERT_FALSE(f.seen->empty());
    const auto* event = std::get_if<ralo_agent::events::AgentEvent>(&f.seen->back());
    ASSERT_NE(event, nullptr);
    const auto* end = event->get_if<ralo_agent::events::AgentEvent::MessageEnd>();
    ASSERT_NE(end, nullptr);
    const auto* custom = end->message.get_if<AgentMessage::Custom>();
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->custom_type, "context_file_error");
    // rfind with position 0 is a prefix test. The parser's own detail after the last colon is left
    // open.
    EXPECT_EQ(custom->content.as_text().rfind("Context file update failed for " + path->string() +
                                                  ": the edited file is not a valid message array: ",
                                              0),
              0u);
    // The same content and failure again: nothing new.
    EXPECT_FALSE(f.session->sync_context_file());
    EXPECT_EQ(f.notices(), 1u);

    auto s = f.session->settings();
    s.experimental_context_file = false;
    f.session->update_settings(s);
    // Switching the setting off takes effect at the next sync, which returns true for the removal.
    // The one after it finds nothing left to remove.
    EXPECT_TRUE(f.session->sync_context_file());
    EXPECT_FALSE(fs::exists(path->parent_path()));
    EXPECT_FALSE(f.session->sync_context_file());
}

TEST(LiveContextFile, DirectoryFailurePostedOnce) {
    if (::geteuid() == 0) GTEST_SKIP() << "a read-only directory does not stop root";
    session_testing::TempHome home;
    const fs::path readonly = home.path() / "readonly";
    fs::create_directories(readonly);
    fs::permissions(readonly, fs::perms::owner_read | fs::perms::owner_exec);
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", readonly.c_str(), 1);
    LiveFileFixture f;
    // Both results are stored and checked after TMPDIR is restored, since the variable is shared
    // by the whole process and later tests would inherit it.
    const bool first = f.session->sync_context_file();
    const bool second = f.session->sync_context_file();
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(f.notices(), 1u);
    EXPECT_FALSE(f.session->context_file_path());
}

}  // namespace ralo_coding::session_context_file_testing
