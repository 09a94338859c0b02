#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/session/child_file.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ralo_runtime/error.hpp"
#include "session_test_env.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"

namespace json = ralo_runtime::json;
namespace stdfs = std::filesystem;
using namespace ralo_coding::session::manager;
using namespace ralo_coding::session::entry;
using ralo_coding::session_testing::mode_of;
using ralo_coding::session_testing::read_text;
using ralo_coding::session_testing::TempHome;
using ralo_coding::session_testing::write_text;

namespace {

std::vector<std::string> store_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string header_line(const std::string& id = "h", const std::string& cwd = "/w") {
    return R"({"type":"session","version":3,"id":")" + id + R"(","timestamp":"t","cwd":")" + cwd + R"("})";
}

std::string user_line(const std::string& id, const std::string& parent, const std::string& text) {
    return R"({"type":"message","id":")" + id + R"(","parentId":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
           R"(,"timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":")" + text +
           R"(","timestamp":1}})";
}

std::string store_error(const stdfs::path& path) {
    try {
        SessionManager::open(path);
        return "ok";
    } catch (const ralo_runtime::Error& e) {
        return e.chain();
    }
}

void set_mtime(const stdfs::path& p, int seconds_ago) {
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(SessionStorePaths, SlugsAndDefaults) {
    EXPECT_EQ(cwd_slug("/a/b"), "--a-b--");
    EXPECT_EQ(cwd_slug("a:b\\c"), "-a-b-c-");
    EXPECT_EQ(cwd_slug("/work/proj"), "--work-proj--");
    EXPECT_EQ(cwd_slug("C:\\work"), "-C--work-");
    TempHome home;
    EXPECT_EQ(default_session_dir(), home.path() / ".ralo/agent/sessions");
}

TEST(SessionStoreAppend, FirstAppendCreatesPrivateFolderAndFile) {
    TempHome home;
    auto m = SessionManager::create("/w/p", home.path() / "s");
    ASSERT_TRUE(m.file_path().has_value());
    const stdfs::path file = *m.file_path();
    EXPECT_EQ(file.parent_path(), home.path() / "s" / "--w-p--");
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}_)" + m.session_id() + R"(\.jsonl)")));
    EXPECT_FALSE(stdfs::exists(home.path() / "s"));  // nothing before the first append

    const auto first = m.append_message(AgentMessage::user("hello", 5));
    EXPECT_EQ(mode_of(home.path() / "s"), 0700u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    auto lines = store_lines(read_text(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(SessionHeader::parse_line(lines[0]), m.header());
    const auto e = SessionEntry::parse_line(lines[1]);
    EXPECT_EQ(e.id(), first);
    EXPECT_FALSE(e.parent_id().has_value());

    // Two entries in one call: both lines, each ended, the leaf on the second.
    SessionEntry a{m.make_base(), ModelChangeEntry{"p", "m"}, json::Value::object()};
    SessionEntry b{EntryBase{"bbbbbbbb", a.id(), iso_now()}, SessionInfoEntry{"n"}, json::Value::object()};
    const auto rev = m.revision();
    m.append_entries({a, b});
    EXPECT_EQ(m.leaf(), "bbbbbbbb");
    EXPECT_EQ(m.revision(), rev + 2);
    const std::string text = read_text(file);
    EXPECT_EQ(text.back(), '\n');
    lines = store_lines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(SessionEntry::parse_line(lines[2]), a);
    EXPECT_EQ(SessionEntry::parse_line(lines[3]), b);
    EXPECT_EQ(*SessionEntry::parse_line(lines[2]).parent_id(), first);

    // Reopened: the same header and entries, the leaf on the last line.
    const auto again = SessionManager::open(file);
    EXPECT_EQ(again.header(), m.header());
    EXPECT_EQ(again.entries(), m.entries());
    EXPECT_EQ(again.leaf(), "bbbbbbbb");
    EXPECT_EQ(again.session_dir(), home.path() / "s");
    EXPECT_EQ(again.cwd(), stdfs::path("/w/p"));
}

// A failed append is thrown to the caller, yet the conversation keeps the
// entry (in memory, leaf on it), and the next append writes it first.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// However many stores a process keeps, none holds its file open between
// writes: new, opened, forked, and after a write that failed.
TEST(SessionStoreAppend, NoStoreHoldsADescriptorBetweenWrites) {
    TempHome home;
    const std::size_t before = open_descriptors();
    std::vector<SessionManager> stores;
    for (int i = 0; i < 40; ++i) {
        auto m = SessionManager::create("/w", home.path() / "s");
        m.append_message(AgentMessage::user("a " + std::to_string(i), 1));
        auto opened = SessionManager::open(*m.file_path());
        opened.append_message(AgentMessage::user("b", 2));
        auto forked = SessionManager::fork_from(*m.file_path(), "/w", home.path() / "s");
        m.append_message(AgentMessage::user("c", 3));
        stores.push_back(std::move(m));
        stores.push_back(std::move(opened));
        stores.push_back(std::move(forked));
        EXPECT_EQ(open_descriptors(), before) << "after store " << i;
    }
    write_text(home.path() / "blocker", "a file where a folder should be");
    auto failing = SessionManager::create("/w", home.path() / "blocker");
    EXPECT_THROW(failing.append_message(AgentMessage::user("d", 4)), ralo_runtime::Error);
    EXPECT_EQ(open_descriptors(), before);
    for (auto& m : stores) {
        const auto lines = store_lines(read_text(*m.file_path()));
        EXPECT_GE(lines.size(), 2u);
    }
}

TEST(SessionStoreAppend, FailedAppendKeepsTheEntryAndLaterAppendsRetry) {
    TempHome home;
    write_text(home.path() / "blocker", "a file where a folder should be");
    auto m = SessionManager::create("/w", home.path() / "blocker");
    EXPECT_THROW(m.append_message(AgentMessage::user("x", 1)), ralo_runtime::Error);
    ASSERT_EQ(m.entries().size(), 1u);
    EXPECT_EQ(m.leaf(), m.entries()[0].id());
    EXPECT_EQ(m.revision(), 1u);
    EXPECT_TRUE(m.has_unsaved());
    EXPECT_THROW(m.append_message(AgentMessage::user("y", 2)), ralo_runtime::Error);
    stdfs::remove(home.path() / "blocker");
    m.append_message(AgentMessage::user("z", 3));
    EXPECT_FALSE(m.has_unsaved());

    const auto again = SessionManager::open(*m.file_path());
    ASSERT_EQ(again.entries().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.entries()[i].id(), m.entries()[i].id());
        EXPECT_EQ(again.entries()[i].get_if<MessageEntry>()->message, m.entries()[i].get_if<MessageEntry>()->message);
    }
    EXPECT_EQ(*again.entries()[2].parent_id(), again.entries()[1].id());
}

// A write cut short by the file size limit leaves part of a line behind;
// the entry stays in memory, and the next append writes the rest of that
// line before its own, so the next open finds both whole.
TEST(SessionStoreAppend, WriteCutShortThenAppendAgain) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    m.append_message(AgentMessage::user("first", 1));
    const stdfs::path file = *m.file_path();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto c = SessionManager::open(file);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = stdfs::file_size(file) + 100;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        try {
            c.append_message(AgentMessage::user(std::string(1000, 'x'), 2));
        } catch (const ralo_runtime::Error&) {
            failed = true;
        }
        if (!failed || c.entries().size() != 2 || !c.has_unsaved()) ::_exit(2);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        c.append_message(AgentMessage::user("after", 3));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    testing::internal::CaptureStderr();
    const auto reopened = SessionManager::open(file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(reopened.entries().size(), 3u);
    EXPECT_EQ(reopened.entries()[1].get_if<MessageEntry>()->message, AgentMessage::user(std::string(1000, 'x'), 2));
    EXPECT_EQ(reopened.entries()[2].get_if<MessageEntry>()->message, AgentMessage::user("after", 3));
}

// An append that would take the file past the size every open accepts is
// refused before a byte is written: the file still opens, and the entry
// stays in memory. (The file is made large with a hole, not with data.)
TEST(SessionStoreAppend, AppendPastTheSizeCapIsRefusedBeforeWriting) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    m.append_message(AgentMessage::user("first", 1));
    const stdfs::path file = *m.file_path();
    const std::uint64_t near_cap = kMaxFileBytes - 200;
    stdfs::resize_file(file, near_cap);

    try {
        m.append_message(AgentMessage::user(std::string(300, 'x'), 2));
        ADD_FAILURE() << "the append passed the cap";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_EQ(e.chain(), "write " + file.string() +
                                 ": the session file would pass the 1024 MiB a session file may have; the entry is "
                                 "kept in memory only");
    }
    EXPECT_EQ(stdfs::file_size(file), near_cap);
    EXPECT_EQ(m.entries().size(), 2u);
    EXPECT_TRUE(m.has_unsaved());
    // Later appends queue behind it, in order, and are refused the same way.
    EXPECT_THROW(m.append_message(AgentMessage::user("small", 3)), ralo_runtime::Error);
    EXPECT_EQ(stdfs::file_size(file), near_cap);
}

// The files of a session folder whose names hold `part`.
std::vector<stdfs::path> files_named(const stdfs::path& folder, const std::string& part) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(folder)) {
        if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// A session file changed on disk between two appends. A copy of it renamed
// over it (as editors and sync tools do) is taken over; anything that is
// not this session's whole file (another session's, a file without a
// session header, a stale copy, one emptied or cut in place, a folder) is
// kept beside it under the name the store reports, and the session is
// written there whole from memory, as it is when the file was removed. The
// file reopens holding exactly this session's entries.
TEST(SessionStoreAppend, FileChangedOnDiskKeepsTheSessionWhole) {
    struct Case {
        const char* name;
        bool kept;  // something is kept aside
        const char* reason;
    };
    static constexpr Case kCases[] = {
        {"full copy", false, ""},
        {"removed", false, ""},
        {"stale copy", true, "it holds "},
        {"another session, longer", true, "it holds another session (other)"},
        {"junk of the same size", true, "it does not begin with a session header"},
        {"emptied in place", true, "it holds 0 bytes, fewer than the "},
        {"cut in half in place", true, "it holds "},
        {"a folder", true, "it is not a regular file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string how = c.name;
        TempHome home;
        auto m = SessionManager::create("/w", home.path() / "s");
        std::vector<SetAside> told;
        m.on_set_aside([&](const SetAside& kept) { told.push_back(kept); });
        m.append_message(AgentMessage::user("first", 1));
        const stdfs::path file = *m.file_path();
        const std::string stale = read_text(file);
        m.append_message(AgentMessage::user("second", 2));
        const std::string written = read_text(file);
        const stdfs::path copy = file.parent_path() / "copy.tmp";
        const auto put = [&](const std::string& text) {
            write_text(copy, text);
            stdfs::rename(copy, file);
        };
        std::string stood;  // what stands at the path after the change
        if (how == "full copy") {
            put(stood = written);
        } else if (how == "removed") {
            stdfs::remove(file);
        } else if (how == "stale copy") {
            put(stood = stale);
        } else if (how == "another session, longer") {
            stood = header_line("other") + "\n";
            for (int i = 0; stood.size() <= written.size(); ++i) {
                stood += user_line("o" + std::to_string(i), "", "foreign") + "\n";
            }
            put(stood);
        } else if (how == "junk of the same size") {
            put(stood = std::string(written.size(), 'j'));
        } else if (how == "emptied in place") {
            stdfs::resize_file(file, 0);
        } else if (how == "cut in half in place") {
            stdfs::resize_file(file, written.size() / 2);
            stood = written.substr(0, written.size() / 2);
        } else {
            stdfs::remove(file);
            stdfs::create_directory(file);
            write_text(file / "inside", "kept");
        }
        m.append_message(AgentMessage::user("third", 3));
        m.append_message(AgentMessage::user("fourth", 4));

        testing::internal::CaptureStderr();
        const auto again = SessionManager::open(file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(again.header(), m.header());
        ASSERT_EQ(again.entries().size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(again.entries()[i].id(), m.entries()[i].id());
            EXPECT_EQ(again.entries()[i].get_if<MessageEntry>()->message,
                      m.entries()[i].get_if<MessageEntry>()->message);
        }
        // Written again from memory: private again (a copy taken over keeps
        // the mode it was given).
        if (how != "full copy") {
            EXPECT_EQ(mode_of(file), 0600u);
        }

        const auto kept = files_named(file.parent_path(), ".replaced-");
        if (!c.kept) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(told.empty());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].session_file, file);
        EXPECT_EQ(told[0].kept_as, kept[0]);
        EXPECT_EQ(told[0].reason.rfind(c.reason, 0), 0u) << told[0].reason;
        EXPECT_EQ(kept[0].filename().string().rfind(file.filename().string() + ".replaced-", 0), 0u);
        if (how == "a folder") {
            EXPECT_EQ(read_text(kept[0] / "inside"), "kept");
        } else {
            EXPECT_EQ(read_text(kept[0]), stood);
            EXPECT_EQ(mode_of(kept[0]), 0600u);
        }
        // The kept file is no session file to list or continue.
        const auto listed = SessionManager::list("/w", home.path() / "s");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].path, file);
    }
}

// Two stores appending to one session file (two processes that opened the
// same session) make it longer with the same header: each takes the other's
// lines as part of the file, and every entry of both is kept.
TEST(SessionStoreAppend, TwoStoresAppendingToOneFileKeepEveryEntry) {
    TempHome home;
    auto a = SessionManager::create("/w", home.path() / "s");
    a.append_message(AgentMessage::user("a0", 1));
    const stdfs::path file = *a.file_path();
    auto b = SessionManager::open(file);
    bool told = false;
    a.on_set_aside([&](const SetAside&) { told = true; });
    b.on_set_aside([&](const SetAside&) { told = true; });
    for (int i = 1; i <= 3; ++i) {
        a.append_message(AgentMessage::user("a" + std::to_string(i), 1));
        b.append_message(AgentMessage::user("b" + std::to_string(i), 1));
        b.append_message(AgentMessage::user("b" + std::to_string(i) + "'", 1));
    }
    EXPECT_FALSE(told);
    EXPECT_TRUE(files_named(file.parent_path(), ".replaced-").empty());
    testing::internal::CaptureStderr();
    const auto again = SessionManager::open(file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> texts;
    for (const auto& e : again.entries()) {
        texts.push_back(e.get_if<MessageEntry>()->message.get_if<AgentMessage::User>()->content.as_text());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a0", "a1", "b1", "b1'", "a2", "b2", "b2'", "a3", "b3", "b3'"}));

    // The other writer killed part way leaves a line without its end: the
    // next entry still starts on a line of its own, and only the cut line
    // is lost.
    {
        std::ofstream(file, std::ios::binary | std::ios::app) << R"({"type":"message","id":"cut)";
    }
    a.append_message(AgentMessage::user("after the cut", 1));
    testing::internal::CaptureStderr();
    const auto last = SessionManager::open(file);
    EXPECT_EQ(store_lines(testing::internal::GetCapturedStderr()).size(), 1u);
    ASSERT_EQ(last.entries().size(), texts.size() + 1);
    EXPECT_EQ(last.entries().back().id(), a.entries().back().id());
}

// A file already standing at a new session's name when its first append
// comes is no file of this session: it is kept aside like any other.
TEST(SessionStoreAppend, FileAtANewSessionsNameIsKeptAside) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    std::vector<SetAside> told;
    m.on_set_aside([&](const SetAside& kept) { told.push_back(kept); });
    const stdfs::path file = *m.file_path();
    write_text(file, header_line("squatter") + "\n" + user_line("s", "", "not ours") + "\n");
    m.append_message(AgentMessage::user("first", 1));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reason, "it holds another session (squatter)");
    EXPECT_EQ(read_text(told[0].kept_as), header_line("squatter") + "\n" + user_line("s", "", "not ours") + "\n");
    const auto again = SessionManager::open(file);
    EXPECT_EQ(again.header(), m.header());
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(again.entries()[0].id(), m.entries()[0].id());
}

// A session on a read-only mount opens and reads; the first append says
// why it cannot be written and keeps the entry. Runs in a child with its
// own mount namespace, where the folder is bound over itself read-only.
TEST(SessionStoreAppend, ReadOnlySessionOpensAndTheAppendFails) {
    TempHome home;
    const auto folder = home.path() / "ro";
    const auto file = folder / "s.jsonl";
    write_text(file, header_line() + "\n" + user_line("a", "", "kept") + "\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::_exit(77);
        }
        try {
            auto m = SessionManager::open(file);
            if (m.entries().size() != 1) ::_exit(3);
            try {
                m.append_message(AgentMessage::user("more", 2));
                ::_exit(4);
            } catch (const ralo_runtime::Error& e) {
                const std::string want =
                    "open " + stdfs::canonical(file).string() + ": Read-only file system (os error 30)";
                if (e.chain() != want || m.entries().size() != 2 || !m.has_unsaved()) ::_exit(5);
            }
        } catch (const std::exception&) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here to make a read-only folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(file), header_line() + "\n" + user_line("a", "", "kept") + "\n");
}

TEST(SessionStoreOpen, LineEndingsAndMalformedLines) {
    TempHome home;
    const auto file = home.path() / "s.jsonl";

    // All lines read, no final line feed: opening writes nothing, and one is
    // added before the next entry.
    write_text(file, header_line() + "\n" + user_line("a", "", "x"));
    {
        auto m = SessionManager::open(file);
        EXPECT_EQ(read_text(file), header_line() + "\n" + user_line("a", "", "x"));
        m.append_message(AgentMessage::user("y", 2));
        EXPECT_EQ(read_text(file).rfind(header_line() + "\n" + user_line("a", "", "x") + "\n{", 0), 0u);
    }
    EXPECT_EQ(SessionManager::open(file).entries().size(), 2u);

    // Already ended: unchanged.
    const std::string ended = header_line() + "\r\n\n  \n" + user_line("a", "", "x") + "\n";
    write_text(file, ended);
    EXPECT_EQ(SessionManager::open(file).entries().size(), 1u);
    EXPECT_EQ(read_text(file), ended);

    // A malformed line in the middle is skipped with the warning; the leaf is
    // the last valid entry in file order, even on an older branch.
    write_text(file, header_line() + "\n" + user_line("a", "", "x") + "\n" + user_line("b", "a", "y") + "\n" +
                         R"({"type":"nope","id":"z"})" + "\n" + user_line("c", "a", "z") + "\n" +
                         user_line("d", "b", "w") + "\n" + user_line("e", "a", "v") + "\n");
    testing::internal::CaptureStderr();
    const auto m = SessionManager::open(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "warning: skipping malformed session line: unknown variant `nope`, expected one of `message`, "
              "`model_change`, `thinking_level_change`, `usage`, `compaction`, `branch_summary`, `custom`, "
              "`custom_message`, `label`, `session_info` at line 1 column 14\n");
    EXPECT_EQ(m.entries().size(), 5u);
    EXPECT_EQ(m.leaf(), "e");
    EXPECT_EQ(m.revision(), 5u);
}

TEST(SessionStoreOpen, CutLastLineLosesOnlyThatLine) {
    TempHome home;
    const auto file = home.path() / "s.jsonl";
    const std::string cut = user_line("c", "b", "never finished");
    write_text(file, header_line() + "\n" + user_line("a", "", "x") + "\n" + user_line("b", "a", "y") + "\n" +
                         cut.substr(0, cut.size() / 2));
    testing::internal::CaptureStderr();
    {
        auto m = SessionManager::open(file);
        EXPECT_EQ(m.entries().size(), 2u);
        m.append_message(AgentMessage::user("after", 3));
    }
    auto m = SessionManager::open(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: skipping malformed session line: EOF while parsing"), std::string::npos) << err;
    ASSERT_EQ(m.entries().size(), 3u);
    EXPECT_EQ(m.entries()[1].id(), "b");
    EXPECT_EQ(*m.entries()[2].parent_id(), "b");
}

TEST(SessionStoreOpen, Failures) {
    TempHome home;
    const auto file = home.path() / "s.jsonl";
    EXPECT_EQ(store_error(home.path() / "missing.jsonl"),
              "open session " + (home.path() / "missing.jsonl").string() +
                  ": No such file or directory (os error 2)");
    write_text(file, " \n\n\t\n");
    EXPECT_EQ(store_error(file), "empty session file");
    write_text(file, "\n{}\n");
    EXPECT_EQ(store_error(file), "parse session header: missing field `type` at line 1 column 2");
    write_text(file, "\xff" + header_line() + "\n");
    EXPECT_EQ(store_error(file), "parse session header: stream did not contain valid UTF-8");
}

// A line that is not UTF-8 (a kill during an append cut a character in
// two, or a stray byte) is skipped like any malformed line: every other
// entry stays within reach, the file is listed, and appends go on.
TEST(SessionStoreOpen, LinesThatAreNotUtf8AreSkipped) {
    TempHome home;
    const struct {
        const char* name;
        std::string text;
        std::size_t entries;
        std::uint64_t listed_lines;
    } cases[] = {
        {"lone lead byte at the end", header_line() + "\n" + user_line("a", "", "x") + "\n" + user_line("b", "a", "y") +
                                          "\n\xC3", 2, 4},
        {"stray byte mid-file", header_line() + "\n" + user_line("a", "", "x") + "\n\xFF\n" + user_line("b", "a", "y") +
                                    "\n", 2, 4},
        {"inside an entry", header_line() + "\n" + user_line("a", "", "x\xFFz") + "\n" + user_line("b", "a", "y") + "\n",
         1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = home.path() / "s" / cwd_slug("/w");
        stdfs::remove_all(home.path() / "s");
        const auto file = folder / "one.jsonl";
        write_text(file, c.text);
        testing::internal::CaptureStderr();
        {
            auto m = SessionManager::open(file);
            EXPECT_EQ(m.entries().size(), c.entries);
            EXPECT_EQ(m.leaf(), "b");
            m.append_message(AgentMessage::user("after", 3));
        }
        const auto again = SessionManager::open(file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "warning: skipping malformed session line: stream did not contain valid UTF-8\n"
                  "warning: skipping malformed session line: stream did not contain valid UTF-8\n");
        EXPECT_EQ(again.entries().size(), c.entries + 1);
        const auto listed = SessionManager::list("/w", home.path() / "s");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].entry_count, c.listed_lines);
    }
}

// What is not a regular file, or is too large to load, is refused at once
// with the path named; a FIFO never holds the caller.
TEST(SessionStoreOpen, SpecialOversizedAndNulPathsAreRefused) {
    TempHome home;
    const auto folder = home.path() / "s" / cwd_slug("/w");
    stdfs::create_directories(folder);
    ralo_runtime::testing::ScopedFifo fifo(folder / "pipe.jsonl");
    EXPECT_EQ(store_error(fifo.path()), "open session " + fifo.path().string() + ": not a regular file");
    EXPECT_EQ(store_error("/dev/null"), "open session /dev/null: not a regular file");
    // Listing leaves the FIFO out: continuing starts a new session.
    EXPECT_TRUE(SessionManager::continue_recent("/w", home.path() / "s").entries().empty());
    EXPECT_FALSE(fifo.released());

    const auto big = home.path() / "big.jsonl";
    write_text(big, header_line() + "\n");
    stdfs::resize_file(big, (std::uint64_t{1} << 30) + 1);
    EXPECT_EQ(store_error(big),
              "open session " + big.string() + ": file is larger than the 1024 MiB a session file may have");

    write_text(home.path() / "s.jsonl", header_line() + "\n" + user_line("a", "", "x") + "\n");
    EXPECT_EQ(store_error((home.path() / "s.jsonl").string() + std::string(1, '\0') + ".bak"),
              "open session: path contains a NUL byte: \"" + (home.path() / "s.jsonl").string() + "\\0.bak\"");
}

// A path the caller names may be a symbolic link to the session file, and
// so may the newest file that `continue` finds: both open the file itself,
// and the appends go to it without replacing the link.
TEST(SessionStoreOpen, LinksToSessionFilesOpenTheFile) {
    TempHome home;
    const auto real = home.path() / "elsewhere" / "real.jsonl";
    write_text(real, header_line("real") + "\n" + user_line("a", "", "x") + "\n");
    const auto link = home.path() / "link.jsonl";
    stdfs::create_symlink(real, link);
    {
        auto m = SessionManager::open(link);
        EXPECT_EQ(m.session_id(), "real");
        m.append_message(AgentMessage::user("through the link", 2));
    }
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(SessionManager::open(real).entries().size(), 2u);

    const auto folder = home.path() / "s" / cwd_slug("/w");
    write_text(folder / "older.jsonl", header_line("older", "/w") + "\n" + user_line("a", "", "x") + "\n");
    set_mtime(folder / "older.jsonl", 100);
    write_text(real, header_line("real", "/w") + "\n" + user_line("a", "", "x") + "\n");
    stdfs::create_symlink(real, folder / "linked.jsonl");
    {
        auto m = SessionManager::continue_recent("/w", home.path() / "s");
        EXPECT_EQ(m.session_id(), "real");
        m.append_message(AgentMessage::user("continued", 3));
    }
    EXPECT_TRUE(stdfs::is_symlink(folder / "linked.jsonl"));
    EXPECT_EQ(SessionManager::open(real).entries().size(), 2u);
}

// `continue` never passes over the newest session of the directory because
// it cannot be read: it fails with the reason instead of resuming an older
// one. Files that are no session of it are passed over, whatever they are.
TEST(SessionStoreContinue, NewestThatCannotBeReadIsReportedOthersArePassedOver) {
    struct Case {
        const char* name;
        std::string content;
        std::uint64_t size;  // the file's size (a hole after the content); 0 keeps the content's
        const char* why;     // the reason reported; none: passed over
    };
    const Case cases[] = {
        {"oversized.jsonl", header_line("big", "/w") + "\n" + user_line("a", "", "x") + "\n", kMaxFileBytes + 1,
         "file is larger than the 1024 MiB a session file may have"},
        {"stray.jsonl", "not json\n", 0, nullptr},
        {"entry-first.jsonl", user_line("a", "", "x") + "\n" + header_line("late", "/w") + "\n", 0, nullptr},
        {"empty.jsonl", "", 0, nullptr},
        {"blank.jsonl", " \n\n", 0, nullptr},
        {"header-only.jsonl", header_line("bare", "/w") + "\n", 0, nullptr},
        {"not-utf8.jsonl", "\xff\xfe\n" + user_line("a", "", "x") + "\n", 0, nullptr},
        {"oversized-stray.jsonl", "not json\n", kMaxFileBytes + 1, nullptr},
        {"oversized-hole.jsonl", "", kMaxFileBytes + 1, nullptr},
        {"oversized-elsewhere.jsonl", header_line("far", "/elsewhere") + "\n", kMaxFileBytes + 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const auto folder = home.path() / "s" / cwd_slug("/w");
        write_text(folder / "older.jsonl", header_line("older", "/w") + "\n" + user_line("a", "", "x") + "\n");
        set_mtime(folder / "older.jsonl", 100);
        const auto newer = folder / c.name;
        write_text(newer, c.content);
        if (c.size != 0) stdfs::resize_file(newer, c.size);
        try {
            const auto m = SessionManager::continue_recent("/w", home.path() / "s");
            EXPECT_EQ(c.why, nullptr) << "continued " << m.session_id();
            EXPECT_EQ(m.session_id(), "older");
        } catch (const ralo_runtime::Error& e) {
            ASSERT_NE(c.why, nullptr) << e.chain();
            EXPECT_EQ(e.chain(), "open session " + newer.string() + ": " + c.why);
        }
    }
}

TEST(SessionStoreOpen, DuplicateIdsFindTheLaterOne) {
    TempHome home;
    const auto file = home.path() / "s.jsonl";
    write_text(file, header_line() + "\n" + user_line("a", "", "first") + "\n" + user_line("a", "", "second") + "\n");
    const auto m = SessionManager::open(file);
    ASSERT_EQ(m.entries().size(), 2u);
    const auto* e = m.get_entry("a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, &m.entries()[1]);
}

// A child process appends as fast as it can and is killed with SIGKILL
// part way; every entry before the last line survives whole, and the file
// can be opened and appended to again.
TEST(SessionStoreOpen, KillDuringAppends) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    m.append_message(AgentMessage::user("seed", 1));
    const stdfs::path file = *m.file_path();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto c = SessionManager::open(file);
        const std::string big(3000, 'x');
        for (int i = 0; i < 100000; ++i) c.append_message(AgentMessage::user(big + std::to_string(i), i));
        ::_exit(0);
    }
    // Wait (bounded) until the child has written a good number of lines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && stdfs::file_size(file) < 200 * 3000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    testing::internal::CaptureStderr();
    auto reopened = SessionManager::open(file);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto count = reopened.entries().size();
    EXPECT_GE(count, 100u);
    // Only a cut last line may be refused.
    EXPECT_LE(store_lines(err).size(), 1u);
    for (std::size_t i = 1; i < count; ++i) {
        EXPECT_EQ(reopened.entries()[i].parent_id(), reopened.entries()[i - 1].id());
    }
    reopened.append_message(AgentMessage::user("after the crash", 9));
    testing::internal::CaptureStderr();
    const auto last = SessionManager::open(file);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(last.entries().size(), count + 1);
    EXPECT_EQ(last.entries().back().get_if<MessageEntry>()->message, AgentMessage::user("after the crash", 9));
}

TEST(SessionStoreList, FiltersNamesPreviewsAndOrder) {
    TempHome home;
    const stdfs::path dir = home.path() / "s";
    const stdfs::path folder = dir / cwd_slug("/w");
    std::string accented;
    for (int i = 0; i < 300; ++i) accented += "\xc3\xa9";  // 300 two-byte characters

    write_text(folder / "only-header.jsonl", header_line("h0") + "\n");
    write_text(folder / "bad-header.jsonl", R"({"type":"session"})" "\n" + user_line("a", "", "x") + "\n");
    write_text(folder / "other.json", header_line("h9") + "\n" + user_line("a", "", "x") + "\n");
    write_text(folder / "x.jsonl.bak", header_line("h8") + "\n" + user_line("a", "", "x") + "\n");
    write_text(folder / ".jsonl", header_line("h7") + "\n" + user_line("a", "", "x") + "\n");
    write_text(folder / "old.jsonl",
               header_line("h1") + "\n" +
                   R"({"type":"message","id":"a","timestamp":"t","message":{"role":"user","content":[)"
                   R"({"type":"image","data":"AA==","mimeType":"image/png"},{"type":"text","text":"from blocks"}],)"
                   R"("timestamp":1}})" "\n"
                   R"({"type":"session_info","id":"b","timestamp":"t","name":"first name"})" "\n"
                   R"({"type":"session_info","id":"c","timestamp":"t","name":"renamed"})" "\n"
                   "not json at all\n\n");
    write_text(folder / "new.jsonl",
               header_line("h2") + "\n" +
                   R"({"type":"message","id":"a","timestamp":"t","message":{"role":"user","content":[)"
                   R"({"type":"text","text":5},{"type":"text","text":"later block"}],"timestamp":1}})" "\n" +
                   user_line("b", "a", accented) + "\n" + R"({"type":"session_info","id":"c","timestamp":"t"})" "\n");
    write_text(folder / "mid.jsonl", header_line("h3") + "\n" + R"({"type":"label","id":"l","timestamp":"t","targetId":"x"})" "\n");
    set_mtime(folder / "old.jsonl", 300);
    set_mtime(folder / "mid.jsonl", 200);
    set_mtime(folder / "new.jsonl", 100);

    const auto listed = SessionManager::list("/w", dir);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "h2");
    EXPECT_EQ(listed[1].id, "h3");
    EXPECT_EQ(listed[2].id, "h1");

    EXPECT_EQ(listed[2].name, "first name");
    EXPECT_EQ(listed[2].first_message, "from blocks");
    EXPECT_EQ(listed[2].entry_count, 4u);
    EXPECT_EQ(listed[2].cwd, "/w");
    EXPECT_EQ(listed[2].path, folder / "old.jsonl");

    // A first text block whose text is not a string gives no preview; the
    // next user message does, cut at 120 characters.
    EXPECT_FALSE(listed[0].name.has_value());
    ASSERT_TRUE(listed[0].first_message.has_value());
    EXPECT_EQ(*listed[0].first_message, accented.substr(0, 240));
    EXPECT_EQ(listed[0].entry_count, 3u);

    EXPECT_FALSE(listed[1].first_message.has_value());
    EXPECT_TRUE(SessionManager::list("/elsewhere", dir).empty());
}

TEST(SessionStoreContinue, NewestOfThisDirectoryOnly) {
    TempHome home;
    const stdfs::path dir = home.path() / "s";
    // Nothing yet: a new store that has written nothing.
    auto fresh = SessionManager::continue_recent("/a/b", dir);
    EXPECT_TRUE(fresh.entries().empty());
    EXPECT_FALSE(stdfs::exists(*fresh.file_path()));

    const stdfs::path folder = dir / cwd_slug("/a/b");
    write_text(folder / "a.jsonl", header_line("older", "/a/b") + "\n" + user_line("a", "", "x") + "\n");
    write_text(folder / "b.jsonl", header_line("newer", "/a/b") + "\n" + user_line("a", "", "x") + "\n");
    // "/a/b" and "/a:b" share one folder name; the newest file belongs to "/a:b".
    write_text(folder / "c.jsonl", header_line("other-dir", "/a:b") + "\n" + user_line("a", "", "x") + "\n");
    set_mtime(folder / "a.jsonl", 300);
    set_mtime(folder / "b.jsonl", 200);
    set_mtime(folder / "c.jsonl", 100);
    EXPECT_EQ(cwd_slug("/a:b"), cwd_slug("/a/b"));
    EXPECT_EQ(SessionManager::continue_recent("/a/b", dir).session_id(), "newer");
    EXPECT_EQ(SessionManager::continue_recent("/a:b", dir).session_id(), "other-dir");
}

// Child agents' files as they were written before children got a folder of
// their own: beside the user's, newer than it, naming it as their parent.
TEST(SessionStoreContinue, PassesOverChildFilesBesideTheUsers) {
    const auto child_header = [](const std::string& id) {
        return R"({"type":"session","version":3,"id":")" + id +
               R"(","timestamp":"t","cwd":"/w","parentSession":"/s/--w--/user.jsonl"})";
    };
    const std::string mark =
        R"({"type":"custom","id":"m","parentId":null,"timestamp":"t","customType":"subagent","data":{"taskName":"c",)"
        R"("canonicalPath":"/root/c","parentSessionId":"user"}})";
    const std::string model =
        R"({"type":"model_change","id":"mc","parentId":null,"timestamp":"t","provider":"p","modelId":"m"})";
    struct Case {
        const char* name;
        std::string text;  // the newest file of the folder
        bool child;
    };
    const std::vector<Case> cases = {
        {"a child given nothing of its parent", child_header("c1") + "\n" + mark + "\n" + user_line("u", "m", "go") + "\n",
         true},
        {"a child given the parent's conversation",
         child_header("c2") + "\n" + user_line("a", "", "one") + "\n\n" + user_line("b", "a", "two") + "\n" + mark +
             "\n",
         true},
        {"a child whose mark follows a malformed line",
         child_header("c3") + "\n" + "{not json\n" + mark + "\n" + user_line("u", "m", "go") + "\n", true},
        {"a child's file cut inside its mark", child_header("c4") + "\n" + mark.substr(0, 40), false},
        {"a fork of the user's session", child_header("f1") + "\n" + model + "\n" + user_line("u", "mc", "go") + "\n",
         false},
        {"a fork whose first entries are messages", child_header("f2") + "\n" + user_line("u", "", "go") + "\n", false},
        {"a file marked as a child without a parent in its header", header_line("h1") + "\n" + mark + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const stdfs::path dir = home.path() / "s";
        const stdfs::path folder = dir / cwd_slug("/w");
        write_text(folder / "user.jsonl", header_line("user") + "\n" + user_line("a", "", "mine") + "\n");
        write_text(folder / "newer.jsonl", c.text);
        set_mtime(folder / "user.jsonl", 300);
        set_mtime(folder / "newer.jsonl", 100);
        EXPECT_EQ(ralo_coding::session::child_file::is_child(folder / "newer.jsonl"), c.child);
        const auto listed = SessionManager::list("/w", dir);
        if (c.child) {
            EXPECT_EQ(SessionManager::continue_recent("/w", dir).session_id(), "user");
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0].id, "user");
        } else if (c.text.back() == '\n') {
            EXPECT_NE(SessionManager::continue_recent("/w", dir).session_id(), "user");
            EXPECT_EQ(listed.size(), 2u);
        }
    }

    // Hundreds of children, every one newer than the user's file.
    TempHome home;
    const stdfs::path dir = home.path() / "s";
    const stdfs::path folder = dir / cwd_slug("/w");
    write_text(folder / "user.jsonl", header_line("user") + "\n" + user_line("a", "", "mine") + "\n");
    set_mtime(folder / "user.jsonl", 1000);
    for (int i = 0; i < 500; ++i) {
        const stdfs::path child = folder / ("child-" + std::to_string(i) + ".jsonl");
        write_text(child, child_header("c" + std::to_string(i)) + "\n" + mark + "\n" + user_line("u", "m", "go") + "\n");
        set_mtime(child, 900 - i);
    }
    EXPECT_EQ(SessionManager::continue_recent("/w", dir).session_id(), "user");
}

// Children made from a session file go in a folder named after it, which
// no listing or `continue` of the user's folder takes for a session.
TEST(SessionStoreContinue, ChildrenOfAFileAreKeptApart) {
    TempHome home;
    const stdfs::path dir = home.path() / "s";
    auto user = SessionManager::create("/w", dir);
    user.append_message(AgentMessage::user("mine", 1));
    auto child = user.create_child();
    child.append_custom("subagent", std::nullopt);
    child.append_message(AgentMessage::user("child says", 2));
    set_mtime(*user.file_path(), 100);
    ASSERT_TRUE(stdfs::exists(*child.file_path()));
    EXPECT_EQ(child.file_path()->parent_path(), ralo_coding::session::child_file::folder_for(*user.file_path()));
    EXPECT_EQ(SessionManager::continue_recent("/w", dir).session_id(), user.session_id());
    const auto listed = SessionManager::list("/w", dir);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, user.session_id());
    // The child's file opens by its path.
    EXPECT_EQ(SessionManager::open(*child.file_path()).session_id(), child.session_id());
}

TEST(SessionStoreFork, CopiesEveryBranchIntoANewPrivateFile) {
    TempHome home;
    const stdfs::path dir = home.path() / "s";
    const auto source = home.path() / "src.jsonl";
    // The source's last line has no line feed and the source is read-only:
    // neither stops the fork, and the source is left exactly as it was.
    const std::string text = header_line("src", "/old") + "\n" + user_line("a", "", "x") + "\n" +
                             user_line("b", "a", "y") + "\n" + user_line("c", "a", "z") + "\n" +
                             R"({"type":"label","id":"d","parentId":"b","timestamp":"t","targetId":"a","k":[1]})";
    write_text(source, text);
    stdfs::permissions(source, stdfs::perms::owner_read);
    auto forked = SessionManager::fork_from(source, "/new", dir);
    EXPECT_NE(forked.session_id(), "src");
    EXPECT_EQ(forked.header().parent_session, source.string());
    EXPECT_EQ(forked.header().cwd, "/new");
    EXPECT_EQ(forked.leaf(), "d");
    ASSERT_EQ(forked.entries().size(), 4u);
    const stdfs::path file = *forked.file_path();
    EXPECT_EQ(file.parent_path(), dir / cwd_slug("/new"));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_text(source), text);
    const auto lines = store_lines(read_text(file));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], R"({"type":"label","id":"d","parentId":"b","timestamp":"t","targetId":"a","k":[1]})");
    // Only the complete file is ever in the folder: no temporary left.
    std::size_t files = 0;
    for (const auto& e : stdfs::directory_iterator(file.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    forked.append_message(AgentMessage::user("more", 1));
    EXPECT_EQ(*SessionManager::open(file).entries().back().parent_id(), "d");

    // A source without entries: no file at all.
    const auto empty_source = home.path() / "empty.jsonl";
    write_text(empty_source, header_line("e") + "\n");
    const auto empty_fork = SessionManager::fork_from(empty_source, "/other", dir);
    EXPECT_FALSE(stdfs::exists(*empty_fork.file_path()));
    EXPECT_FALSE(stdfs::exists(dir / cwd_slug("/other")));
}

TEST(SessionStoreChildren, ChildAndSiblingSessions) {
    TempHome home;
    const auto mem = SessionManager::in_memory("/w");
    const auto child = mem.create_child();
    EXPECT_FALSE(child.file_path().has_value());
    EXPECT_EQ(child.header().parent_session, "session:" + mem.session_id());
    EXPECT_NE(child.session_id(), mem.session_id());

    const auto disk = SessionManager::create("/w", home.path() / "s");
    const auto disk_child = disk.create_child();
    ASSERT_TRUE(disk_child.file_path().has_value());
    EXPECT_EQ(disk_child.header().parent_session, disk.file_path()->string());
    EXPECT_EQ(disk_child.session_dir(), home.path() / "s");
    // Apart from the user's sessions, in a folder named after the parent's file.
    EXPECT_EQ(disk_child.file_path()->parent_path(), disk.file_path()->parent_path() / disk.file_path()->stem());
    const auto sibling = disk.create_sibling();
    EXPECT_FALSE(sibling.header().parent_session.has_value());
    EXPECT_NE(sibling.file_path(), disk.file_path());
}

}  // namespace
