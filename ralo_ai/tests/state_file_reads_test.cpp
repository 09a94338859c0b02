// The state files read whole (credentials, account pools, the models file)
// are read only when they are regular files of a sane size: a FIFO at such a
// path is refused without waiting for a writer, and a huge file without
// being loaded; a warning names the file either way.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "env_home.hpp"
#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"

namespace state_file_reads_test {
namespace {

namespace stdfs = std::filesystem;

// Reads the file at `path` as the engine does; whether anything came of it.
using ReadFn = bool (*)(const stdfs::path& path);

bool read_auth(const stdfs::path& path) { return !ralo_ai::auth::read_auth_file_at(path).empty(); }
bool read_accounts(const stdfs::path& path) { return !ralo_ai::auth::accounts::read_accounts_at(path).empty(); }
bool read_models(const stdfs::path& path) {
    return ralo_ai::registry::Registry::load(path).models().size() !=
           ralo_ai::registry::Registry::from_builtin().models().size();
}

struct Reader {
    const char* file;  // below ~/.ralo/agent
    std::uint64_t max_bytes;
    ReadFn read;
};

constexpr Reader kReaders[] = {
    {"auth.json", ralo_ai::auth::kMaxFileBytes, read_auth},
    {"accounts.json", ralo_ai::auth::kMaxFileBytes, read_accounts},
    {"models.json", ralo_ai::registry::kMaxModelsFileBytes, read_models},
};

// Reads with stderr captured: whether anything came of it, and the warnings.
std::pair<bool, std::string> read_capturing(const Reader& reader, const stdfs::path& path) {
    ::testing::internal::CaptureStderr();
    const bool used = reader.read(path);
    return {used, ::testing::internal::GetCapturedStderr()};
}

TEST(StateFileReads, FifoIsRefusedWithoutWaiting) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.file);
        ralo_ai::testing::TempHome home;
        stdfs::create_directories(home.agent_dir());
        // Opens the FIFO itself after a while, so a reader that waits for a
        // writer fails the test instead of hanging it.
        ralo_runtime::testing::ScopedFifo fifo(home.agent_dir() / reader.file);
        const auto [used, warning] = read_capturing(reader, fifo.path());
        EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";
        EXPECT_FALSE(used);
        EXPECT_EQ(warning, "warning: skipping " + fifo.path().string() + ": not a regular file\n");
    }
}

TEST(StateFileReads, OversizedFileIsNotLoaded) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.file);
        ralo_ai::testing::TempHome home;
        stdfs::create_directories(home.agent_dir());
        const stdfs::path path = home.agent_dir() / reader.file;
        // All hole: as long as its size says, nothing on disk.
        ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, reader.max_bytes + 1));
        const auto [used, warning] = read_capturing(reader, path);
        EXPECT_FALSE(used);
        EXPECT_EQ(warning, "warning: skipping " + path.string() + ": it holds " + std::to_string(reader.max_bytes + 1) +
                               " bytes, more than the " + std::to_string(reader.max_bytes) + " such a file may have\n");
    }
}

}  // namespace
}  // namespace state_file_reads_test
