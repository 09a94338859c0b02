// The MCP client's own files (configuration, OAuth credentials, capability
// cache) are read only when they are regular files of a sane size: a FIFO at
// such a path is refused without waiting for a writer, and a huge file
// without being loaded; an error names the file where the caller reports one.

#include "ralo_mcp/cache.hpp"
#include "ralo_mcp/config.hpp"
#include "ralo_mcp/credential_store.hpp"
#include "ralo_mcp/file_text.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"

#include "mcp_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ralo_mcp::state_file_reads_test {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDirs;

// The failure a read reports, as its whole chain; "" when it reports none.
template <class Read>
std::string failure_of(Read read) {
    try {
        read();
    } catch (const ralo_runtime::Error& e) {
        return e.chain();
    }
    return "";
}

std::string config_read(const TempDirs& d, const stdfs::path&) {
    return failure_of([&] { config::load_with_paths(config::ConfigPaths::for_home(d.home, d.cwd), true); });
}
std::string credentials_read(const TempDirs&, const stdfs::path& path) {
    return failure_of([&] { oauth::FileCredentialStore(path, "srv", "https://mcp.test/").read(); });
}
// The cache never fails: a file it cannot use leaves it empty.
std::string cache_read(const TempDirs&, const stdfs::path& path) {
    const auto cache = manager::load_cache(path, {});
    return cache.version == 0 && cache.servers.empty() ? "" : "a cache was loaded";
}

std::string read_failed(const stdfs::path& path, const std::string& why) { return "read " + path.string() + ": " + why; }
std::string nothing_told(const stdfs::path&, const std::string&) { return ""; }

struct Reader {
    const char* name;
    const char* file;  // below the home directory
    std::string (*read)(const TempDirs& d, const stdfs::path& path);
    std::string (*told)(const stdfs::path& path, const std::string& why);
};

constexpr Reader kReaders[] = {
    {"config", ".ralo/agent/mcp.json", config_read, read_failed},
    {"credentials", ".ralo/agent/mcp-oauth.json", credentials_read, read_failed},
    {"cache", ".ralo/agent/mcp-cache.json", cache_read, nothing_told},
};

// Where the reader's file lies in `d`, its folder made.
stdfs::path placed(const TempDirs& d, const Reader& reader) {
    const stdfs::path path = d.home / reader.file;
    stdfs::create_directories(path.parent_path());
    return path;
}

TEST(McpStateFileReads, FifoIsRefusedWithoutWaiting) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        TempDirs d;
        const stdfs::path path = placed(d, reader);
        // Opens the FIFO itself after a while, so a reader that waits for a
        // writer fails the test instead of hanging it.
        ralo_runtime::testing::ScopedFifo fifo(path);
        const std::string told = reader.read(d, path);
        EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";
        EXPECT_EQ(told, reader.told(path, "not a regular file"));
    }
}

TEST(McpStateFileReads, OversizedFileIsNotLoaded) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        TempDirs d;
        const stdfs::path path = placed(d, reader);
        // All hole: as long as its size says, nothing on disk.
        ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, kMaxFileBytes + 1));
        EXPECT_EQ(reader.read(d, path), reader.told(path, "file too large"));
    }
}

TEST(McpStateFileReads, MissingFileIsNoFailure) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        TempDirs d;
        EXPECT_EQ(reader.read(d, d.home / reader.file), "");
    }
}

}  // namespace
}  // namespace ralo_mcp::state_file_reads_test
