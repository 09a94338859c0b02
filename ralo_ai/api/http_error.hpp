#pragma once

// The one-line text of a refused HTTP answer and the retry hint of its
// headers.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ralo_ai::api {

// At most this much of a refused answer's body is read; the text shows far
// less, and a hostile server cannot make the call hold more.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// "HTTP {status} {reason}: {body}{suffix}": the body decoded by the charset
// of its content type (UTF-8 when none or unknown, bad bytes replaced) and
// shortened by truncate_err; for 429 only, " (retry-after: {n}s)" when the
// headers give a hint. A body that cannot be read counts as empty. The read
// races `token`: nothing when it fired first. A server that echoes the
// call's secret does not get it into the text (see redact_secret).
ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token,
                                                          std::string secret = {});

// The text for a body already read (the part of http_error after reading).
std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            std::string_view secret = {});

// A refusal that passes: 429 (too many requests) or any 5xx (the server
// failed or is busy). Other statuses say the request itself is wrong.
constexpr bool is_transient_status(std::uint16_t status) noexcept {
    return status == 429 || (status >= 500 && status <= 599);
}

// `text` with every occurrence of `secret` replaced by "[redacted]"; secrets
// shorter than 8 bytes are left alone (too short to tell from ordinary text).
std::string redact_secret(std::string text, std::string_view secret);

// Seconds to wait from "retry-after" (a non-negative decimal number, rounded
// up; 0 gives none and ends the search), else from the absolute Unix time in
// "anthropic-ratelimit-unified-reset" minus now.
std::optional<std::uint64_t> retry_after_seconds(const ralo_runtime::Headers& headers);
// The same with the current time given in whole Unix seconds.
std::optional<std::uint64_t> retry_after_seconds_at(const ralo_runtime::Headers& headers, std::int64_t now_seconds);

}  // namespace ralo_ai::api
