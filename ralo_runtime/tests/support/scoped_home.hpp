#pragma once

// HOME pointed at a fresh temporary directory for the life of the value, and
// restored (or unset, when there was none) afterwards.

#include "ralo_runtime/fs.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ralo_runtime::testing {

struct ScopedHome {
    TempDir dir = TempDir::create("ralo-home-");

    ScopedHome() {
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", dir.path().c_str(), 1);
    }
    ~ScopedHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& path() const { return dir.path(); }

private:
    std::optional<std::string> saved_;
};

}  // namespace ralo_runtime::testing
