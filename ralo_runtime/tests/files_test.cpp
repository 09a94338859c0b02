// State files: atomic replacement, synced appends, directory creation,
// home directory and private temporary directories.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_lock.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/process_scopes.hpp"

namespace {

namespace stdfs = std::filesystem;
using ralo_runtime::Error;

using ralo_runtime::testing::UmaskScope;

mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_plain(const stdfs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FilesTest : public ::testing::Test {
protected:
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-files-test-");
    stdfs::path dir() const { return tmp.path(); }
};

const mode_t kUmasks[] = {0, 022, 077, 0777};

TEST_F(FilesTest, AtomicWriteHasExactModeWhateverTheUmask) {
    using ralo_runtime::Umask;
    for (mode_t mask : kUmasks) {
        for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0666}}) {
            for (Umask rule : {Umask::ignore, Umask::apply}) {
                SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << " mode " << mode
                                                << (rule == Umask::apply ? " less the umask" : " exactly"));
                const stdfs::path target = dir() / "state.json";
                stdfs::remove(target);
                {
                    UmaskScope scope(mask);
                    ralo_runtime::write_file_atomic(target, "{}\n", mode, ralo_runtime::Durability::Synced, rule);
                }
                EXPECT_EQ(read_file(target), "{}\n");
                EXPECT_EQ(mode_of(target), rule == Umask::apply ? (mode & ~mask) : mode);
                EXPECT_EQ(names_in(dir()), std::vector<std::string>{"state.json"});
            }
        }
    }
}

// A link standing at the target, as a cloned checkout can ship one, is
// replaced by the new file; whatever it points at stays as it was, and a
// dangling link does not make its target appear.
TEST_F(FilesTest, AtomicWriteReplacesALinkNeverItsTarget) {
    const stdfs::path victim = dir() / "victim";
    write_plain(victim, "precious");
    ::chmod(victim.c_str(), 0644);
    const struct {
        const char* link_text;
        stdfs::path pointed_at;
    } cases[] = {
        {"../victim", victim},                   // relative, as a checkout holds it
        {"../absent", dir() / "absent"},         // dangling: writing through it would create it
    };
    stdfs::create_directory(dir() / "checkout");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link_text);
        const stdfs::path target = dir() / "checkout" / "page.html";
        stdfs::remove(target);
        stdfs::create_symlink(c.link_text, target);
        ralo_runtime::write_file_atomic(target, "page", 0666, ralo_runtime::Durability::Synced,
                                        ralo_runtime::Umask::apply);
        EXPECT_FALSE(stdfs::is_symlink(target));
        EXPECT_EQ(read_file(target), "page");
        EXPECT_EQ(names_in(dir() / "checkout"), std::vector<std::string>{"page.html"});
    }
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(stdfs::exists(dir() / "absent"));
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndMode) {
    const stdfs::path target = dir() / "auth.json";
    write_plain(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0644);
    ralo_runtime::write_file_atomic(target, "new", 0600);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600);
    ralo_runtime::write_file_atomic(target, "", 0600);
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"auth.json"});
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporary) {
    struct Case {
        const char* name;
        stdfs::path target;
        std::string context;  // start of the outermost message
    };
    stdfs::create_directory(dir() / "a-directory");
    write_plain(dir() / "a-file", "keep me");
    const std::vector<Case> cases = {
        {"target is a directory", dir() / "a-directory", "replace " + (dir() / "a-directory").string()},
        {"parent is a file", dir() / "a-file" / "x.json", "create temporary file " + (dir() / "a-file").string()},
        {"parent is missing", dir() / "missing" / "x.json", "create temporary file " + (dir() / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ralo_runtime::write_file_atomic(c.target, "data", 0600);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.context, 0), 0u) << e.chain();
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_NE(e.cause()->message().find("(os error "), std::string::npos) << e.chain();
        }
        EXPECT_TRUE(stdfs::is_directory(dir() / "a-directory"));
        EXPECT_TRUE(stdfs::is_empty(dir() / "a-directory"));
        EXPECT_EQ(read_file(dir() / "a-file"), "keep me");
        EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"a-directory", "a-file"}));
    }
}

// A write that fails half-way (the file size limit stands in for a full
// disk) must leave the old file exactly as it was.
TEST_F(FilesTest, AtomicWriteFailingMidWayKeepsOldFile) {
    const stdfs::path target = dir() / "auth.json";
    write_plain(target, "old");
    ::chmod(target.c_str(), 0600);

    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::optional<Error> error;
    try {
        ralo_runtime::write_file_atomic(target, std::string(1 << 16, 'x'), 0600);
    } catch (const Error& e) {
        error = e;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::string(error->what()).rfind("write " + (dir() / ".auth.json.tmp-").string(), 0), 0u)
        << error->chain();
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"auth.json"});
}

// A writer killed mid-write leaves its full-size temporary file; the next
// write of the same target removes it, and only it: temporary files of live
// writers, of other targets and names that merely look alike stay.
TEST_F(FilesTest, AtomicWriteRemovesTemporariesOfDeadWriters) {
    using ralo_runtime::block_on;
    pid_t dead = 0;
    {
        ralo_runtime::Child gone = ralo_runtime::Command("true").spawn();
        dead = gone.id();
        block_on(gone.wait());
    }  // reaped: the pid names no process now
    ralo_runtime::Child running = ralo_runtime::Command("sleep").arg("1000").kill_on_drop().spawn();
    const std::string live = std::to_string(running.id());
    const std::string stale = std::to_string(dead);

    const std::vector<std::string> kept = {
        ".state.json.tmp-" + live + "-1",         // its writer still runs
        ".state.json.tmp-" + std::to_string(::getpid()) + "-2",  // ours: a writer of this process
        ".other.json.tmp-" + stale + "-3",         // another target's
        ".state.json.tmp-" + stale,                // not a temporary name
        ".state.json.tmp-x" + stale + "-4",
        "state.json.tmp-" + stale + "-5",
    };
    for (const auto& name : kept) write_plain(dir() / name, "keep");
    write_plain(dir() / (".state.json.tmp-" + stale + "-6"), std::string(1 << 16, 'x'));
    write_plain(dir() / (".state.json.tmp-" + stale + "-7"), "");
    ::symlink("/etc/passwd", (dir() / (".state.json.tmp-" + stale + "-8")).c_str());
    std::vector<std::string> expected = kept;
    expected.push_back(".state.json.tmp-" + stale + "-8");  // not a file we wrote
    expected.push_back("state.json");

    ralo_runtime::write_file_atomic(dir() / "state.json", "{}", 0600);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir()), expected);
    EXPECT_EQ(read_file(dir() / "state.json"), "{}");
    running.kill();
}

// A symbolic link planted where an append-only file belongs must not lead
// the appends into the file it names, with or without creating.
TEST_F(FilesTest, AppendFileRefusesASymbolicLink) {
    const stdfs::path victim = dir() / "victim";
    write_plain(victim, "untouched");
    for (const char* target : {"victim", "missing"}) {
        for (bool create : {false, true}) {
            SCOPED_TRACE(testing::Message() << "link to " << target << (create ? ", create" : ""));
            const stdfs::path link = dir() / "session.jsonl";
            stdfs::remove(link);
            stdfs::create_symlink(target, link);
            try {
                auto file = create ? ralo_runtime::AppendFile::open(link, 0600) : ralo_runtime::AppendFile::open(link);
                file.append("planted");
                ADD_FAILURE() << "appended through the link";
            } catch (const Error& e) {
                EXPECT_EQ(e.chain(), "open " + link.string() + ": Too many levels of symbolic links (os error 40)");
            }
            EXPECT_EQ(read_file(victim), "untouched");
            EXPECT_FALSE(stdfs::exists(dir() / "missing"));
        }
    }
}

// A FIFO has no end in sight and a device may never end: every way the
// engine opens a file refuses them at once instead of waiting for a writer
// or a reader, and names them "not a regular file".
TEST_F(FilesTest, FifosAndDevicesAreRefusedWithoutWaiting) {
    ralo_runtime::testing::ScopedFifo fifo(dir() / "pipe.jsonl");
    const auto refused = [](const auto& open_it) -> std::string {
        try {
            open_it();
        } catch (const Error& e) {
            return e.chain();
        }
        return "opened";
    };
    const std::string p = fifo.path().string();
    const auto reading = [](const stdfs::path& path) { return [path] { ::close(ralo_runtime::open_for_reading(path)); }; };
    EXPECT_EQ(refused(reading(fifo.path())), "not a regular file");
    EXPECT_EQ(refused(reading("/dev/null")), "not a regular file");
    EXPECT_EQ(refused([&] { ::close(ralo_runtime::open_for_rewriting(fifo.path())); }), "not a regular file");
    EXPECT_EQ(refused([&] { ralo_runtime::AppendFile::open(fifo.path()); }), "open " + p + ": not a regular file");
    EXPECT_EQ(refused([&] { ralo_runtime::AppendFile::open(fifo.path(), 0600); }), "open " + p + ": not a regular file");
    EXPECT_EQ(refused([&] { ralo_runtime::AppendFile::open("/dev/null"); }), "open /dev/null: not a regular file");
    EXPECT_FALSE(fifo.released());

    // Regular files and directories open as before; rewriting empties.
    write_plain(dir() / "plain.txt", "old text");
    EXPECT_EQ(refused(reading(dir() / "plain.txt")), "opened");
    EXPECT_EQ(refused(reading(dir())), "opened");
    const int fd = ralo_runtime::open_for_rewriting(dir() / "plain.txt");
    ralo_runtime::write_all(fd, "new");
    ::close(fd);
    EXPECT_EQ(read_file(dir() / "plain.txt"), "new");
}

// Reading an optional file: only nothing at the path is "missing"; every
// other failure stays an error, and a FIFO is still refused at once.
TEST_F(FilesTest, OpenForReadingTellsAMissingFileApart) {
    ralo_runtime::testing::ScopedFifo fifo(dir() / "pipe.json");
    write_plain(dir() / "plain.txt", "text");
    stdfs::create_symlink(dir() / "gone", dir() / "dangling");
    struct Case {
        const char* name;  // below the test folder
        const char* error;  // with Missing::error
        const char* none;   // with Missing::none
    };
    static constexpr Case kCases[] = {
        {"absent.json", "No such file or directory (os error 2)", "missing"},
        {"dangling", "No such file or directory (os error 2)", "missing"},
        {"plain.txt/below", "Not a directory (os error 20)", "Not a directory (os error 20)"},
        {"pipe.json", "not a regular file", "not a regular file"},
        {"plain.txt", "opened", "opened"},
    };
    const auto outcome = [](const stdfs::path& path, ralo_runtime::Missing missing) -> std::string {
        try {
            const int fd = ralo_runtime::open_for_reading(path, missing);
            if (fd < 0) return "missing";
            ::close(fd);
            return "opened";
        } catch (const Error& e) {
            return e.chain();
        }
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(dir() / c.name, ralo_runtime::Missing::error), c.error);
        EXPECT_EQ(outcome(dir() / c.name, ralo_runtime::Missing::none), c.none);
    }
    EXPECT_FALSE(fifo.released());
}

// A NUL byte would cut the path short at the system call.
TEST_F(FilesTest, PathsWithNulAreRefused) {
    write_plain(dir() / "secrets.env", "secret");
    const std::string with_nul = (dir() / "secrets.env").string() + std::string(1, '\0') + ".md";
    try {
        ::close(ralo_runtime::open_for_reading(with_nul));
        ADD_FAILURE() << "opened";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "path contains a NUL byte: \"" + (dir() / "secrets.env").string() + "\\0.md\"");
    }
    EXPECT_THROW(ralo_runtime::AppendFile::open(with_nul, 0600), Error);
    EXPECT_THROW(::close(ralo_runtime::open_for_rewriting(with_nul)), Error);
    EXPECT_EQ(read_file(dir() / "secrets.env"), "secret");
    EXPECT_NO_THROW(ralo_runtime::refuse_nul("plain/path"));
}

TEST_F(FilesTest, CreateDirAllSetsExactModeOnNewDirectoriesOnly) {
    for (mode_t mask : kUmasks) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        const stdfs::path existing = dir() / "home";
        stdfs::remove_all(existing);
        stdfs::create_directory(existing);
        ::chmod(existing.c_str(), 0755);
        const stdfs::path leaf = existing / ".ralo" / "agent" / "sessions";
        {
            UmaskScope scope(mask);
            ralo_runtime::create_dir_all(leaf, 0700);
            ralo_runtime::create_dir_all(leaf, 0700);  // already there: fine
        }
        EXPECT_TRUE(stdfs::is_directory(leaf));
        EXPECT_EQ(mode_of(existing), 0755);
        EXPECT_EQ(mode_of(existing / ".ralo"), 0700);
        EXPECT_EQ(mode_of(existing / ".ralo" / "agent"), 0700);
        EXPECT_EQ(mode_of(leaf), 0700);
    }
}

TEST_F(FilesTest, CreateDirAllRefusesAFileOnTheWay) {
    write_plain(dir() / "plain", "x");
    for (const stdfs::path& target : {dir() / "plain", dir() / "plain" / "sub" / "leaf"}) {
        SCOPED_TRACE(target.string());
        try {
            ralo_runtime::create_dir_all(target, 0700);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("create directory " + dir().string(), 0), 0u) << e.chain();
        }
    }
    EXPECT_EQ(read_file(dir() / "plain"), "x");
}

TEST_F(FilesTest, AppendFileGrowsAndCreatesWithExactMode) {
    for (mode_t mask : kUmasks) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        const stdfs::path path = dir() / "session.jsonl";
        stdfs::remove(path);
        UmaskScope scope(mask);
        {
            auto file = ralo_runtime::AppendFile::open(path, 0600);
            EXPECT_TRUE(file.created());
            file.append("{\"a\":1}\n");
            file.append("");
            file.append("{\"b\":2}\n");
        }
        {
            auto again = ralo_runtime::AppendFile::open(path, 0600);
            EXPECT_FALSE(again.created());
            again.append("{\"c\":3}\n");
        }
        auto without_create = ralo_runtime::AppendFile::open(path);
        without_create.append("tail");
        EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\ntail");
        EXPECT_EQ(mode_of(path), 0600);
    }
}

TEST_F(FilesTest, AppendFileKeepsModeOfExistingFileAndNeedsItWithoutCreate) {
    const stdfs::path path = dir() / "log";
    write_plain(path, "a");
    ::chmod(path.c_str(), 0640);
    ralo_runtime::AppendFile::open(path, 0600).append("b");
    EXPECT_EQ(read_file(path), "ab");
    EXPECT_EQ(mode_of(path), 0640);

    try {
        ralo_runtime::AppendFile::open(dir() / "missing.jsonl");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "open " + (dir() / "missing.jsonl").string() +
                                 ": No such file or directory (os error 2)");
    }
}

class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvScope() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HomeDir, HomeVariableElsePasswordDatabase) {
    {
        EnvScope home("HOME", "/some/where");
        EXPECT_EQ(ralo_runtime::home_dir(), stdfs::path("/some/where"));
    }
    // The password database's entry for this user; tests run as a user
    // that has one.
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        EnvScope home("HOME", value);
        const auto dir = ralo_runtime::home_dir();
        ASSERT_TRUE(dir.has_value());
        EXPECT_FALSE(dir->empty());
        EXPECT_TRUE(dir->is_absolute()) << dir->string();
    }
}

TEST(TempDirTest, PrivateAndRemovedUnlessKept) {
    stdfs::path removed;
    {
        UmaskScope scope(0777);
        auto dir = ralo_runtime::TempDir::create("ralo-private-");
        removed = dir.path();
        EXPECT_EQ(mode_of(removed), 0700);
        EXPECT_EQ(removed.filename().string().rfind("ralo-private-", 0), 0u);
        stdfs::create_directories(removed / "a" / "b");
        write_plain(removed / "a" / "b" / "f", "x");
    }
    EXPECT_FALSE(stdfs::exists(removed));

    stdfs::path kept;
    {
        auto dir = ralo_runtime::TempDir::create();
        kept = dir.keep();
        EXPECT_TRUE(dir.path().empty());
    }
    EXPECT_TRUE(stdfs::is_directory(kept));
    stdfs::remove_all(kept);
}

// Another process holding the lock keeps a second locker waiting until it
// lets go (here: until it exits), for the blocking and the async form alike.
TEST_F(FilesTest, LockHeldByAnotherProcessBlocksUntilItExits) {
    using namespace std::chrono_literals;
    const stdfs::path lock_path = dir() / ".auth.json.lock";
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "blocking");
        // util-linux flock holds the lock while its command runs; the
        // command ends when we close its standard input.
        ralo_runtime::Child holder = ralo_runtime::Command("flock")
                                         .arg(lock_path.string())
                                         .arg("-c")
                                         .arg("echo held; read line; exit 0")
                                         .stdin_to(ralo_runtime::Stdio::pipe)
                                         .stdout_to(ralo_runtime::Stdio::pipe)
                                         .kill_on_drop()
                                         .spawn();
        auto in = holder.take_stdin();
        auto out = holder.take_stdout();
        ASSERT_EQ(ralo_runtime::block_on(out->read_chunk()), "held\n");

        std::atomic<bool> acquired{false};
        std::optional<ralo_runtime::FileLock> lock;
        std::thread locker([&] {
            if (async) lock.emplace(ralo_runtime::block_on(ralo_runtime::lock_exclusive(lock_path)));
            else lock.emplace(ralo_runtime::lock_exclusive_blocking(lock_path));
            acquired = true;
        });
        // Only a wrong implementation could get the lock here; waiting a
        // little gives it the chance to show.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(acquired.load());

        in->close();  // the holder exits and its lock goes with it
        locker.join();
        EXPECT_TRUE(acquired.load());
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(ralo_runtime::block_on(holder.wait()).code, 0);
        lock->unlock();
        EXPECT_FALSE(lock->held());
    }
    EXPECT_TRUE(stdfs::exists(lock_path));  // never removed
}

// Waits for a lock that lose their race (a timeout or a cancelled token)
// hold no thread and never take the lock later. More waits than the
// blocking pool has threads are abandoned while the lock is held; the pool
// must still run a job, and once the holder lets go nobody else has it.
TEST_F(FilesTest, AbandonedLockWaitsHoldNoThreadAndTakeNoLock) {
    using namespace std::chrono_literals;
    using ralo_runtime::Task;
    const stdfs::path lock_path = dir() / ".state.lock";
    auto held = ralo_runtime::lock_exclusive_blocking(lock_path);
    const bool pool_still_runs = ralo_runtime::block_on([](stdfs::path path) -> Task<bool> {
        std::vector<ralo_runtime::CancellationToken> tokens(100);
        std::vector<ralo_runtime::JoinHandle<bool>> raced;
        for (const auto& token : tokens)
            raced.push_back(ralo_runtime::spawn([](stdfs::path p, ralo_runtime::CancellationToken t) -> Task<bool> {
                co_return (co_await ralo_runtime::race(t, ralo_runtime::lock_exclusive(p))).has_value();
            }(path, token)));
        std::vector<ralo_runtime::JoinHandle<bool>> timed;
        for (int i = 0; i < 600; ++i)
            timed.push_back(ralo_runtime::spawn([](stdfs::path p) -> Task<bool> {
                co_return (co_await ralo_runtime::with_timeout(1ms, ralo_runtime::lock_exclusive(p))).has_value();
            }(path)));
        for (auto& w : timed) EXPECT_FALSE(co_await w.join());
        std::thread canceller([tokens] {
            for (const auto& t : tokens) t.cancel();
        });
        for (auto& w : raced) EXPECT_FALSE(co_await w.join());
        canceller.join();
        // A hang here is the failure; the limit only turns it into a report.
        auto job = ralo_runtime::spawn_blocking([] { return 1; });
        co_return (co_await ralo_runtime::with_timeout(20s, std::move(job))).has_value();
    }(lock_path));
    EXPECT_TRUE(pool_still_runs);
    held.unlock();
    // Nobody took the lock behind the holder: it is free at once.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ::close(fd);
    // And a wait still gets the lock once it is free.
    EXPECT_TRUE(ralo_runtime::block_on(ralo_runtime::lock_exclusive(lock_path)).held());
}

TEST_F(FilesTest, LockFileIsCreatedWithExactModeAndNotTruncated) {
    const stdfs::path lock_path = dir() / ".lock";
    {
        UmaskScope scope(0777);
        auto lock = ralo_runtime::lock_exclusive_blocking(lock_path, 0600);
        EXPECT_EQ(mode_of(lock_path), 0600);
    }
    write_plain(lock_path, "kept");
    { auto again = ralo_runtime::lock_exclusive_blocking(lock_path, 0600); }
    EXPECT_EQ(read_file(lock_path), "kept");

    try {
        ralo_runtime::lock_exclusive_blocking(dir() / "missing" / ".lock");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "open lock file " + (dir() / "missing" / ".lock").string() +
                                 ": No such file or directory (os error 2)");
    }
}

}  // namespace
