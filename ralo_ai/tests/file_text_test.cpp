// A file read whole (a session file, a file a tool reads) is read into one
// buffer of its size and a block: the read that finds the end does not
// double the buffer, which for a big session file copied all of it once
// more and held twice its size until the text was dropped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "ralo_ai/file_text.hpp"

namespace file_text_test {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kBlock = 65536;

std::string made_text(std::size_t bytes) {
    std::string text(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(ReadRest, ReadsTheFileIntoRoomOfItsSizeAndOneBlock) {
    const stdfs::path dir = stdfs::path(::testing::TempDir()) / "file_text_test";
    stdfs::create_directories(dir);
    struct Case {
        std::size_t bytes;
        std::string before;  // already in the buffer read into
    };
    const Case cases[] = {
        {1, ""},
        {kBlock - 1, ""},
        {kBlock, ""},
        {3 * kBlock + 7, ""},
        {40 * kBlock, ""},
        {2 * kBlock, std::string(3 * kBlock, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const stdfs::path path = dir / "f.txt";
        const std::string text = made_text(c.bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string out = c.before;
        ralo_ai::read_rest(fd, out, 1 << 30);
        ::close(fd);
        EXPECT_EQ(out, c.before + text);
        EXPECT_LE(out.capacity(), c.before.size() + c.bytes + kBlock + 64);
    }
    stdfs::remove_all(dir);
}

}  // namespace
}  // namespace file_text_test
