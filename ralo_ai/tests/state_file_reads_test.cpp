// The state files read whole (credentials, account pools, the models file,
// the shared AWS files, the Codex installation id) are read only when they are regular files of a sane size: a FIFO at such a
// path is refused without waiting for a writer, and a huge file without
// being loaded; a warning names the file either way.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "env_home.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/auth/accounts.hpp"
#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/aws/config.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"

namespace state_file_reads_test {
namespace {

namespace stdfs = std::filesystem;

using ralo_ai::testing::TempHome;

// Reads the file at `path` as the engine does; whether anything came of it.
using ReadFn = bool (*)(TempHome& home, const stdfs::path& path);

bool read_auth(TempHome&, const stdfs::path& path) { return !ralo_ai::auth::read_auth_file_at(path).empty(); }
bool read_accounts(TempHome&, const stdfs::path& path) {
    return !ralo_ai::auth::accounts::read_accounts_at(path).empty();
}
bool read_models(TempHome&, const stdfs::path& path) {
    return ralo_ai::registry::Registry::load(path).models().size() !=
           ralo_ai::registry::Registry::from_builtin().models().size();
}
bool read_aws(TempHome& home, const stdfs::path&) {
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE",
                             "AWS_CONFIG_FILE"}) {
        home.env().unset(name);
    }
    return ralo_ai::aws::load_aws_config("us-east-1", "default").credentials.has_value();
}
bool read_installation_id(TempHome& home, const stdfs::path&) {
    home.env().unset("CODEX_HOME");
    namespace compaction = ralo_ai::api::openai_compaction;
    return compaction::codex_installation_id() != compaction::fallback_installation_id();
}

struct Reader {
    const char* file;  // below the home directory
    std::uint64_t max_bytes;
    ReadFn read;
};

constexpr Reader kReaders[] = {
    {".ralo/agent/auth.json", ralo_ai::auth::kMaxFileBytes, read_auth},
    {".ralo/agent/accounts.json", ralo_ai::auth::kMaxFileBytes, read_accounts},
    {".ralo/agent/models.json", ralo_ai::registry::kMaxModelsFileBytes, read_models},
    {".aws/credentials", ralo_ai::aws::kMaxSharedFileBytes, read_aws},
    {".codex/installation_id", ralo_ai::api::openai_compaction::kMaxInstallationIdBytes, read_installation_id},
};

// Reads with stderr captured: whether anything came of it, and the warnings.
std::pair<bool, std::string> read_capturing(const Reader& reader, TempHome& home, const stdfs::path& path) {
    ::testing::internal::CaptureStderr();
    const bool used = reader.read(home, path);
    return {used, ::testing::internal::GetCapturedStderr()};
}

TEST(StateFileReads, FifoIsRefusedWithoutWaiting) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.file);
        TempHome home;
        const stdfs::path path = home.path() / reader.file;
        stdfs::create_directories(path.parent_path());
        // Opens the FIFO itself after a while, so a reader that waits for a
        // writer fails the test instead of hanging it.
        ralo_runtime::testing::ScopedFifo fifo(path);
        const auto [used, warning] = read_capturing(reader, home, path);
        EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";
        EXPECT_FALSE(used);
        EXPECT_EQ(warning, "warning: skipping " + fifo.path().string() + ": not a regular file\n");
    }
}

TEST(StateFileReads, OversizedFileIsNotLoaded) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.file);
        TempHome home;
        const stdfs::path path = home.path() / reader.file;
        stdfs::create_directories(path.parent_path());
        // All hole: as long as its size says, nothing on disk.
        ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, reader.max_bytes + 1));
        const auto [used, warning] = read_capturing(reader, home, path);
        EXPECT_FALSE(used);
        EXPECT_EQ(warning, "warning: skipping " + path.string() + ": it holds " + std::to_string(reader.max_bytes + 1) +
                               " bytes, more than the " + std::to_string(reader.max_bytes) + " such a file may have\n");
    }
}

}  // namespace
}  // namespace state_file_reads_test
