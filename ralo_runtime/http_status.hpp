#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ralo_runtime {

// An HTTP protocol version: asked for by a request, reported by a response.
enum class HttpVersion { Http1_0, Http1_1, Http2, Http3, Unknown };

// The standard reason phrase of an HTTP status code ("Too Many Requests" for
// 429); a code without one reads "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status) noexcept;

// A status as it is written into messages: its number, one blank and its
// reason phrase ("401 Unauthorized", "599 <unknown status code>").
std::string status_text(std::uint16_t status);

}  // namespace ralo_runtime
