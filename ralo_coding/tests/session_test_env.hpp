#pragma once

// Test fixture pieces for the session and settings tests: a temporary home
// directory (HOME points at it for the length of one test) and small file
// helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

namespace ralo_coding::session_testing {

using TempHome = ralo_runtime::testing::ScopedHome;

// Writes `text` to `path`, creating the parent directories.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Gives `top` and everything below it (links themselves, not what they
// name) to `uid` and the group of the same number: the first path that
// could not be given, or "" when all were.
inline std::string chown_tree(const std::filesystem::path& top, uid_t uid) {
    if (::lchown(top.c_str(), uid, uid) != 0) return top.string();
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
        if (::lchown(e.path().c_str(), uid, uid) != 0) return e.path().string();
    }
    return "";
}

}  // namespace ralo_coding::session_testing
