#include "ralo_ai/sse.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <cstring>

namespace ralo_ai::sse {
namespace sse_parser {

// Gathers copies of the events for the callers that want a list.
class Collect final : public SseSink {
public:
    explicit Collect(std::vector<SseEvent>& out) : out_(out) {}
    void on_event(const SseEvent& event) override { out_.push_back(event); }

private:
    std::vector<SseEvent>& out_;
};

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A "retry" value counts only when it is all ASCII digits; one too large
// for the type is taken as the largest.
void take_retry(std::string_view value, std::optional<std::uint64_t>& out) {
    if (value.empty()) return;
    std::uint64_t ms = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        ms = ms > (UINT64_MAX - digit) / 10 ? UINT64_MAX : ms * 10 + digit;
    }
    out = ms;
}

}  // namespace sse_parser

void SseParser::take_line(std::string_view raw, SseSink& sink) {
    if (ralo_runtime::json::is_valid_utf8(raw)) {
        process_line(raw, sink);
    } else {
        process_line(ralo_runtime::json::utf8_lossy(raw), sink);
    }
}

void SseParser::feed(std::string_view bytes, SseSink& sink) {
    using sse_parser::without_cr;
    if (discarding_) {
        const std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) return;
        bytes.remove_prefix(lf + 1);
        discarding_ = false;
    }
    if (!partial_.empty()) {
        const std::size_t lf = bytes.find('\n');
        if (lf != std::string_view::npos) {
            partial_.append(bytes.substr(0, lf));
            bytes.remove_prefix(lf + 1);
            take_line(without_cr(partial_), sink);
            partial_.clear();
        }
    }
    if (partial_.empty()) {
        // The complete lines of the input, read where they are. A line feed
        // is never part of a multi-byte sequence, so when they are valid
        // UTF-8 together each one is, and one check covers them all.
        const void* last = bytes.empty() ? nullptr : ::memrchr(bytes.data(), '\n', bytes.size());
        if (last != nullptr) {
            const auto end = static_cast<std::size_t>(static_cast<const char*>(last) - bytes.data()) + 1;
            const std::string_view lines = bytes.substr(0, end);
            const bool valid = ralo_runtime::json::is_valid_utf8(lines);
            std::size_t pos = 0;
            while (pos < end) {
                const auto lf = static_cast<std::size_t>(
                    static_cast<const char*>(std::memchr(lines.data() + pos, '\n', end - pos)) - lines.data());
                const std::string_view line = without_cr(lines.substr(pos, lf - pos));
                pos = lf + 1;
                if (valid) {
                    process_line(line, sink);
                } else {
                    take_line(line, sink);
                }
            }
            bytes.remove_prefix(end);
        }
    }
    partial_.append(bytes);
    if (partial_.size() > kMaxLineBytes) {
        overflowed_ = true;
        discarding_ = true;
        partial_.clear();
        partial_.shrink_to_fit();
    }
}

void SseParser::finish(SseSink& sink) {
    discarding_ = false;
    if (!partial_.empty()) {
        const std::string line = ralo_runtime::json::utf8_lossy(partial_);
        partial_.clear();
        process_line(sse_parser::without_cr(line), sink);
    }
    if (has_data_ || event_.event) dispatch(sink);
}

void SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
    sse_parser::Collect collect(out);
    feed(bytes, collect);
}

void SseParser::finish(std::vector<SseEvent>& out) {
    sse_parser::Collect collect(out);
    finish(collect);
}

void SseParser::dispatch(SseSink& sink) {
    last_event_id_ = id_buffer_;
    sink.on_event(event_);
    // Cleared, not replaced: the data buffer keeps its capacity.
    event_.data.clear();
    event_.event.reset();
    has_data_ = false;
}

void SseParser::process_line(std::string_view line, SseSink& sink) {
    if (line.empty()) {
        // An event ends here even when nothing is delivered: its id stands.
        last_event_id_ = id_buffer_;
        if (!has_data_ && !event_.event) return;
        if (event_.event || !event_.data.empty()) {
            dispatch(sink);
        } else {
            has_data_ = false;
        }
        return;
    }
    if (line.front() == ':') return;
    std::string_view name = line, value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "data") {
        if (has_data_) event_.data += '\n';
        event_.data += value;
        has_data_ = true;
    } else if (name == "event") {
        event_.event = std::string(value);
    } else if (name == "id") {
        if (value.find('\0') == std::string_view::npos) id_buffer_ = std::string(value);
    } else if (name == "retry") {
        sse_parser::take_retry(value, retry_ms_);
    }
}

}  // namespace ralo_ai::sse
