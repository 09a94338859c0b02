// The state files read whole here (the saved trust decisions, the live
// context file) are read only when they are regular files of a sane size: a
// FIFO at such a path is refused without waiting for a writer, and a huge
// file without being loaded; what the user is told names the file.

#include "ralo_coding/context/context_file.hpp"
#include "ralo_coding/context/trust.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/tests/support/fifo.hpp"
#include "ralo_runtime/tests/support/file_reads.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace ralo_coding::state_file_reads_test {
namespace {

namespace stdfs = std::filesystem;
using session::manager::SessionManager;

struct Bed {
    session_testing::TempHome home;
    SessionManager store = SessionManager::in_memory(home.path());
    context_file::ContextFile context = context_file::ContextFile::create();
};

// The trust file: a warning on stderr.
stdfs::path trust_path(Bed& bed) {
    stdfs::create_directories(bed.home.path() / ".ralo" / "agent");
    return bed.home.path() / ".ralo" / "agent" / "trust.json";
}
std::string trust_read(Bed& bed) {
    ::testing::internal::CaptureStderr();
    const auto decision = trust::saved_decision(bed.home.path());
    std::string told = ::testing::internal::GetCapturedStderr();
    if (decision) told += "a decision was read";
    return told;
}
std::string trust_told(const stdfs::path& path, const std::string& why) {
    return "warning: skipping " + path.string() + ": " + why + "\n";
}

// The live context file, once exported and then replaced: the notice posted
// to the conversation.
stdfs::path context_path(Bed& bed) {
    bed.store.append_message(ralo_agent::message::AgentMessage::user("first", 1));
    bed.context.synchronize(bed.store);
    stdfs::remove(bed.context.path());
    return bed.context.path();
}
std::string context_read(Bed& bed) {
    try {
        bed.context.synchronize(bed.store);
    } catch (const std::exception& e) {
        return context_file::failure_notice(bed.context.path(), ralo_runtime::error_chain(e));
    }
    return "read";
}
std::string context_told(const stdfs::path& path, const std::string& why) {
    return context_file::failure_notice(path, why);
}

struct Reader {
    const char* name;
    std::uint64_t max_bytes;
    stdfs::path (*place)(Bed& bed);  // where the file lies, its folder made
    std::string (*read)(Bed& bed);   // what reading it tells the user
    std::string (*told)(const stdfs::path& path, const std::string& why);
    // The reason given for a file over the bound; empty for the shared
    // reader's own wording.
    const char* too_large;
};

constexpr Reader kReaders[] = {
    {"trust file", trust::kMaxFileBytes, trust_path, trust_read, trust_told, ""},
    {"context file", context_file::kMaxFileBytes, context_path, context_read, context_told,
     "the edited file exceeds 16 MiB"},
};

TEST(StateFileReads, FifoIsRefusedWithoutWaiting) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Bed bed;
        const stdfs::path path = reader.place(bed);
        // Opens the FIFO itself after a while, so a reader that waits for a
        // writer fails the test instead of hanging it.
        ralo_runtime::testing::ScopedFifo fifo(path);
        const std::string told = reader.read(bed);
        EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";
        EXPECT_EQ(told, reader.told(path, "not a regular file"));
    }
}

TEST(StateFileReads, OversizedFileIsNotLoaded) {
    for (const Reader& reader : kReaders) {
        SCOPED_TRACE(reader.name);
        Bed bed;
        const stdfs::path path = reader.place(bed);
        // All hole: as long as its size says, nothing on disk.
        ASSERT_TRUE(ralo_runtime::testing::make_hole_file(path, reader.max_bytes + 1));
        const std::string why = *reader.too_large ? std::string(reader.too_large)
                                                  : "it holds " + std::to_string(reader.max_bytes + 1) +
                                                        " bytes, more than the " + std::to_string(reader.max_bytes) +
                                                        " such a file may have";
        EXPECT_EQ(reader.read(bed), reader.told(path, why));
    }
}

}  // namespace
}  // namespace ralo_coding::state_file_reads_test
