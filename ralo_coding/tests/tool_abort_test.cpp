// Tools that read files on the blocking pool, aborted while they are inside
// a long read: the call ends, and the read itself stops and lets go of the
// file instead of running on to the end of it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ralo_agent/tools/read.hpp"
#include "ralo_coding/tools/grep.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"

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

}  // namespace
}  // namespace tool_abort_test
