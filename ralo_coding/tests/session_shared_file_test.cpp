// Session files with two writers (two stores in one process, or a store in
// a forked child) and a third party changing the file between their turns:
// no entry that stood in the file or that a store holds is lost, every
// parent stands before its child, whatever stood at the path is kept, and
// each store that keeps or merges says so.

#include "ralo_coding/session/manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ralo_runtime/error.hpp"
#include "session_test_env.hpp"

namespace stdfs = std::filesystem;
using namespace ralo_coding::session::manager;
using namespace ralo_coding::session::entry;
using ralo_coding::session_testing::read_text;
using ralo_coding::session_testing::TempHome;
using ralo_coding::session_testing::write_text;

namespace session_shared_file_test {

std::string text_of(const SessionEntry& e) {
    const auto* m = e.get_if<MessageEntry>();
    if (m == nullptr) return {};
    const auto* u = m->message.get_if<AgentMessage::User>();
    return u == nullptr ? std::string() : u->content.as_text();
}

// What a reopened file holds: the texts of its messages, in file order, and
// whether every parent stands before its child. Lines the reader skipped
// are counted.
struct Reopened {
    std::vector<std::string> texts;
    bool parents_first = true;
    std::size_t skipped = 0;
};

Reopened reopen(const stdfs::path& file) {
    testing::internal::CaptureStderr();
    const auto m = SessionManager::open(file);
    const std::string err = testing::internal::GetCapturedStderr();
    Reopened out;
    for (char c : err) out.skipped += c == '\n' ? 1 : 0;
    std::set<std::string> seen;
    for (const auto& e : m.entries()) {
        if (e.parent_id() && !seen.contains(*e.parent_id())) out.parents_first = false;
        seen.insert(e.id());
        out.texts.push_back(text_of(e));
    }
    return out;
}

std::vector<stdfs::path> kept_files(const stdfs::path& folder) {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(folder)) {
        if (e.path().filename().string().find(".replaced-") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

std::string user_line(const std::string& id, const std::string& parent, const std::string& text) {
    return R"({"type":"message","id":")" + id + R"(","parentId":)" + (parent.empty() ? "null" : "\"" + parent + "\"") +
           R"(,"timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":")" + text +
           R"(","timestamp":1}})";
}

void put_by_rename(const stdfs::path& file, const std::string& text) {
    const stdfs::path tmp = file.parent_path() / "third-party.tmp";
    write_text(tmp, text);
    stdfs::rename(tmp, file);
}

// The other writer of the file: a store of this process, or one in a
// forked child that does each turn when told through a pipe and answers
// once it is done, so the turns never overlap.
class OtherWriter {
public:
    OtherWriter(const stdfs::path& file, bool in_child) {
        if (!in_child) {
            store_.emplace(SessionManager::open(file));
            store_->on_set_aside([this](const SetAside& kept) { kept_.push_back(kept.kept_as.string()); });
            return;
        }
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("fork");
        if (child_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            serve(file, to_child[0], from_child[1]);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = ::fdopen(to_child[1], "w");
        from_ = ::fdopen(from_child[0], "r");
    }
    ~OtherWriter() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (child_ > 0) {
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;

    void turn(const std::string& text) {
        if (store_) {
            store_->append_message(AgentMessage::user(text, 1));
            return;
        }
        std::fprintf(to_, "turn %s\n", text.c_str());
        std::fflush(to_);
        const std::string answer = read_line();
        if (answer != "ok") throw std::runtime_error("the other writer failed: " + answer);
    }
    // The names the other writer said it kept files under.
    std::vector<std::string> kept() {
        if (store_) return kept_;
        std::fprintf(to_, "kept\n");
        std::fflush(to_);
        std::vector<std::string> out;
        for (std::string line; (line = read_line()) != "end";) out.push_back(line);
        return out;
    }

private:
    std::string read_line() {
        char buf[4096];
        if (std::fgets(buf, sizeof buf, from_) == nullptr) return "(child gone)";
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    [[noreturn]] static void serve(const stdfs::path& file, int in_fd, int out_fd) {
        FILE* in = ::fdopen(in_fd, "r");
        FILE* out = ::fdopen(out_fd, "w");
        std::vector<std::string> kept;
        try {
            auto store = SessionManager::open(file);
            store.on_set_aside([&](const SetAside& k) { kept.push_back(k.kept_as.string()); });
            char buf[4096];
            while (std::fgets(buf, sizeof buf, in) != nullptr) {
                std::string line(buf);
                if (!line.empty() && line.back() == '\n') line.pop_back();
                if (line.rfind("turn ", 0) == 0) {
                    try {
                        store.append_message(AgentMessage::user(line.substr(5), 1));
                        std::fprintf(out, "ok\n");
                    } catch (const std::exception& e) {
                        std::fprintf(out, "%s\n", e.what());
                    }
                } else if (line == "kept") {
                    for (const auto& k : kept) std::fprintf(out, "%s\n", k.c_str());
                    std::fprintf(out, "end\n");
                }
                std::fflush(out);
            }
        } catch (const std::exception& e) {
            std::fprintf(out, "%s\n", e.what());
            std::fflush(out);
        }
        ::_exit(0);
    }

    std::optional<SessionManager> store_;
    std::vector<std::string> kept_;
    pid_t child_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

enum class Writers { One, TwoStores, TwoProcesses };

// Two writers take turns (A: a0 … a4, B: b1 … b4); after a2 and b2 a third
// party changes the file. Whatever it did, the file reopens holding every
// turn of both (and the entries of this session the change brought in),
// each parent before its child; every kept file was announced by the store
// that kept it, and what stood at the path is among them.
TEST(SessionSharedFile, ThirdPartyChangesBetweenTwoWritersLoseNoEntry) {
    struct Case {
        const char* name;
        bool announced;  // the first writer to meet the change keeps or merges
    };
    static constexpr Case kCases[] = {
        {"stale copy renamed over", true},
        {"cut in place", true},
        {"removed", false},
        {"longer copy with another branch", true},
        {"another session's file moved in", true},
    };
    for (const Writers writers : {Writers::One, Writers::TwoStores, Writers::TwoProcesses}) {
        for (const auto& c : kCases) {
            const std::string how = c.name;
            SCOPED_TRACE(how + (writers == Writers::One         ? " / one store"
                                : writers == Writers::TwoStores ? " / two stores"
                                                                : " / two processes"));
            TempHome home;
            auto a = SessionManager::create("/w", home.path() / "s");
            std::vector<std::string> a_kept;
            a.on_set_aside([&](const SetAside& k) { a_kept.push_back(k.kept_as.string()); });
            a.append_message(AgentMessage::user("a0", 1));
            const stdfs::path file = *a.file_path();
            std::unique_ptr<OtherWriter> b;
            if (writers != Writers::One) b = std::make_unique<OtherWriter>(file, writers == Writers::TwoProcesses);
            std::vector<std::string> want{"a0"};
            const auto turn = [&](int i) {
                a.append_message(AgentMessage::user("a" + std::to_string(i), 1));
                want.push_back("a" + std::to_string(i));
                if (b) {
                    b->turn("b" + std::to_string(i));
                    want.push_back("b" + std::to_string(i));
                }
            };
            turn(1);
            const std::string after_first_turn = read_text(file);
            turn(2);

            std::string stood;  // what the third party left at the path
            if (how == "stale copy renamed over") {
                put_by_rename(file, stood = after_first_turn);
            } else if (how == "cut in place") {
                const std::string now = read_text(file);
                stdfs::resize_file(file, after_first_turn.size() + 10);
                stood = now.substr(0, after_first_turn.size() + 10);
            } else if (how == "removed") {
                stdfs::remove(file);
            } else if (how == "longer copy with another branch") {
                stood = after_first_turn;
                const std::string a1 = a.entries()[1].id();
                for (int i = 0; stood.size() <= read_text(file).size() + 200; ++i) {
                    const std::string id = "branch" + std::to_string(i);
                    stood += user_line(id, i == 0 ? a1 : "branch" + std::to_string(i - 1), "x" + std::to_string(i)) +
                             "\n";
                    want.push_back("x" + std::to_string(i));
                }
                put_by_rename(file, stood);
            } else {
                stood = R"({"type":"session","version":3,"id":"another","timestamp":"t","cwd":"/w"})" "\n";
                while (stood.size() <= read_text(file).size() + 200) stood += user_line("f", "", "foreign") + "\n";
                put_by_rename(file, stood);
            }
            turn(3);
            turn(4);

            const Reopened got = reopen(file);
            EXPECT_EQ(std::multiset<std::string>(got.texts.begin(), got.texts.end()),
                      std::multiset<std::string>(want.begin(), want.end()));
            EXPECT_TRUE(got.parents_first);
            EXPECT_EQ(got.skipped, 0u);
            // A took the other writer's entries into memory, in file order
            // before its own unwritten ones, and finds each by its id.
            for (const auto& e : a.entries()) {
                const SessionEntry* by_id = a.get_entry(e.id());
                ASSERT_NE(by_id, nullptr);
                EXPECT_EQ(by_id, &e);
            }
            EXPECT_EQ(text_of(a.entries().back()), "a4");

            // Every kept file was announced, by the store that kept it.
            std::set<std::string> announced(a_kept.begin(), a_kept.end());
            if (b) {
                for (const auto& k : b->kept()) announced.insert(k);
            }
            std::set<std::string> on_disk;
            for (const auto& k : kept_files(file.parent_path())) on_disk.insert(k.string());
            EXPECT_EQ(announced, on_disk);
            EXPECT_EQ(!a_kept.empty(), c.announced);
            if (!stood.empty()) {
                bool found = false;
                for (const auto& k : on_disk) found = found || read_text(k) == stood;
                EXPECT_TRUE(found) << "what the third party left is kept nowhere";
            }
        }
    }
}

// A kept file is the user's: moved back to the session's name (the same
// file the store kept before), it is kept again, and again; nothing that
// stood at the path is ever written over without a copy and a word.
TEST(SessionSharedFile, AKeptFileMovedBackIsKeptAgain) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    std::vector<SetAside> told;
    m.on_set_aside([&](const SetAside& k) { told.push_back(k); });
    m.append_message(AgentMessage::user("first", 1));
    const stdfs::path file = *m.file_path();
    const std::string foreign = R"({"type":"session","version":3,"id":"another","timestamp":"t","cwd":"/w"})"
                                "\n" +
                                user_line("f", "", "foreign") + "\n";
    put_by_rename(file, foreign);
    struct Step {
        const char* name;
    };
    static constexpr Step kSteps[] = {{"replaced by another session"}, {"moved back"}, {"moved back again"},
                                      {"linked back, the kept name removed"}};
    int texts = 1;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        const std::string how = step.name;
        if (how != "replaced by another session") {
            ASSERT_FALSE(told.empty());
            const stdfs::path kept = told.back().kept_as;
            if (how == "linked back, the kept name removed") {
                stdfs::remove(file);
                stdfs::create_hard_link(kept, file);
                stdfs::remove(kept);
            } else {
                stdfs::rename(kept, file);
            }
        }
        const std::size_t before = told.size();
        m.append_message(AgentMessage::user("more " + std::to_string(texts++), 1));
        ASSERT_EQ(told.size(), before + 1);
        EXPECT_EQ(read_text(told.back().kept_as), foreign);
        EXPECT_EQ(told.back().reason, "it holds another session (another)");
        const Reopened got = reopen(file);
        EXPECT_EQ(got.texts.size(), static_cast<std::size_t>(texts));
    }
}

// Keeping a file aside and failing to write the session after it (a full
// disk, here the file size limit of a forked child) keeps it once: the
// appends that retry find it kept under the name they gave it and say
// nothing more; once room is back the session is written.
TEST(SessionSharedFile, AFileIsKeptOnceWhileTheSessionCannotBeWritten) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    m.append_message(AgentMessage::user("first", 1));
    const stdfs::path file = *m.file_path();
    const std::string foreign = R"({"type":"session","version":3,"id":"another","timestamp":"t","cwd":"/w"})"
                                "\n" +
                                user_line("f", "", "foreign") + "\n";
    put_by_rename(file, foreign);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        int told = 0;
        m.on_set_aside([&](const SetAside&) { ++told; });
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit saved = limit;
        limit.rlim_cur = 20;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        for (int i = 0; i < 3; ++i) {
            try {
                m.append_message(AgentMessage::user("while full " + std::to_string(i), 1));
                ::_exit(3);
            } catch (const ralo_runtime::Error&) {
            }
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        m.append_message(AgentMessage::user("room again", 1));
        ::_exit(told == 1 ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto kept = kept_files(file.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), foreign);
    EXPECT_EQ(reopen(file).texts,
              (std::vector<std::string>{"first", "while full 0", "while full 1", "while full 2", "room again"}));
}

// A reply cut short by a full disk (here: the file size limit of a forked
// child) is finished by the next append only while the file still ends with
// the bytes that reached it. Anything else after them (another store's
// append, a copy renamed over that lacks them, a cut) and the entry is
// written whole on a line of its own; the reopened file holds every entry
// and the cut bytes at most as one skipped line.
TEST(SessionSharedFile, ACutLineIsFinishedOnlyOntoItsOwnBytes) {
    struct Case {
        const char* name;
        std::size_t skipped;  // lines the reader skips at the end
    };
    static constexpr Case kCases[] = {
        {"nothing after the cut", 0},
        {"another store appended", 1},
        {"a byte-equal copy renamed over", 0},
        {"a copy without the cut bytes renamed over", 0},
        {"the cut bytes cut off in place", 0},
    };
    const std::string reply(20000, 'r');
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string how = c.name;
        TempHome home;
        auto seed = SessionManager::create("/w", home.path() / "s");
        seed.append_message(AgentMessage::user("A-1", 1));
        const stdfs::path file = *seed.file_path();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            int code = 0;
            try {
                auto a = SessionManager::open(file);
                auto b = SessionManager::open(file);
                const std::string before = read_text(file);
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                const rlimit saved = limit;
                limit.rlim_cur = before.size() + 4096;
                ::setrlimit(RLIMIT_FSIZE, &limit);
                try {
                    a.append_message(AgentMessage::user(reply, 2));
                    ::_exit(3);
                } catch (const ralo_runtime::Error&) {
                }
                ::setrlimit(RLIMIT_FSIZE, &saved);
                if (stdfs::file_size(file) != before.size() + 4096) ::_exit(4);
                if (how == "another store appended") {
                    b.append_message(AgentMessage::user("B-1", 3));
                } else if (how == "a byte-equal copy renamed over") {
                    put_by_rename(file, read_text(file));
                } else if (how == "a copy without the cut bytes renamed over") {
                    put_by_rename(file, before);
                } else if (how == "the cut bytes cut off in place") {
                    stdfs::resize_file(file, before.size());
                }
                a.append_message(AgentMessage::user("A-3", 4));
            } catch (const std::exception&) {
                code = 2;
            }
            ::_exit(code);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        const Reopened got = reopen(file);
        std::vector<std::string> want{"A-1", reply, "A-3"};
        if (how == "another store appended") want = {"A-1", "B-1", reply, "A-3"};
        EXPECT_EQ(got.texts, want);
        EXPECT_TRUE(got.parents_first);
        EXPECT_EQ(got.skipped, c.skipped);
        // The last entry's parent is the reply: nothing dangles.
        const auto m = SessionManager::open(file);
        ASSERT_GE(m.entries().size(), 2u);
        ASSERT_TRUE(m.entries().back().parent_id());
        const SessionEntry* parent = m.get_entry(*m.entries().back().parent_id());
        ASSERT_NE(parent, nullptr);
        EXPECT_EQ(text_of(*parent), reply);
    }
}

// Whether two stores write one file, as a switch to a file a run still
// writes asks: by the path appended to, or by the file each last read or
// wrote when one reaches it through a linked folder. A copy, another
// session's file and a store without a file are not that file.
TEST(SessionSharedFile, TwoStoresWriteOneFileByPathOrByTheFileItself) {
    TempHome home;
    const stdfs::path real = home.path() / "sessions";
    const stdfs::path linked = home.path() / "linked-sessions";
    stdfs::create_directories(real);
    stdfs::create_symlink(real, linked);
    // Created through the linked folder: it appends to the unresolved path.
    SessionManager writer = SessionManager::create(home.path() / "work", linked);
    SessionManager unwritten = SessionManager::create(home.path() / "work", linked);
    writer.append_message(AgentMessage::user(std::string("first"), 0));
    const stdfs::path file = *writer.file_path();
    const stdfs::path real_file = real / file.parent_path().filename() / file.filename();
    const stdfs::path file_link = home.path() / "link.jsonl";
    stdfs::create_symlink(real_file, file_link);
    const stdfs::path copy = home.path() / "copy.jsonl";
    stdfs::copy_file(real_file, copy);
    SessionManager elsewhere = SessionManager::create(home.path() / "work", real);
    elsewhere.append_message(AgentMessage::user(std::string("other"), 0));

    struct Case {
        const char* name;
        SessionManager store;
        bool same;
    };
    Case cases[] = {
        {"opened at its path", SessionManager::open(file), true},
        {"opened at the real path", SessionManager::open(real_file), true},
        {"opened through a link to the file", SessionManager::open(file_link), true},
        {"a copy", SessionManager::open(copy), false},
        {"another session's file", SessionManager::open(*elsewhere.file_path()), false},
        {"in memory", SessionManager::in_memory(home.path() / "work"), false},
        {"created, not yet written", std::move(unwritten), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writer.writes_same_file(c.store), c.same) << c.name;
        EXPECT_EQ(c.store.writes_same_file(writer), c.same) << c.name;
    }
    EXPECT_FALSE(SessionManager::in_memory(home.path()).writes_same_file(SessionManager::in_memory(home.path())));
}

}  // namespace session_shared_file_test
