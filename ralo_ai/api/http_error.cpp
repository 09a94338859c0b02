/*
 * Turns a failed HTTP response into one line of error text and works out from its headers how long
 * to wait before a retry. http_error reads a bounded part of the body, then http_error_text masks
 * secrets, decodes the charset, shortens the text and adds the wait. The wait comes from
 * retry_hint_ms_at, which tries a millisecond header, a number of seconds and an HTTP date in
 * turn; the seconds functions build on it. The functions ending in "_at" take the current time as
 * an argument, so their result depends only on their input, and the ones without it read the
 * system clock.
 */
#include "ralo_ai/api/http_error.hpp"

#include "ralo_ai/icu_library.hpp"
#include "ralo_ai/lib.hpp"

#include "ralo_runtime/civil_days.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace ralo_ai::api {
namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ascii(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The "charset" parameter of a content type, unquoted.
std::optional<std::string> charset_of(std::string_view content_type) {
    // Without a ';' there are no parameters and the loop is skipped. The first charset parameter
    // wins.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        // pos counts from the start of content_type but next from just after the last ';', hence
        // the sum. In "text/html; a=b; charset=x" pos is 9 and next is 4, so pos becomes 14, the
        // second ';'. It moves on before the checks below, so each continue goes to the next
        // parameter.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim_ascii(param.substr(0, eq)));
        for (char& c : name) c = ascii_lower(c);
        if (name != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        // The size check keeps a lone quote, which is both front and back, from being cut as a
        // pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool is_utf8_label(std::string_view label) {
    std::string l(label);
    for (char& c : l) c = ascii_lower(c);
    return l == "utf-8" || l == "utf8";
}

// `body` as UTF-8 from the named charset; an unknown charset reads as UTF-8.
std::string decode_body(std::string_view body, const std::optional<std::string>& charset) {
    if (charset && !is_utf8_label(*charset)) {
        try {
            const unicode::IcuLibrary& icu = unicode::icu_library();
            UErrorCode status = U_ZERO_ERROR;
            // Opened only to learn whether ICU knows the charset; the conversion below goes by
            // name and does not use this converter. The unique_ptr closes it on every path.
            std::unique_ptr<UConverter, void (*)(UConverter*)> from(icu.cnv_open(charset->c_str(), &status),
                                                                    icu.cnv_close);
            if (U_SUCCESS(status) && from) {
                // Room for four output bytes per input byte, plus a little for short bodies. A
                // result that still does not fit gives a failure status, and the body is then read
                // as UTF-8 below.
                std::string out(body.size() * 4 + 16, '\0');
                status = U_ZERO_ERROR;
                const int32_t n = icu.cnv_convert("UTF-8", charset->c_str(), out.data(),
                                                  static_cast<int32_t>(out.size()), body.data(),
                                                  static_cast<int32_t>(body.size()), &status);
                if (U_SUCCESS(status) && n >= 0) {
                    out.resize(static_cast<std::size_t>(n));
                    return ralo_runtime::json::utf8_lossy(out);
                }
            }
        } catch (const ralo_runtime::Error&) {
            // Without ICU the body reads as UTF-8, like an unknown charset.
        }
    }
    return ralo_runtime::json::utf8_lossy(body);
}

// A header value read as a finite, non-negative number.
std::optional<double> usable_number(const ralo_runtime::Headers& headers, std::string_view name) {
    const auto value = ralo_runtime::find_header(headers, name);
    if (!value) return std::nullopt;
    // The unsigned type makes bytes above 0x7f compare as large values, so they are refused along
    // with control characters.
    for (unsigned char c : *value) {
        if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return std::nullopt;
    }
    std::string text(value->begin(), value->end());
    std::string_view t = text;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    // A decimal float: optional sign, digits with an optional point, an
    // optional exponent; "inf", "nan" and hexadecimal forms are not numbers.
    std::size_t i = 0;
    if (t[i] == '+' || t[i] == '-') ++i;
    // Shared by the digits before and after the point: "5." and ".5" pass, while "." alone does
    // not.
    bool digits = false;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, digits = true;
    }
    if (!digits) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        bool exp_digits = false;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, exp_digits = true;
        if (!exp_digits) return std::nullopt;
    }
    // The whole value must be used up, so "5s" is refused. An HTTP date already fails for want of
    // leading digits, which lets retry_hint_ms_at go on to read it as a date.
    if (i != t.size()) return std::nullopt;
    const std::string number(t);
    const double d = std::strtod(number.c_str(), nullptr);
    // The syntax check lets "1e999" through, but strtod turns it into infinity, which is refused
    // here. "-0" passes, since it is not less than zero, and ends as a wait of 0.
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}

// A wait that is zero, negative or NaN gives nothing; the negated comparison is what catches NaN.
// Otherwise the wait is rounded up, so 0.2 becomes 1.
std::optional<std::uint64_t> ceil_seconds(double wait) {
    if (!(wait > 0)) return std::nullopt;
    const double up = std::ceil(wait);
    // The constant is 2^64, the first double too large for the result type. Casting such a value
    // would be undefined behaviour, so it saturates instead.
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

// A non-negative wait in whole milliseconds, rounded up and saturated.
std::uint64_t ceil_millis(double ms) {
    const double up = std::ceil(ms);
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return up > 0 ? static_cast<std::uint64_t>(up) : 0;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The index of a day name is not used: parse_http_date needs the name to recognise the form and
// does not check that it fits the date.
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Reads the parts of an HTTP date left to right; every step fails without
// moving when the text does not match.
class DateCursor {
public:
    explicit DateCursor(std::string_view text) : rest_(text) {}

    bool literal(std::string_view s) {
        if (!rest_.starts_with(s)) return false;
        rest_.remove_prefix(s.size());
        return true;
    }
    template <std::size_t N>
    std::optional<int> one_of(const std::array<std::string_view, N>& names) {
        // Takes the first name the text starts with, so no name in a table may be the beginning of
        // a later one. The short day names also match the start of the long ones; the text that
        // follows has to tell them apart.
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return std::nullopt;
    }
    // Exactly `count` decimal digits.
    std::optional<int> digits(std::size_t count) {
        if (rest_.size() < count) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        // Moves only after all the characters have proved to be digits, so a failed read leaves
        // the text as it was.
        rest_.remove_prefix(count);
        return value;
    }
    // "hh:mm:ss" as seconds of the day.
    std::optional<int> time_of_day() {
        const auto h = digits(2);
        if (!h || !literal(":")) return std::nullopt;
        const auto m = digits(2);
        if (!m || !literal(":")) return std::nullopt;
        const auto s = digits(2);
        // Accepts second 60, a leap second, and counts it as 59 so that the result stays within
        // the day: "23:59:60" gives 86399. A failure part way leaves the parts already read
        // consumed, so the caller has to give up on this cursor.
        if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
        return *h * 3600 + *m * 60 + std::min(*s, 59);
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// month0 counts from 0, as one_of(kMonths) returns it, and must be within 0 to 11 because it
// indexes kLength unchecked. For 6 November 1994, 08:49:37, month0 is 10 and the result is 9075 *
// 86400 + 31777 = 784111777.
std::optional<std::int64_t> unix_seconds(int year, int month0, int day, int second_of_day) {
    constexpr std::array<int, 12> kLength = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table allows 29 days in February; the leap-year test below then refuses that day in
    // other years, so 1900 fails and 2000 passes.
    if (day < 1 || day > kLength[static_cast<std::size_t>(month0)]) return std::nullopt;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month0 == 1 && day == 29 && !leap) return std::nullopt;
    return ralo_runtime::days_from_civil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day)) *
               86400 +
           second_of_day;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    text = trim_ascii(text);
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
    {
        DateCursor c(text);
        // The comma decides the form. "Sunday, ..." matches "Sun" but not the ", " after it, so it
        // falls through to the next block, which starts again with a fresh cursor. Once the comma
        // has matched, an error further on ends the parse, as the other forms could not match
        // either.
        if (c.one_of(kDays) && c.literal(", ")) {
            const auto day = c.digits(2);
            std::optional<int> month;
            std::optional<int> year;
            std::optional<int> time;
            if (day && c.literal(" ") && (month = c.one_of(kMonths)) && c.literal(" ") && (year = c.digits(4)) &&
                c.literal(" ") && (time = c.time_of_day()) && c.literal(" GMT") && c.done()) {
                return unix_seconds(*year, *month, *day, *time);
            }
            return std::nullopt;
        }
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is taken
    // in 1970-2069.
    {
        DateCursor c(text);
        if (c.one_of(kLongDays) && c.literal(", ")) {
            const auto day = c.digits(2);
            std::optional<int> month;
            std::optional<int> year;
            std::optional<int> time;
            if (day && c.literal("-") && (month = c.one_of(kMonths)) && c.literal("-") && (year = c.digits(2)) &&
                c.literal(" ") && (time = c.time_of_day()) && c.literal(" GMT") && c.done()) {
                return unix_seconds(*year < 70 ? 2000 + *year : 1900 + *year, *month, *day, *time);
            }
            return std::nullopt;
        }
    }
    // asctime: "Sun Nov  6 08:49:37 1994".
    DateCursor c(text);
    if (!c.one_of(kDays) || !c.literal(" ")) return std::nullopt;
    const auto month = c.one_of(kMonths);
    if (!month || !c.literal(" ")) return std::nullopt;
    // A day below 10 is padded with a space: in "Nov  6" the second space is taken here and one
    // digit follows, while "Nov 16" has no second space and reads two digits.
    std::optional<int> day = c.literal(" ") ? c.digits(1) : c.digits(2);
    if (!day || !c.literal(" ")) return std::nullopt;
    const auto time = c.time_of_day();
    if (!time || !c.literal(" ")) return std::nullopt;
    const auto year = c.digits(4);
    if (!year || !c.done()) return std::nullopt;
    return unix_seconds(*year, *month, *day, *time);
}

// The more precise header comes first, and one that is not a usable number is passed over rather
// than ending the search. A result of 0 means a hint to retry at once, for instance a date already
// past; nothing means there is no readable hint.
std::optional<std::uint64_t> retry_hint_ms_at(const ralo_runtime::Headers& headers, std::int64_t now_ms) {
    if (const auto ms = usable_number(headers, "retry-after-ms")) return ceil_millis(*ms);
    // Seconds may have a fraction: "1.5" gives 1500. A product too large for the result saturates
    // in ceil_millis.
    if (const auto seconds = usable_number(headers, "retry-after")) return ceil_millis(*seconds * 1000.0);
    const auto value = ralo_runtime::find_header(headers, "retry-after");
    if (!value) return std::nullopt;
    const auto date = parse_http_date(std::string_view(value->data(), value->size()));
    if (!date) return std::nullopt;
    const std::int64_t at_ms = *date * 1000;
    return at_ms > now_ms ? static_cast<std::uint64_t>(at_ms - now_ms) : 0;
}

std::optional<std::uint64_t> retry_hint_ms(const ralo_runtime::Headers& headers) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return retry_hint_ms_at(headers, now);
}

std::optional<std::uint64_t> retry_after_seconds_at(const ralo_runtime::Headers& headers, std::int64_t now_seconds) {
    if (const auto hint = retry_hint_ms_at(headers, now_seconds * 1000)) {
        // A hint of 0 leaves no wait to report, and the rate-limit header below is not consulted
        // then either.
        if (*hint == 0) return std::nullopt;
        // The largest value marks a saturated wait and is passed on as it is, since dividing it
        // would make it look like a real one.
        if (*hint == std::numeric_limits<std::uint64_t>::max()) return *hint;
        // Rounds up by the remainder: 1500 ms gives 2 s and 2000 ms stays 2 s. Adding 999 before
        // dividing could overflow.
        return *hint / 1000 + (*hint % 1000 != 0 ? 1 : 0);
    }
    if (const auto reset = usable_number(headers, "anthropic-ratelimit-unified-reset")) {
        // This header holds a point in time in Unix seconds, not a duration, so the current time
        // is taken off. A reset that has passed gives nothing.
        return ceil_seconds(*reset - static_cast<double>(now_seconds));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(const ralo_runtime::Headers& headers) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return retry_after_seconds_at(headers, now);
}

std::string retry_after_suffix(const ralo_runtime::Headers& headers) {
    const auto n = retry_after_seconds(headers);
    return n ? fmt::format(" (retry-after: {}s)", *n) : std::string();
}

namespace http_error_detail {

ralo_runtime::SecretMask one_secret(std::string_view secret) {
    ralo_runtime::SecretMask mask;
    mask.add(secret);
    return mask;
}

}  // namespace http_error_detail

std::string redact_secret(std::string text, std::string_view secret) {
    // A secret below the mask's minimum length leaves the text unchanged.
    if (secret.size() < ralo_runtime::SecretMask::kShortest) return text;
    return http_error_detail::one_secret(secret).apply(text);
}

std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            const ralo_runtime::SecretMask& hidden) {
    // Added after the body has been shortened, so a long body cannot push the wait out of the
    // message.
    const std::string suffix = retry_after_suffix(headers);
    std::optional<std::string> charset;
    if (const auto ct = ralo_runtime::find_header(headers, "content-type")) charset = charset_of(*ct);
    // Hidden in the bytes as they came (a secret that is not UTF-8 loses its
    // bytes in the decoding) and again once decoded (a charset other than
    // UTF-8 spells it anew), before shortening, so no cut-off part of it
    // remains.
    const std::string text = truncate_err(hidden.apply(decode_body(hidden.apply(body), charset)));
    return fmt::format("HTTP {}: {}{}", ralo_runtime::status_text(status), text, suffix);
}

std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            std::string_view secret) {
    return http_error_text(status, headers, body, http_error_detail::one_secret(secret));
}

// Gives nothing when the response yields no chunk, which callers must keep apart from an empty
// string: that one still leads to an error text with the status. The response is held by reference
// and has to outlive the task.
ralo_runtime::Task<std::optional<std::string>> read_error_body(ralo_runtime::Response& response,
                                                               ralo_runtime::CancellationToken token) {
    std::string body;
    try {
        while (body.size() < kErrorBodyLimit) {
            auto chunk = co_await response.next_chunk(token);
            if (!chunk) co_return std::nullopt;
            if (chunk->end) break;
            body += chunk->data;
        }
    } catch (const std::exception&) {
        // A failed read drops what had arrived, so the status and the retry hint can still be
        // reported without a body.
        co_return std::string();
    }
    // The loop checks the size only between chunks, so the last one may go past the limit and is
    // cut here.
    if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
    co_return body;
}

// Takes the response by value, so the coroutine itself keeps it alive while read_error_body uses
// it and for the status and headers read afterwards.
ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token,
                                                          ralo_runtime::SecretMask hidden) {
    auto body = co_await read_error_body(response, token);
    if (!body) co_return std::nullopt;
    co_return http_error_text(response.status(), response.headers(), *body, hidden);
}

// The secret is a string by value, not a view, because the coroutine may run after the caller's
// own string is gone.
ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token, std::string secret) {
    auto reading = http_error(std::move(response), std::move(token), http_error_detail::one_secret(secret));
    co_return co_await std::move(reading);
}

}  // namespace ralo_ai::api
