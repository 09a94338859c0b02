#pragma once

// Incremental parser of server-sent-event bodies arriving in chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::sse {

struct SseEvent {
    // The last "event" field's value; absent when the event had none (an
    // empty value gives the empty string).
    std::optional<std::string> event;
    // The "data" fields' values joined by "\n".
    std::string data;

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Receives each event as the parser completes it. The event is the
// parser's own and valid only during the call: the parser keeps its
// buffers for the next event instead of allocating one per event.
class SseSink {
public:
    virtual void on_event(const SseEvent& event) = 0;

protected:
    ~SseSink() = default;
};

// Lines end at a line feed only (one carriage return before it is
// dropped); a leading byte-order mark is kept; only "data" and "event"
// fields count; an event with a name but no data is delivered, an unnamed
// one with empty data is not; `finish` delivers a pending event. No input
// is an error: invalid UTF-8 becomes U+FFFD per line. The parser is
// infallible; an unterminated line that grows past kMaxLineBytes is dropped
// whole, up to its line feed (memory stays bounded), and `overflowed` turns
// true, for the caller to fail the stream.
class SseParser {
public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

    // Hands every event completed by `bytes` to `sink`, in order.
    void feed(std::string_view bytes, SseSink& sink);
    // Ends the input: the unterminated last line, then the event in progress.
    void finish(SseSink& sink);
    // As above, appending a copy of each event to `out` (never touching what
    // `out` already holds).
    void feed(std::string_view bytes, std::vector<SseEvent>& out);
    void finish(std::vector<SseEvent>& out);
    // Whether an overlong line was met (and dropped).
    bool overflowed() const noexcept { return overflowed_; }
    // Bytes of data gathered for the event in progress.
    std::size_t pending_data_bytes() const noexcept { return event_.data.size(); }
    // The stream's last event id: the "id" field in force when the latest
    // event ended, also one with no data (a stream may be primed with an id
    // alone); none before any id. An id that holds a NUL is ignored.
    const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }
    // The latest "retry" field that was all ASCII digits, in milliseconds.
    std::optional<std::uint64_t> retry_ms() const noexcept { return retry_ms_; }

private:
    void process_line(std::string_view line, SseSink& sink);
    // A line whose bytes may not be valid UTF-8.
    void take_line(std::string_view raw, SseSink& sink);
    void dispatch(SseSink& sink);

    // The start of a line whose line feed has not come yet. Complete lines
    // are read straight from the fed bytes.
    std::string partial_;
    // The rest of an overlong line is being skipped.
    bool discarding_ = false;
    bool overflowed_ = false;
    // The event in progress.
    SseEvent event_;
    bool has_data_ = false;
    std::optional<std::string> id_buffer_;
    std::optional<std::string> last_event_id_;
    std::optional<std::uint64_t> retry_ms_;
};

}  // namespace ralo_ai::sse
