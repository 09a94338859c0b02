#pragma once

// The one-line text of a refused HTTP answer and the retry hint of its
// headers.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/secret_mask.hpp"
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
// shortened by truncate_err; then retry_after_suffix, so a refusal that
// asks for a long wait says how long. A body that cannot be read counts as empty. The read
// races `token`: nothing when it fired first. A server that echoes a secret
// of the call (any spelling of it) does not get it into the text: `hidden`
// applies before the body is decoded and shortened, and after.
ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token,
                                                          ralo_runtime::SecretMask hidden);
// The same hiding the one `secret`.
ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token,
                                                          std::string secret = {});

// " (retry-after: {n}s)" when the headers give a wait (retry_after_seconds),
// else nothing: the end of a refusal's text.
std::string retry_after_suffix(const ralo_runtime::Headers& headers);

// The body of a refused answer, at most kErrorBodyLimit bytes; empty when
// it cannot be read, none when `token` fired first. `response` must
// outlive the wait.
ralo_runtime::Task<std::optional<std::string>> read_error_body(ralo_runtime::Response& response,
                                                               ralo_runtime::CancellationToken token);

// The text for a body already read (the part of http_error after reading).
std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            const ralo_runtime::SecretMask& hidden);
std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            std::string_view secret = {});

// A refusal that passes: 429 (too many requests) or any 5xx (the server
// failed or is busy). Other statuses say the request itself is wrong.
constexpr bool is_transient_status(std::uint16_t status) noexcept {
    return status == 429 || (status >= 500 && status <= 599);
}

// `text` with every spelling of `secret` replaced by "[redacted]" (see
// ralo_runtime::SecretMask); secrets shorter than 8 bytes are left alone
// (too short to tell from ordinary text).
std::string redact_secret(std::string text, std::string_view secret);

// The wait a refused answer asks for before the same request is made again,
// in milliseconds: "retry-after-ms" (a non-negative decimal number of
// milliseconds, rounded up) when usable, else "retry-after" as a
// non-negative decimal number of seconds or as an HTTP date (IMF-fixdate,
// RFC 850 or asctime form, read as UTC) less `now_ms`, a date in the past
// giving 0. None when neither header is there or usable.
std::optional<std::uint64_t> retry_hint_ms_at(const ralo_runtime::Headers& headers, std::int64_t now_ms);
// The same, now.
std::optional<std::uint64_t> retry_hint_ms(const ralo_runtime::Headers& headers);

// An HTTP date as Unix seconds: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994".
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Seconds to wait: the hint above rounded up to whole seconds (a hint of 0
// gives none and ends the search), else the absolute Unix time in
// "anthropic-ratelimit-unified-reset" minus now.
std::optional<std::uint64_t> retry_after_seconds(const ralo_runtime::Headers& headers);
// The same with the current time given in whole Unix seconds.
std::optional<std::uint64_t> retry_after_seconds_at(const ralo_runtime::Headers& headers, std::int64_t now_seconds);

}  // namespace ralo_ai::api
