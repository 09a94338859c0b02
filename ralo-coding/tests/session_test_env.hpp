#pragma once

// Test fixture pieces for the session and settings tests: a temporary home
// directory (HOME points at it for the length of one test) and small file
// helpers.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "ralo_runtime/fs.hpp"

namespace ralo_coding::session_testing {

class TempHome {
public:
    TempHome() : dir_(ralo_runtime::TempDir::create("ralo-coding-test-")) {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", dir_.path().c_str(), 1);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    ralo_runtime::TempDir dir_;
    std::optional<std::string> saved_;
};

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

}  // namespace ralo_coding::session_testing
