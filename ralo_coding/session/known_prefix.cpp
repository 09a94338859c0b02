/*
 * Tells whether a file or text still begins with bytes that are known only by a summary. `extend`
 * moves hash, edges, line start and count on together, so each byte must be given once and in file
 * order. `begins` and `file_begins` hash the known length again, while `edges_match` reads just
 * the two ends.
 */
#include "ralo_coding/session/known_prefix.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ralo_coding::session::known_prefix {

namespace {

// Reads exactly `out.size()` bytes at `at`; false when the file ends first.
bool read_at(int fd, std::uint64_t at, std::string& out) {
    // One pread may return less than asked, so reading goes on from `got` until the buffer is
    // full.
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ralo_runtime::os_error(errno);
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void KnownPrefix::reset() {
    hash_.reset();
    size_ = 0;
    line_start_ = 0;
    head_.clear();
    tail_.clear();
}

void KnownPrefix::extend(std::string_view bytes) {
    if (bytes.empty()) return;
    hash_.update(bytes);
    if (head_.size() < kEdgeBytes) head_.append(bytes.substr(0, kEdgeBytes - head_.size()));
    if (bytes.size() >= kEdgeBytes) {
        tail_.assign(bytes.substr(bytes.size() - kEdgeBytes));
    } else {
        tail_.append(bytes);
        // Drops the oldest bytes: a full tail given 100 more loses its first 100.
        if (tail_.size() > kEdgeBytes) tail_.erase(0, tail_.size() - kEdgeBytes);
    }
    const std::size_t last_lf = bytes.rfind('\n');
    // Needs the old `size_`: with 10 bytes known, "ab\ncd" puts the line start at 13 and then the
    // size at 15.
    if (last_lf != std::string_view::npos) line_start_ = size_ + last_lf + 1;
    size_ += bytes.size();
}

bool KnownPrefix::begins(std::string_view text) const {
    if (text.size() < size_) return false;
    ralo_runtime::Sha256 h;
    h.update(text.substr(0, size_));
    return h.digest() == hash_.digest();
}

bool KnownPrefix::file_begins(int fd) const {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    ralo_runtime::Sha256 h;
    std::string block;
    for (std::uint64_t at = 0; at < size_; at += block.size()) {
        // The last block is cut to what remains, so bytes appended after the known ones stay out
        // of the hash.
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - at)));
        if (!read_at(fd, at, block)) return false;
        h.update(block);
    }
    return h.digest() == hash_.digest();
}

bool KnownPrefix::edges_match(int fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ralo_runtime::os_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) < size_) return false;
    std::string found(head_.size(), '\0');
    if (!read_at(fd, 0, found) || found != head_) return false;
    found.assign(tail_.size(), '\0');
    // The tail is never longer than `size_`, so the offset cannot wrap; below `kEdgeBytes` known
    // bytes, both edges cover the same bytes.
    return read_at(fd, size_ - tail_.size(), found) && found == tail_;
}

}  // namespace ralo_coding::session::known_prefix
