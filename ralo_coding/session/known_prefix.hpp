#pragma once

// What a session store knows its file to begin with: every byte it read
// from the file or wrote to it, in file order. Kept as their count, a
// running SHA-256, the first and the last few KiB, and where the last line
// begins, so the store can tell whether the file at its path still begins
// with exactly those bytes without keeping them all.

#include "ralo_runtime/sha256.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ralo_coding::session::known_prefix {

class KnownPrefix {
public:
    // How many bytes at each end are kept for the cheap look.
    static constexpr std::size_t kEdgeBytes = 4096;

    // Nothing known.
    void reset();
    // The bytes that follow the known ones in the file.
    void extend(std::string_view bytes);

    std::uint64_t size() const noexcept { return size_; }
    // Whether the known bytes end with a line feed (or there are none).
    bool ends_with_line_feed() const noexcept { return line_start_ == size_; }
    // Where the last line of the known bytes begins: after their last line
    // feed, `size()` when they end with one.
    std::uint64_t line_start() const noexcept { return line_start_; }

    // Whether `text` begins with exactly the known bytes (by their hash).
    bool begins(std::string_view text) const;
    // The same for the file open for reading at `fd`, reading the known
    // length from its start. Errors: the OS error of a read.
    bool file_begins(int fd) const;
    // The cheap look: the file open at `fd` holds the known first and last
    // `kEdgeBytes` at their places and is at least as long. It sees every
    // change another writer of a session makes (they only append, or put a
    // new file at the path), every cut and every rewrite that does not give
    // back the same bytes at both ends; an edit in place between the two
    // ends that keeps the length is what it does not see.
    bool edges_match(int fd) const;

private:
    ralo_runtime::Sha256 hash_;
    std::uint64_t size_ = 0;
    std::uint64_t line_start_ = 0;
    std::string head_;
    std::string tail_;
};

}  // namespace ralo_coding::session::known_prefix
