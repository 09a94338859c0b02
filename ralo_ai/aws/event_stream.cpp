#include "ralo_ai/aws/event_stream.hpp"

#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

#include <array>

namespace ralo_ai::aws {
namespace {

constexpr std::size_t kPrelude = 12;
constexpr std::size_t kMinMessage = 16;  // prelude and message checksum

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFFU));
}

[[noreturn]] void bad(std::string text) { throw ralo_runtime::Error("malformed event stream: " + std::move(text)); }

// The headers block of one frame.
std::vector<std::pair<std::string, std::string>> read_headers(std::string_view h) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at < h.size()) {
        const std::size_t name_len = static_cast<unsigned char>(h[at++]);
        if (name_len == 0 || h.size() - at < name_len + 1) bad("truncated header name");
        std::string name(h.substr(at, name_len));
        at += name_len;
        const auto type = static_cast<unsigned char>(h[at++]);
        std::size_t fixed = 0;
        switch (type) {
            case 0: case 1: fixed = 0; break;   // boolean true / false
            case 2: fixed = 1; break;           // byte
            case 3: fixed = 2; break;           // short
            case 4: fixed = 4; break;           // integer
            case 5: case 8: fixed = 8; break;   // long, timestamp
            case 9: fixed = 16; break;          // uuid
            case 6: case 7: {                   // byte array, string
                if (h.size() - at < 2) bad(fmt::format("truncated value of header `{}`", name));
                const std::size_t len = be16(h, at);
                at += 2;
                if (h.size() - at < len) bad(fmt::format("truncated value of header `{}`", name));
                out.emplace_back(std::move(name), std::string(h.substr(at, len)));
                at += len;
                continue;
            }
            default:
                bad(fmt::format("unknown type {} of header `{}`", type, name));
        }
        if (h.size() - at < fixed) bad(fmt::format("truncated value of header `{}`", name));
        at += fixed;
    }
    return out;
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) noexcept {
    crc = ~crc;
    for (const char ch : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (crc >> 8);
    return ~crc;
}

std::optional<std::string_view> EventMessage::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return std::string_view(v);
    }
    return std::nullopt;
}

void EventStreamDecoder::feed(std::string_view bytes) {
    if (failed_) throw ralo_runtime::Error("malformed event stream: decoder already failed");
    if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    buffer_.append(bytes);
    check_prelude();
}

void EventStreamDecoder::check_prelude() {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    if (rest.size() < kPrelude) return;
    failed_ = true;  // until the prelude proves good
    const std::uint32_t total = be32(rest, 0);
    const std::uint32_t headers = be32(rest, 4);
    if (crc32(rest.substr(0, 8)) != be32(rest, 8)) bad("prelude checksum mismatch");
    if (total < kMinMessage) bad(fmt::format("frame of {} bytes is shorter than its 16-byte frame", total));
    if (total > kMaxEventMessage) bad(fmt::format("frame of {} bytes exceeds the 16 MiB limit", total));
    if (headers > kMaxEventHeaders) bad(fmt::format("headers of {} bytes exceed the 128 KiB limit", headers));
    if (headers > total - kMinMessage) bad("headers longer than their frame");
    failed_ = false;
}

std::optional<EventMessage> EventStreamDecoder::next() {
    if (failed_) throw ralo_runtime::Error("malformed event stream: decoder already failed");
    check_prelude();
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    if (rest.size() < kPrelude) return std::nullopt;
    const std::uint32_t total = be32(rest, 0);
    const std::uint32_t headers_len = be32(rest, 4);
    if (rest.size() < total) return std::nullopt;
    failed_ = true;
    const std::string_view frame = rest.substr(0, total);
    if (crc32(frame.substr(0, total - 4)) != be32(frame, total - 4)) bad("message checksum mismatch");
    EventMessage message;
    message.headers = read_headers(frame.substr(kPrelude, headers_len));
    message.payload = std::string(frame.substr(kPrelude + headers_len, total - kMinMessage - headers_len));
    failed_ = false;
    pos_ += total;
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    } else if (pos_ > 1024 * 1024) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    return message;
}

std::string encode_event_message(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view payload) {
    std::string h;
    for (const auto& [name, value] : headers) {
        h.push_back(static_cast<char>(name.size()));
        h += name;
        h.push_back(7);
        h.push_back(static_cast<char>((value.size() >> 8) & 0xFFU));
        h.push_back(static_cast<char>(value.size() & 0xFFU));
        h += value;
    }
    std::string out;
    put32(out, static_cast<std::uint32_t>(kMinMessage + h.size() + payload.size()));
    put32(out, static_cast<std::uint32_t>(h.size()));
    put32(out, crc32(out));
    out += h;
    out += payload;
    put32(out, crc32(out));
    return out;
}

}  // namespace ralo_ai::aws
