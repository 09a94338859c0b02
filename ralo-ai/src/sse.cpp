/*
 * Splits an arriving byte stream into lines and gathers them into server-sent events. feed() keeps
 * an unfinished line in buffer_ between calls; pos_ marks the first byte not yet consumed and
 * scanned_ how far the search for a line feed has gone. Each complete line goes through
 * take_line() to process_line(), where a blank line closes an event. Call finish() after the last
 * bytes to flush what is still open.
 */
#include "ralo_ai/sse.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace ralo_ai::sse {
namespace {

// Consumed bytes are dropped in bulk once more than this many pile up, so
// the buffer is never shifted line by line.
constexpr std::size_t kCompactAfter = 65536;

}  // namespace

void SseParser::take_line(std::string_view raw, std::vector<SseEvent>& out) {
    // Valid text is passed on as a view; only a malformed line pays for a repaired copy.
    if (ralo_runtime::json::is_valid_utf8(raw)) {
        process_line(raw, out);
    } else {
        process_line(ralo_runtime::json::utf8_lossy(raw), out);
    }
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    if (discarding_) {
        const std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) return;
        bytes.remove_prefix(lf + 1);
        discarding_ = false;
    }
    if (pos_ != 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
        scanned_ = 0;
    }
    buffer_.append(bytes);
    while (true) {
        // Starting at scanned_ avoids searching a long partial line again with each chunk; pos_
        // takes over once a line has been consumed.
        const std::size_t lf = buffer_.find('\n', std::max(pos_, scanned_));
        if (lf == std::string::npos) break;
        std::string_view line(buffer_.data() + pos_, lf - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = lf + 1;
        take_line(line, out);
    }
    scanned_ = buffer_.size();
    // Only the unfinished tail counts here. It is dropped, and later chunks are skipped up to the
    // next line feed.
    if (buffer_.size() - pos_ > kMaxLineBytes) {
        overflowed_ = true;
        discarding_ = true;
        buffer_.resize(pos_);
        buffer_.shrink_to_fit();
        scanned_ = pos_;
    }
    if (pos_ > kCompactAfter) {
        if (pos_ == buffer_.size()) {
            buffer_.clear();
        } else {
            buffer_.erase(0, pos_);
        }
        pos_ = 0;
        scanned_ = buffer_.size();
    }
}

void SseParser::finish(std::vector<SseEvent>& out) {
    discarding_ = false;
    // A last line without a line feed still counts.
    if (pos_ < buffer_.size()) {
        std::string line = ralo_runtime::json::utf8_lossy(std::string_view(buffer_).substr(pos_));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos_ = buffer_.size();
        process_line(line, out);
    }
    if (has_data_ || event_) {
        out.push_back(SseEvent{std::move(event_), std::move(data_)});
        data_.clear();
        event_.reset();
        has_data_ = false;
    }
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        if (!has_data_ && !event_) return;
        // The data is copied out, not moved: the buffer keeps its capacity
        // for the next event, and the copy is allocated once at its size.
        if (event_ || !data_.empty()) out.push_back(SseEvent{std::move(event_), data_});
        data_.clear();
        event_.reset();
        has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    std::string_view name = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        // Only one space goes: "data:  x" gives " x". "data: a:b" gives "a:b", since the first
        // colon splits.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
        if (has_data_) data_ += '\n';
        data_ += value;
        has_data_ = true;
    } else if (name == "event") {
        event_ = std::string(value);
    }
}

}  // namespace ralo_ai::sse
