// The full-output files of long results (a bash tool call's, a direct shell
// command's, a text a tool hands back) stay under the budget the settings
// give: the oldest go first, a file still being written never goes, and a
// file short of room says so. Closing a session without a session file
// removes the files its messages name; a session file keeps them. A file
// the engine did not make (planted under an engine's name, or put in place
// of one of its files) is never removed.

#include "sdk_test_support.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_agent/tools/spill_budget.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/tests/support/scoped_tmpdir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ralo_sdk::full_output_budget_testing {

namespace stdfs = std::filesystem;
using namespace ralo_sdk::test_support;
using Json = ralo_runtime::json::Value;
using ralo_agent::tools::spill_budget::SpillBudget;

constexpr std::uint64_t kBudget = 1 << 20;
// About 129 KB of lines: cut in every result, saved whole in its file.
constexpr const char* kLongCommand = "seq 1 25000";
const std::string kLongText = [] {
    std::string text;
    for (int i = 1; i <= 25000; ++i) text += std::to_string(i) + "\n";
    return text;
}();

// A temporary folder of the test's own, with a file planted under each
// engine folder's name pattern that the engine must never remove.
struct Folder {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-full-output-");
    ralo_runtime::testing::ScopedTmpdir tmp{dir.path()};
    std::vector<stdfs::path> planted;

    Folder() {
        for (const auto& [folder, name] : {std::pair{"ralo-bash", "output-1.txt"}, {"ralo-sdk-bash", "planted.log"}}) {
            stdfs::create_directories(dir.path() / folder);
            ::chmod((dir.path() / folder).c_str(), 0700);
            planted.push_back(dir.path() / folder / name);
            std::ofstream(planted.back()) << "the user's own file\n";
        }
    }
    ~Folder() { SpillBudget::process().set_max_bytes(ralo_agent::tools::spill_budget::kDefaultMaxBytes); }

    // The files in the engine's folders other than the planted ones.
    std::vector<stdfs::path> files() const {
        std::vector<stdfs::path> out;
        for (const char* folder : {"ralo-bash", "ralo-sdk-bash"}) {
            std::error_code ec;
            for (const auto& e : stdfs::directory_iterator(dir.path() / folder, ec)) {
                if (std::find(planted.begin(), planted.end(), e.path()) == planted.end()) out.push_back(e.path());
            }
        }
        return out;
    }
    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (const auto& f : files()) total += stdfs::file_size(f);
        return total;
    }
    void expect_planted_kept() const {
        for (const auto& p : planted) EXPECT_TRUE(stdfs::exists(p)) << p;
    }
};

ralo_coding::settings::Settings budget_settings(std::uint64_t bytes = kBudget) {
    ralo_coding::settings::Settings settings;
    settings.full_output_max_bytes = bytes;
    return settings;
}

ralo_runtime::Task<Json> direct(std::shared_ptr<session::Session> s, std::string command) {
    Json cmd = Json::object({{"type", "bash"}, {"command", std::move(command)}});
    session::AskedCommand asked;
    co_return (co_await s->execute(protocol::Command::read(cmd), {}, std::move(asked))).to_json();
}

// One long result of each kind, by number: its full-output path and the
// text that names it.
struct Result {
    std::string path;
    std::string text;
};

Result long_result(int n, const std::shared_ptr<session::Session>& s, const ralo_agent::tools::bash::BashTool& tool) {
    switch (n % 3) {
        case 0: {
            const auto r = ralo_runtime::block_on(tool.execute(
                "id", Json::object({{"command", kLongCommand}}), ralo_runtime::CancellationToken(), nullptr));
            return {r.details["fullOutputPath"].get<std::string>(),
                    r.content.front().get_if<ralo_ai::types::ContentBlock::Text>()->text};
        }
        case 1: {
            const auto r = ralo_runtime::block_on(direct(s, kLongCommand));
            return {r["data"]["fullOutputPath"].get<std::string>(), r["data"]["output"].get<std::string>()};
        }
        default: {
            const auto shown = ralo_agent::tools::bash_output::show_text(kLongText);
            return {shown.details["fullOutputPath"].get<std::string>(), shown.text};
        }
    }
}

TEST(FullOutputBudget, OverAThousandLongResultsTheFolderStaysWithinTheBudget) {
    Folder folder;
    MockBed bed;
    auto options = mock_options(bed.provider);
    options.settings = budget_settings();
    auto s = session::Session::create(options);
    const ralo_agent::tools::bash::BashTool tool(bed.provider.directory(), "bash", std::nullopt);

    std::uint64_t most = 0;
    for (int n = 0; n < 1000; ++n) {
        const Result r = long_result(n, s, tool);
        // Saved whole: the room came from older files.
        ASSERT_EQ(stdfs::file_size(r.path), kLongText.size()) << n << ": " << r.text.substr(r.text.rfind('['));
        EXPECT_EQ(r.text.find("not saved"), std::string::npos) << n;
        most = std::max(most, folder.bytes());
        ASSERT_LE(folder.bytes(), kBudget) << n;
    }
    // The budget was used, not merely never reached.
    EXPECT_GE(most, kBudget - 2 * kLongText.size());
    folder.expect_planted_kept();

    // The files the closed session's messages name go; those of the tool
    // calls and texts made outside it stay for the budget to take.
    const std::size_t before = folder.files().size();
    s->close();
    const std::size_t after = folder.files().size();
    EXPECT_LT(after, before);
    EXPECT_GT(after, 0u);
    for (const auto& f : folder.files()) EXPECT_NE(f.parent_path().filename(), "ralo-sdk-bash") << f;
    folder.expect_planted_kept();
}

// A FIFO the test holds open both ways.
class Gate {
public:
    explicit Gate(stdfs::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { ::close(fd_); }
    std::string quoted() const { return "'" + path_.string() + "'"; }
    void open_it() const { EXPECT_EQ(::write(fd_, "\n", 1), 1); }
    bool wait_line() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        char c;
        return ::read(fd_, &c, 1) == 1;
    }

private:
    stdfs::path path_;
    int fd_ = -1;
};

// The bytes `seq 1 last` prints.
std::uint64_t seq_bytes(int last) {
    std::uint64_t total = 0;
    for (int i = 1; i <= last; ++i) total += std::to_string(i).size() + 1;
    return total;
}

// A call that is still writing keeps its file however much comes after it;
// a file larger than the whole budget is cut, and its result says so.
TEST(FullOutputBudget, AFileStillWrittenIsNeverTakenAndAFileShortOfRoomSaysSo) {
    Folder folder;
    MockBed bed;
    auto options = mock_options(bed.provider);
    options.settings = budget_settings(2 * kBudget);
    auto s = session::Session::create(options);
    const ralo_agent::tools::bash::BashTool tool(bed.provider.directory(), "bash", std::nullopt);
    const Gate ready(folder.dir.path() / "ready"), go(folder.dir.path() / "go");

    // About 1.5 MB: once it is printed the call has moved at least a batch
    // to its file, which it then holds open while it waits at the gate.
    const std::string held = fmt::format("seq 1 220000; echo > {}; read -r _ < {}", ready.quoted(), go.quoted());
    auto call = ralo_runtime::spawn(
        tool.execute("id", Json::object({{"command", held}}), ralo_runtime::CancellationToken(), nullptr));
    ASSERT_TRUE(ready.wait_line()) << "the held command never got to its gate";
    ASSERT_EQ(folder.files().size(), 1u);
    const stdfs::path held_file = folder.files().front();
    for (int n = 0; n < 12; ++n) {
        const Result r = long_result(n, s, tool);
        EXPECT_EQ(stdfs::file_size(r.path), kLongText.size()) << n;
        EXPECT_TRUE(stdfs::exists(held_file)) << n;
        EXPECT_LE(folder.bytes(), 2 * kBudget) << n;
    }
    go.open_it();
    const auto done = ralo_runtime::block_on(call.join());
    EXPECT_EQ(done.details["fullOutputPath"].get<std::string>(), held_file.string());
    EXPECT_EQ(stdfs::file_size(held_file), seq_bytes(220000));
    EXPECT_LE(folder.bytes(), 2 * kBudget);

    // More than the whole budget: the older files give their room, and the
    // rest is cut with a notice that names the budget.
    std::string huge;
    while (huge.size() < 3 * kBudget) huge += kLongText;
    const auto shown = ralo_agent::tools::bash_output::show_text(huge);
    EXPECT_NE(shown.text.find("would have gone past the budget for full-output files"), std::string::npos)
        << shown.text.substr(shown.text.rfind('['));
    EXPECT_EQ(stdfs::file_size(shown.details["fullOutputPath"].get<std::string>()), 2 * kBudget);
    EXPECT_FALSE(stdfs::exists(held_file));
    EXPECT_LE(folder.bytes(), 2 * kBudget);
    folder.expect_planted_kept();
}

// How a session keeps its conversation.
enum class Kept { InMemory, InAFile };

TEST(FullOutputBudget, AClosedSessionRemovesTheFilesOnlyItNamed) {
    for (const Kept kept : {Kept::InMemory, Kept::InAFile}) {
        SCOPED_TRACE(kept == Kept::InMemory ? "in memory" : "in a file");
        Folder folder;
        mock::MockScript script;
        script.turns = {{mock::MockToolCall{"c1", "bash", Json::object({{"command", kLongCommand}})}},
                        {mock::MockToolCall{"c2", "bash", Json::object({{"command", kLongCommand}})}},
                        {std::string("done")}};
        MockBed bed(script);
        auto options = mock_options(bed.provider);
        if (kept == Kept::InAFile) options.session.value = options::SessionSource::Create{};
        auto s = session::Session::create(options);
        ralo_runtime::block_on(s->prompt_with(session::PromptArgs{"run it twice", {}, std::nullopt}));
        const ralo_agent::tools::bash::BashTool unused(bed.provider.directory(), "bash", std::nullopt);
        const Result direct_result = long_result(1, s, unused);
        ASSERT_EQ(folder.files().size(), 3u);
        // One of the session's files replaced by a file of the user's at the
        // same path: not the file the engine made, so it stays.
        const stdfs::path replaced = direct_result.path;
        stdfs::remove(replaced);
        std::ofstream(replaced) << "the user's file now\n";
        // Another written over in place, its size and modification time put
        // back as they were (as `touch -r` does): the same inode, not the
        // engine's content, so it stays too.
        stdfs::path rewritten;
        for (const auto& p : folder.files())
            if (p != replaced) rewritten = p;
        {
            struct stat before {};
            ASSERT_EQ(::stat(rewritten.c_str(), &before), 0);
            const int fd = ::open(rewritten.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string other(static_cast<std::size_t>(before.st_size), 'u');
            EXPECT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            EXPECT_EQ(::futimens(fd, times), 0);
            ::close(fd);
        }

        s->close();
        auto left = folder.files();
        std::sort(left.begin(), left.end());
        if (kept == Kept::InAFile) {
            EXPECT_EQ(left.size(), 3u);
        } else {
            auto expected = std::vector<stdfs::path>{replaced, rewritten};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected);
        }
        EXPECT_TRUE(stdfs::exists(replaced));
        EXPECT_TRUE(stdfs::exists(rewritten));
        folder.expect_planted_kept();
    }
}

}  // namespace ralo_sdk::full_output_budget_testing
