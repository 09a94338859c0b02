#pragma once

// The binary event-stream framing that Bedrock streams its replies in. A
// message is a 12-byte prelude (total length, headers length, CRC-32 of the
// first eight bytes), typed headers, a payload and a CRC-32 of everything
// before it, all integers big-endian. The decoder refuses a frame whose
// checksums do not match or whose declared size passes the limit before it
// buffers the frame, so a hostile peer cannot make it hold more than one
// bounded frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_ai::aws {

// The IEEE CRC-32 (as zlib computes it), continued from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) noexcept;

inline constexpr std::size_t kMaxEventMessage = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEventHeaders = 128 * 1024;

struct EventMessage {
    // Headers of string or byte-array type, in order; headers of the other
    // value types are checked and skipped.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string payload;

    std::optional<std::string_view> header(std::string_view name) const;
};

class EventStreamDecoder {
public:
    // Appends received bytes. Throws ralo_runtime::Error when the buffered
    // input cannot begin a valid frame (bad prelude checksum, a length out of
    // bounds); a frame that is not complete yet waits for more input.
    void feed(std::string_view bytes);
    // The next complete message, or none until more bytes arrive. Throws
    // ralo_runtime::Error for a message checksum mismatch or malformed
    // headers; the decoder is then unusable.
    std::optional<EventMessage> next();
    // True when bytes of an unfinished frame are buffered.
    bool has_partial() const noexcept { return pos_ < buffer_.size(); }

private:
    void check_prelude();

    std::string buffer_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// One frame with string-typed headers; the inverse of the decoder.
std::string encode_event_message(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view payload);

}  // namespace ralo_ai::aws
