#include "ralo_agent/tools/bash_output.hpp"

#include "ralo_agent/tools/bash.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <unistd.h>

#include <cstring>

namespace ralo_agent::tools::bash_output {

namespace {

// Where the bytes after the last line feed of `bytes` begin, if any. A line
// feed is never part of an invalid sequence, so decoding may start there.
std::string_view after_last_feed(std::string_view bytes, bool& found) {
    const void* nl = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
    found = nl != nullptr;
    if (!found) return bytes;
    return bytes.substr(static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1);
}

void write_ignoring_failure(int& fd, std::string_view bytes) {
    if (fd < 0) return;
    try {
        ralo_runtime::write_all(fd, bytes);
    } catch (const ralo_runtime::Error&) {
        // The rest is not written either: a spill file is whole or stops.
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

OutputBuffer::~OutputBuffer() {
    if (fd_ >= 0) ::close(fd_);
}

void OutputBuffer::spill_batch() {
    if (held_.size() <= kKeep) return;
    if (!spilled_) {
        spilled_ = true;
        auto [path, fd] = bash::open_spill();
        path_ = std::move(path);
        fd_ = fd;
    }
    const std::size_t end = ralo_runtime::json::utf8_lossy_cut(held_, held_.size() - kKeep);
    const std::string_view moved(held_.data(), end);
    write_ignoring_failure(fd_, moved);
    before_.line_feeds += truncate::count_line_feeds(moved);
    before_.decoded_bytes += ralo_runtime::json::utf8_lossy_size(moved);
    bool feed = false;
    const std::string_view open = after_last_feed(moved, feed);
    open_line_before_ = (feed ? 0 : open_line_before_) + ralo_runtime::json::utf8_lossy_size(open);
    // The capacity stays: the next batch fills memory already in use.
    held_.erase(0, end);
}

truncate::TruncationResult OutputBuffer::cut(std::uint64_t max_lines, std::uint64_t max_bytes) const {
    if (!spilled_) return truncate::truncate_tail_lossy(held_, max_lines, max_bytes);
    return truncate::truncate_tail_lossy(held_, max_lines, max_bytes, before_);
}

std::size_t OutputBuffer::last_line_size(const truncate::TruncationResult& cut) const {
    if (!cut.lastLinePartial) return 0;
    bool feed = false;
    const std::string_view open = after_last_feed(held_, feed);
    return ralo_runtime::json::utf8_lossy_size(open) + (feed ? 0 : open_line_before_);
}

std::filesystem::path OutputBuffer::save() {
    if (!spilled_) return bash::spill(held_);
    write_ignoring_failure(fd_, held_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return path_;
}

}  // namespace ralo_agent::tools::bash_output
