// Tool support: the path rule, output truncation at its boundaries, size
// texts, the shell command line and the per-path mutation lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ralo_agent/tools/mutation_queue.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/shell.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tools_support_test {

namespace tr = ralo_agent::tools::truncate;
using ralo_agent::tools::path::resolve;

// Sets or unsets an environment variable for one test.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string lines_of(std::size_t n, bool final_newline) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += "l";
        if (i + 1 < n || final_newline) s += '\n';
    }
    return s;
}

TEST(ToolPath, ResolveTable) {
    EnvVar home("HOME", "/h");
    struct Case {
        const char* cwd;
        const char* arg;
        const char* want;
    } cases[] = {
        {"/w", "~/a", "/h/a"},       {"/w", "~", "/h"},          {"/w", "~a", "/w/~a"},
        {"/w", "/etc/x", "/etc/x"},  {"/w", "../x", "/w/../x"},  {"/w", "", "/w"},
        {"/w/", "a", "/w/a"},        {"/w", "a/~/b", "/w/a/~/b"}, {"/w", "./a//b", "/w/./a//b"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.cwd, c.arg).string(), c.want) << c.arg;
}

TEST(ToolPath, NoHomeLeavesTildeRelative) {
    EnvVar home("HOME", nullptr);
    // Without HOME the account database still knows a home for most users;
    // the rule only matters when neither gives one, which a test cannot force.
    const auto r = resolve("/w", "~/a").string();
    EXPECT_TRUE(r == "/w/~/a" || r.ends_with("/a")) << r;
    EXPECT_NE(r.find("/a"), std::string::npos);
}

TEST(Truncate, HeadBoundaries) {
    auto r = tr::truncate_head("", tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.totalLines, 1u);
    EXPECT_EQ(r.outputLines, 1u);
    EXPECT_EQ(r.totalBytes, 0u);

    const std::string exact = lines_of(2000, false);
    r = tr::truncate_head(exact, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.content, exact);

    const std::string over = lines_of(2000, true);
    r = tr::truncate_head(over, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.truncatedBy, tr::TruncatedBy::Lines);
    EXPECT_EQ(r.totalLines, 2001u);
    EXPECT_EQ(r.outputLines, 2000u);
    EXPECT_EQ(r.content, exact);

    const std::string line(51200, 'x');
    r = tr::truncate_head(line, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_FALSE(r.truncated);
    r = tr::truncate_head(line + "y", tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_TRUE(r.firstLineExceedsLimit);
    EXPECT_EQ(r.truncatedBy, tr::TruncatedBy::Bytes);
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.outputLines, 0u);

    const std::string half(25600, 'a'), other(25600, 'b');
    r = tr::truncate_head(half + "\n" + other, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_EQ(r.truncatedBy, tr::TruncatedBy::Bytes);
    EXPECT_EQ(r.content, half);
    EXPECT_EQ(r.outputBytes, 25600u);
    auto t = tr::truncate_tail(half + "\n" + other, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_EQ(t.truncatedBy, tr::TruncatedBy::Bytes);
    EXPECT_EQ(t.content, other);

    // The line limit is tested first when both stop at the same line.
    r = tr::truncate_head("ab\ncd\nef", 2, 5);
    EXPECT_EQ(r.truncatedBy, tr::TruncatedBy::Lines);
    EXPECT_EQ(r.content, "ab\ncd");
}

TEST(Truncate, TailBoundaries) {
    const std::string line(51200, 'x');
    auto t = tr::truncate_tail("a\n" + line + "z", tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_TRUE(t.lastLinePartial);
    EXPECT_EQ(t.outputLines, 1u);
    EXPECT_EQ(t.content, line.substr(1) + "z");

    // A cut inside a three-byte character starts at the next character.
    std::string euros;
    for (int i = 0; i < 10; ++i) euros += "\xE2\x82\xAC";
    t = tr::truncate_tail(euros, 100, 7);
    EXPECT_EQ(t.content, "\xE2\x82\xAC\xE2\x82\xAC");
    EXPECT_EQ(t.outputBytes, 6u);
    t = tr::truncate_tail(euros, 100, 0);
    EXPECT_EQ(t.content, "");
    EXPECT_EQ(t.outputLines, 1u);

    t = tr::truncate_tail("x\n", tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    EXPECT_FALSE(t.truncated);
    t = tr::truncate_tail("x\n", 1, tr::DEFAULT_MAX_BYTES);
    EXPECT_EQ(t.truncatedBy, tr::TruncatedBy::Lines);
    EXPECT_EQ(t.content, "");
    EXPECT_EQ(t.outputLines, 1u);

    t = tr::truncate_tail("a\nb\nc\n", 2, 100);
    EXPECT_EQ(t.content, "c\n");
}

// The tail cut of raw bytes reads only their end, yet must give what the
// cut of the whole decoded text gives: every field, at every limit, with
// invalid and multi-byte sequences on the window's edge.
TEST(Truncate, TailOfRawBytesMatchesTheWholeDecodedText) {
    static const std::string_view fragments[] = {"ab", "\n", "\xE2\x82\xAC", "\xE2\x82", "\xFF", "\x80\x80",
                                                 "xxxxxxxxxxxx", "\n\n"};
    const std::pair<std::uint64_t, std::uint64_t> limits[] = {{100, 0}, {100, 1}, {3, 7}, {1, 16}, {2, 100}, {100, 9}};
    std::minstd_rand rng(3);
    for (int round = 0; round < 600; ++round) {
        std::string bytes;
        const std::size_t size = rng() % 64;
        while (bytes.size() < size) bytes += fragments[rng() % std::size(fragments)];
        for (const auto& [lines, max] : limits) {
            const auto want = tr::truncate_tail(ralo_runtime::json::utf8_lossy(bytes), lines, max);
            const auto got = tr::truncate_tail_lossy(bytes, lines, max);
            ASSERT_EQ(ralo_runtime::json::to_compact(got.to_json()), ralo_runtime::json::to_compact(want.to_json()))
                << round << " " << lines << "/" << max;
            ASSERT_EQ(tr::tail_content(bytes, lines, max), want.content);
            // Only an end of the bytes held, with the counts of the rest.
            if (bytes.size() < max + 3) continue;
            const std::size_t from = ralo_runtime::json::utf8_lossy_cut(bytes, rng() % (bytes.size() - max - 1));
            const std::string_view rest = std::string_view(bytes).substr(from), head(bytes.data(), from);
            const tr::Preceding before{tr::count_line_feeds(head), ralo_runtime::json::utf8_lossy_size(head)};
            ASSERT_EQ(ralo_runtime::json::to_compact(tr::truncate_tail_lossy(rest, lines, max, before).to_json()),
                      ralo_runtime::json::to_compact(want.to_json()))
                << round << " " << lines << "/" << max << " from " << from;
        }
    }
}

TEST(Truncate, JsonForm) {
    const auto uncut = ralo_runtime::json::to_compact(tr::truncate_head("a", 10, 10).to_json());
    EXPECT_EQ(uncut,
              R"({"content":"a","truncated":false,"truncatedBy":null,"totalLines":1,"totalBytes":1,)"
              R"("outputLines":1,"outputBytes":1,"lastLinePartial":false,"firstLineExceedsLimit":false})");
    const auto cut = tr::truncate_head("a\nb", 1, 10).to_json();
    EXPECT_EQ(cut["truncatedBy"], "lines");
}

TEST(Truncate, LineAndSize) {
    const std::string five_hundred(500, 'x');
    EXPECT_EQ(tr::truncate_line(five_hundred, 500), std::make_pair(five_hundred, false));
    EXPECT_EQ(tr::truncate_line(five_hundred + "y", 500), std::make_pair(five_hundred + "\xE2\x80\xA6", true));
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";
    EXPECT_FALSE(tr::truncate_line(wide, 500).second);
    EXPECT_EQ(tr::truncate_line("abc", 0).first, "\xE2\x80\xA6");

    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0B"}, {1023, "1023B"}, {1024, "1.0KB"}, {51200, "50.0KB"}, {60000, "58.6KB"},
        {1048575, "1024.0KB"}, {1048576, "1.0MB"},
    };
    for (const auto& [n, want] : sizes) EXPECT_EQ(tr::format_size(n), want) << n;
}

// The word-at-a-time count against a byte-by-byte one: every length and
// start around the word size, long runs of nothing but line feeds (which
// fill the per-lane counters) and bytes that differ from a line feed by one
// bit.
TEST(Truncate, LineFeedCountMatchesAByteByByteCount) {
    std::mt19937 rng(5);
    const char alphabet[] = {'\n', '\n', 'a', '\x8A', '\x0B', '\x0A', '\xFF', '\0'};
    std::string mixed(20000, 'x');
    for (char& c : mixed) c = alphabet[rng() % sizeof alphabet];
    const std::string all_feeds(70000, '\n');
    const std::string* texts[] = {&mixed, &all_feeds};
    for (const std::string* text : texts) {
        for (std::size_t start = 0; start < 40; ++start) {
            for (const std::size_t len : {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{16},
                                          std::size_t{17}, std::size_t{4079}, std::size_t{4080}, std::size_t{4097},
                                          text->size() - start}) {
                const std::string_view part = std::string_view(*text).substr(start, len);
                const auto want = static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
                ASSERT_EQ(tr::count_line_feeds(part), want) << start << "+" << len;
            }
        }
    }
}

TEST(ShellCommand, ProgramKindAndArguments) {
    namespace sh = ralo_agent::tools::shell;
    struct Case {
        std::optional<std::string> shell;
        std::optional<std::string> prefix;
        const char* command;
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {std::nullopt, std::nullopt, "ls", "bash", {"-c", "ls"}},
        {"   ", std::nullopt, "ls", "bash", {"-c", "ls"}},
        {" /bin/zsh", std::nullopt, "ls", " /bin/zsh", {"-c", "ls"}},
        {"/usr/bin/pwsh", std::nullopt, "Get-Date", "/usr/bin/pwsh",
         {"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}},
        {"/bin/bash", "set -e", "make", "/bin/bash", {"-c", "set -e\nmake"}},
        {"/bin/sh", "", "ls", "/bin/sh", {"-c", "\nls"}},
        {"cmd.exe", "echo off", "dir", "cmd.exe", {"-c", "echo off & dir"}},
        {"PowerShell.EXE", "a", "b", "PowerShell.EXE", {"-NoProfile", "-NonInteractive", "-Command", "a\nb"}},
    };
    for (const auto& c : cases) {
        const auto cmd = sh::command(c.shell, c.command, c.prefix);
        EXPECT_EQ(cmd.program(), c.program);
        EXPECT_EQ(cmd.arguments(), c.args) << c.program;
        EXPECT_FALSE(cmd.cwd().has_value());
    }
    const std::pair<const char*, const char*> kinds[] = {
        {"/bin/bash", "bash"}, {"/usr/local/bin/pwsh", "pwsh"}, {"pwsh.exe", "pwsh"},
        {"PowerShell.EXE", "powershell"}, {"CMD.exe", "cmd"}, {"zsh-5.9", "zsh-5"},
        {"/opt/.hidden", ".hidden"}, {"pwsh-preview", "pwsh-preview"}, {"/opt/pwsh/bin/bash", "bash"},
        {"/", ""}, {".", ""}, {"a/..", ""}, {"a/b/.", "b"}, {"name.", "name"}, {"\xC3\x89X", "\xC3\x89x"},
    };
    for (const auto& [p, k] : kinds) EXPECT_EQ(sh::shell_kind(p), k) << p;
}

namespace mq = ralo_agent::tools::mutation_queue;
using ralo_runtime::Task;

Task<void> fifo_waiter(int n, std::string p, std::shared_ptr<std::vector<int>> order,
                       std::shared_ptr<std::mutex> mu) {
    auto g = co_await mq::lock_path(p);
    std::lock_guard l(*mu);
    order->push_back(n);
}

TEST(MutationQueue, SamePathIsFifoAndSpellingsShareALock) {
    // Three callers queue on one path, spelled three ways, while a fourth
    // holds it; they get the lock in the order they asked for it. They are
    // started on one strand, so they reach the queue in that order.
    auto order = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    ralo_runtime::block_on([](std::shared_ptr<std::vector<int>> order, std::shared_ptr<std::mutex> mu) -> Task<void> {
        auto first = co_await mq::lock_path("/w/a/b");
        auto ex = co_await boost::asio::this_coro::executor;
        const char* spellings[] = {"/w/a//b", "/w/./a/b/", "/w/a/b"};
        for (int i = 0; i < 3; ++i)
            boost::asio::co_spawn(ex, fifo_waiter(i, spellings[i], order, mu), boost::asio::detached);
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        {
            std::lock_guard l(*mu);
            EXPECT_TRUE(order->empty());
        }
        first.reset();
        for (int spin = 0; spin < 500; ++spin) {
            {
                std::lock_guard l(*mu);
                if (order->size() == 3) break;
            }
            co_await ralo_runtime::sleep_for(std::chrono::milliseconds(10));
        }
    }(order, mu));
    std::lock_guard l(*mu);
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

TEST(MutationQueue, DistinctPathsAndPurge) {
    auto g = ralo_runtime::block_on([]() -> Task<mq::PathGuard> { co_return co_await mq::lock_path("/m/a"); }());
    // /m/x/../a is /m/a, which does not exist yet: one lock.
    EXPECT_EQ(mq::file_key("/m/x/../a"), mq::file_key("/m/a"));
    // Another file is free at once.
    auto other = ralo_runtime::block_on([]() -> Task<std::optional<mq::PathGuard>> {
        co_return co_await ralo_runtime::with_timeout(std::chrono::seconds(5), mq::lock_path("/m/c"));
    }());
    ASSERT_TRUE(other.has_value());
    other->reset();
    g.reset();
    // The next call of any path forgets the idle entries.
    auto h = ralo_runtime::block_on([]() -> Task<mq::PathGuard> { co_return co_await mq::lock_path("/m/b"); }());
    EXPECT_EQ(mq::registry_size(), 1u);
    h.reset();
}

// A holder that replaces its file (a rename gives it a new inode, as a write
// does) while another call waits by a link: a newcomer takes the new file's
// lock at once, and the waiter, once let in, finds the file it waited for
// gone and queues behind the newcomer instead of running beside it. The
// same for a file that did not exist while the waiter queued.
TEST(MutationQueue, AWaiterFollowsTheFileWhenItIsReplaced) {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-mutation-");
    const auto d = dir.path();
    for (const bool existed : {true, false}) {
        const auto f = d / (existed ? "f.txt" : "new.txt");
        const auto l = d / (existed ? "l.txt" : "new-link.txt");
        if (existed) ralo_runtime::write_file_atomic(f, "one", 0644, ralo_runtime::Durability::RenameOnly);
        std::filesystem::create_symlink(f.filename(), l);
        const std::string key = mq::file_key(f);
        EXPECT_EQ(mq::file_key(l), key);
        auto held = ralo_runtime::block_on(mq::lock_path(f));
        auto got = std::make_shared<std::atomic<bool>>(false);
        auto waiter = ralo_runtime::spawn([](std::filesystem::path l, std::shared_ptr<std::atomic<bool>> got)
                                              -> Task<mq::PathGuard> {
            auto g = co_await mq::lock_path(l);
            *got = true;
            co_return g;
        }(l, got));
        while (!*got && mq::waiting(f) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(*got) << "the link was not the file's lock";
        ralo_runtime::write_file_atomic(f, "two", 0644, ralo_runtime::Durability::RenameOnly);
        EXPECT_NE(mq::file_key(f), key);
        auto newcomer = ralo_runtime::block_on([](std::filesystem::path f) -> Task<std::optional<mq::PathGuard>> {
            co_return co_await ralo_runtime::with_timeout(std::chrono::seconds(30), mq::lock_path(f));
        }(f));
        ASSERT_TRUE(newcomer.has_value());
        held.reset();
        while (!*got && mq::waiting(f) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(*got) << (existed ? "replaced file" : "created file") << ": the waiter ran beside the newcomer";
        newcomer->reset();
        auto g = ralo_runtime::block_on(waiter.join());
        EXPECT_TRUE(*got);
    }
}

// Another program puts a new file in place again and again while a call
// waits for the lock by a link, and each time a newcomer takes the new
// file's lock first: the waiter follows the file every time and goes on only
// once it holds the lock of the file it will write, however often it was
// overtaken.
TEST(MutationQueue, AWaiterOvertakenManyTimesGoesOnOnlyWithTheLock) {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-mutation-");
    const auto f = dir.path() / "f.txt";
    const auto l = dir.path() / "l.txt";
    ralo_runtime::write_file_atomic(f, "0", 0644, ralo_runtime::Durability::RenameOnly);
    std::filesystem::create_symlink(f.filename(), l);
    auto held = ralo_runtime::block_on(mq::lock_path(f));
    auto got = std::make_shared<std::atomic<bool>>(false);
    auto waiter = ralo_runtime::spawn([](std::filesystem::path l, std::shared_ptr<std::atomic<bool>> got)
                                          -> Task<mq::PathGuard> {
        auto g = co_await mq::lock_path(l);
        *got = true;
        co_return g;
    }(l, got));
    while (!*got && mq::waiting(f) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr int kMoves = 40;
    for (int move = 1; move <= kMoves && !*got; ++move) {
        ralo_runtime::write_file_atomic(f, std::to_string(move), 0644, ralo_runtime::Durability::RenameOnly);
        auto newcomer = ralo_runtime::block_on([](std::filesystem::path f) -> Task<std::optional<mq::PathGuard>> {
            co_return co_await ralo_runtime::with_timeout(std::chrono::seconds(30), mq::lock_path(f));
        }(f));
        ASSERT_TRUE(newcomer.has_value()) << "move " << move;
        held.reset();
        held = std::move(*newcomer);
        // The waiter, let in by the lock it queued on, finds the file moved
        // on and queues behind the newcomer.
        while (!*got && mq::waiting(f) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(*got) << "after " << move << " moves the waiter went on beside the holder";
    }
    held.reset();
    auto g = ralo_runtime::block_on(waiter.join());
    EXPECT_TRUE(*got);
}

TEST(MutationQueue, CancelledWaiterDoesNotBlockOthers) {
    auto g = ralo_runtime::block_on([]() -> Task<mq::PathGuard> { co_return co_await mq::lock_path("/c/a"); }());
    const bool got = ralo_runtime::block_on([]() -> Task<bool> {
        auto r = co_await ralo_runtime::with_timeout(std::chrono::milliseconds(50), mq::lock_path("/c/a"));
        co_return r.has_value();
    }());
    EXPECT_FALSE(got);
    g.reset();
    auto again = ralo_runtime::block_on([]() -> Task<std::optional<mq::PathGuard>> {
        co_return co_await ralo_runtime::with_timeout(std::chrono::seconds(5), mq::lock_path("/c/a"));
    }());
    EXPECT_TRUE(again.has_value());
}

}  // namespace tools_support_test
