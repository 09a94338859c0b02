// Tools that read files on the blocking pool, aborted while they are inside
// a long read: the call ends, and the read itself stops and lets go of the
// file instead of running on to the end of it. Aborted while one read is
// stuck, the call ends without waiting for that read to return.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ralo_agent/tools/read.hpp"
#include "ralo_coding/tools/find.hpp"
#include "ralo_coding/tools/grep.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"
#include "ralo_runtime/tests/support/held_reads.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

namespace tool_abort_test {
namespace {

namespace stdfs = std::filesystem;
using ralo_agent::tool::AgentTool;
using ralo_runtime::CancellationToken;

// All hole: reading it to the end takes many minutes, so a read that
// ignores the abort is still holding the file long after the bound below.
constexpr std::uint64_t kFileSize = std::uint64_t{4} << 40;
constexpr std::uint64_t kInsideTheRead = std::uint64_t{64} << 20;
constexpr auto kBound = std::chrono::seconds(30);

// The call's error text; empty when it answered.
ralo_runtime::Task<std::string> error_of(std::shared_ptr<const AgentTool> tool, std::string args,
                                         CancellationToken token) {
    try {
        co_await tool->execute("id", ralo_runtime::json::parse(args), token, nullptr);
    } catch (const ralo_runtime::Error& e) {
        co_return e.chain();
    }
    co_return "";
}

std::shared_ptr<const AgentTool> make_read(const stdfs::path& cwd) {
    // Limits past the file's size: only the abort ends this read.
    const ralo_agent::tools::read::ReadLimits limits{.line_bytes = kFileSize * 2, .read_bytes = kFileSize * 2};
    return std::make_shared<ralo_agent::tools::read::ReadTool>(cwd, limits);
}

std::shared_ptr<const AgentTool> make_grep(const stdfs::path& cwd) {
    return std::make_shared<ralo_coding::tools::grep::GrepTool>(cwd);
}

std::shared_ptr<const AgentTool> make_find(const stdfs::path& cwd) {
    return std::make_shared<ralo_coding::tools::find::FindTool>(cwd);
}

TEST(ToolAbort, AbortInsideALongReadEndsTheCallAndTheRead) {
    static constexpr struct {
        const char* name;
        std::shared_ptr<const AgentTool> (*make)(const stdfs::path&);
        const char* args;
        const char* error;  // the aborted call's error, or "" for an answer
    } cases[] = {
        // Past the first line, which is the whole file: counted, never kept.
        {"read", make_read, R"({"path": "huge.txt", "offset": 2})", "Read cancelled"},
        {"grep", make_grep, R"({"pattern": "x"})", ""},
    };
    for (const auto& c : cases) {
        const auto dir = ralo_runtime::TempDir::create("ralo-tool-abort-");
        const stdfs::path file = stdfs::canonical(dir.path()) / "huge.txt";
        if (!ralo_runtime::testing::make_hole_file(file, kFileSize)) {
            GTEST_SKIP() << "the file system refuses a sparse file of " << kFileSize << " bytes";
        }
        CancellationToken token;
        auto call = ralo_runtime::spawn(error_of(c.make(dir.path()), c.args, token));
        const bool inside = ralo_runtime::testing::reading_past(file, kInsideTheRead, kBound);
        token.cancel();
        ASSERT_TRUE(inside) << c.name << ": never got inside the read";
        const auto ended = ralo_runtime::block_on(ralo_runtime::with_timeout(kBound, call.join()));
        ASSERT_TRUE(ended) << c.name << ": the call went on after the abort";
        EXPECT_EQ(*ended, c.error) << c.name;
        EXPECT_TRUE(ralo_runtime::testing::let_go(file, kBound)) << c.name << ": the read went on after the abort";
    }
}

// One read of the search is stuck (held in the kernel until the test lets
// it go, which it does only once the call has ended): grep's read of a file
// it searches, find's read of an ignore file on its walk. The abort ends
// the call (after its grace) while the read is still held; the job, left on
// its own, ends and lets go of the file once the read returns. A call that
// waits for its read never ends, and the test's time limit fails it.
TEST(ToolAbort, AbortEndsTheCallWhileOneReadIsStuck) {
    static constexpr struct {
        const char* name;
        std::shared_ptr<const AgentTool> (*make)(const stdfs::path&);
        const char* held;
        const char* args;
    } cases[] = {
        {"grep", make_grep, "a.txt", R"({"pattern": "x"})"},
        {"find", make_find, ".ignore", R"({"pattern": "*.txt"})"},
    };
    const ralo_runtime::testing::ScopedHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = ralo_runtime::TempDir::create("ralo-tool-held-");
        const stdfs::path root = stdfs::canonical(dir.path());
        ralo_runtime::write_file_atomic(root / "a.txt", "x\n");
        ralo_runtime::write_file_atomic(root / ".ignore", "b.txt\n");
        ralo_runtime::testing::HeldReads reads(root / c.held, std::nullopt);
        if (!reads.unavailable().empty()) GTEST_SKIP() << reads.unavailable();

        CancellationToken token;
        auto call = ralo_runtime::spawn(error_of(c.make(root), c.args, token));
        const bool held = reads.wait_held(kBound);
        token.cancel();
        if (!held) reads.release();  // nothing holds the call: it must end
        const std::string error = ralo_runtime::block_on(call.join());
        reads.release();
        ASSERT_TRUE(held) << "the tool never read " << c.held;
        EXPECT_EQ(error, "Operation aborted");
        EXPECT_TRUE(ralo_runtime::testing::let_go(root / c.held, kBound)) << "the job never ended";
    }
}

// The text of a call's answer, and whether it counts as failed.
struct Answer {
    std::string text;
    bool is_error = false;
};

Answer answer_of(const ralo_agent::tool::ToolResult& r) {
    return {r.content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text, r.is_error};
}

ralo_runtime::Task<Answer> answer_of_call(std::shared_ptr<const AgentTool> tool, std::string args,
                                          CancellationToken token) {
    co_return answer_of(co_await tool->execute("id", ralo_runtime::json::parse(args), token, nullptr));
}

// A grep the abort stops inside a long read, before the file after it that
// matches: what it found before (or that it found nothing before the abort,
// never "No matches found") and that it was aborted, as a failed call.
TEST(ToolAbort, AbortedGrepSaysItIsIncomplete) {
    static constexpr struct {
        bool match_before;
        std::string_view text;
    } cases[] = {
        {false, "Search aborted before it finished, before any match was found{skip}"},
        {true, "a.txt:1:x{skip}\n\n[Search aborted before it finished: the results above are incomplete]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.match_before);
        const auto dir = ralo_runtime::TempDir::create("ralo-tool-abort-");
        const stdfs::path root = stdfs::canonical(dir.path());
        if (c.match_before) ralo_runtime::write_file_atomic(root / "a.txt", "x\n");
        const stdfs::path file = root / "huge.txt";
        if (!ralo_runtime::testing::make_hole_file(file, kFileSize)) {
            GTEST_SKIP() << "the file system refuses a sparse file of " << kFileSize << " bytes";
        }
        // Found if the search went on.
        ralo_runtime::write_file_atomic(root / "z.txt", "x\n");
        CancellationToken token;
        auto call = ralo_runtime::spawn(answer_of_call(make_grep(root), R"({"pattern": "x"})", token));
        const bool inside = ralo_runtime::testing::reading_past(file, kInsideTheRead, kBound);
        token.cancel();
        ASSERT_TRUE(inside) << "never got inside the read";
        const auto ended = ralo_runtime::block_on(ralo_runtime::with_timeout(kBound, call.join()));
        ASSERT_TRUE(ended) << "the call went on after the abort";
        std::string want(c.text);
        // The hole is one line, past the bound long before the abort.
        want.replace(want.find("{skip}"), 6, "\n\n[huge.txt line 1 is longer than 16.0MB and was not searched]");
        EXPECT_EQ(ended->text, want);
        EXPECT_TRUE(ended->is_error);
    }
}

// A find the abort stops while its walk is held in the read of an ignore
// file, before the directory that holds more matches: the same.
TEST(ToolAbort, AbortedFindSaysItIsIncomplete) {
    static constexpr struct {
        const char* pattern;
        std::string_view text;
    } cases[] = {
        {"b.txt", "Search aborted before it finished, before any file was found"},
        {"*.txt", "a.txt\n\n[Search aborted before it finished: the results above are incomplete]"},
    };
    const ralo_runtime::testing::ScopedHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto dir = ralo_runtime::TempDir::create("ralo-tool-held-");
        const stdfs::path root = stdfs::canonical(dir.path());
        ralo_runtime::write_file_atomic(root / "a.txt", "");
        // Files are taken before the folders beside them are read.
        stdfs::create_directory(root / "sub");
        ralo_runtime::write_file_atomic(root / "sub" / ".ignore", "c.txt\n");
        ralo_runtime::write_file_atomic(root / "sub" / "b.txt", "");
        ralo_runtime::testing::HeldReads reads(root / "sub" / ".ignore");
        if (!reads.unavailable().empty()) GTEST_SKIP() << reads.unavailable();

        // The job itself, on a thread of its own: nothing but its own look
        // at the token ends it.
        CancellationToken token;
        std::optional<ralo_agent::tool::ToolResult> result;
        std::thread job([&] { result = ralo_coding::tools::find::run_find(c.pattern, root, 1000, token); });
        const bool held = reads.wait_held(kBound);
        token.cancel();
        reads.release();
        job.join();
        ASSERT_TRUE(held) << "the walk never read the ignore file";
        ASSERT_FALSE(reads.released_by_watchdog());
        const Answer a = answer_of(*result);
        EXPECT_EQ(a.text, c.text);
        EXPECT_TRUE(a.is_error);
    }
}

}  // namespace
}  // namespace tool_abort_test
