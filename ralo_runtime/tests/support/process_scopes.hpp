#pragma once

// Process-wide settings a test changes for one scope and puts back after:
// the working directory and the file-creation mask.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace ralo_runtime::testing {

// The process's working directory for the life of the value.
class ChdirScope {
public:
    explicit ChdirScope(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ChdirScope() { std::filesystem::current_path(old_); }
    ChdirScope(const ChdirScope&) = delete;
    ChdirScope& operator=(const ChdirScope&) = delete;

private:
    std::filesystem::path old_;
};

// The process's umask for the life of the value.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t old_;
};

}  // namespace ralo_runtime::testing
