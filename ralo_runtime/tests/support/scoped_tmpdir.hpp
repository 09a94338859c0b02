#pragma once

// TMPDIR, and with it the temporary folder of everything that asks for one,
// pointed at a given directory for the life of the value, and restored (or
// unset, when there was none) afterwards.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ralo_runtime::testing {

class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace ralo_runtime::testing
