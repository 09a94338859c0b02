#pragma once

// What this process is doing with a file, seen through /proc: whether one of
// its descriptors refers to the file and how far reading through it has
// come. Lets a test act while a blocking job is inside a long read, and see
// the job let go of the file afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace ralo_runtime::testing {

// The furthest offset among this process's descriptors of `path` (an
// absolute, canonical path); nullopt when no descriptor refers to it.
inline std::optional<std::uint64_t> read_offset(const std::filesystem::path& path) {
    std::optional<std::uint64_t> furthest;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) != path || link_ec) continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::uint64_t pos = 0;
        if (info >> key >> pos && key == "pos:") furthest = std::max(furthest.value_or(0), pos);
    }
    return furthest;
}

// Waits, at most `limit`, until `predicate()` holds; whether it did.
template <class Predicate>
bool holds_within(std::chrono::seconds limit, Predicate predicate) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether, within `limit`, a descriptor of `path` reads past `bytes`.
inline bool reading_past(const std::filesystem::path& path, std::uint64_t bytes, std::chrono::seconds limit) {
    return holds_within(limit, [&] { return read_offset(path).value_or(0) > bytes; });
}

// Whether, within `limit`, no descriptor of `path` is left.
inline bool let_go(const std::filesystem::path& path, std::chrono::seconds limit) {
    return holds_within(limit, [&] { return !read_offset(path); });
}

// A file of `size` bytes that is all hole: as long to read as its size
// says, nothing on disk. False when the file system refuses the size.
inline bool make_hole_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return sized;
}

}  // namespace ralo_runtime::testing
