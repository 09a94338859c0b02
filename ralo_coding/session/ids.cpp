// Entry ids, session ids and the timestamps of session records.

#include "ralo_coding/session/entry.hpp"

#include "ralo_runtime/civil_days.hpp"
#include "ralo_runtime/random.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace ralo_coding::session::entry {

std::string new_entry_id() {
    unsigned char b[4];
    ralo_runtime::random_bytes(b, sizeof b);
    // The first byte becomes the highest, so the text shows the bytes in order: 01 02 0a ff gives
    // "01020aff", leading zero kept.
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    char out[9];
    std::snprintf(out, sizeof out, "%08x", v);
    return std::string(out, 8);
}

std::string new_session_id() { return ralo_runtime::uuid_v4(); }

std::string iso_now() {
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto ms = now.time_since_epoch().count();
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    // Division rounds toward zero, so a time before 1970 needs a borrow: -1 ms gives 0 s and -1
    // ms, turned into -1 s and 999 ms.
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

namespace {

// Reads exactly `n` decimal digits at `at`; false when the text is too short or holds anything
// else, a sign or a space included.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view s) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length is checked before the first separator is indexed; each later index up to 18
    // relies on it.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year by the 400 rule, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    // A leap second (:60) counts as the last second of its minute.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        // The weight of the next fraction digit in nanoseconds: ".25" adds 200000000 and 50000000.
        // After nine digits it is 0, so further digits are accepted but add nothing.
        std::int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // A time without a zone is refused, as it names no single instant.
    if (i >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        // `digits` has shown that two characters follow the sign, so only the colon's own index
        // still needs a bound.
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // The extra second is carried in `nanos`: 23:59:60.25 becomes second 59 with 1250 ms, the same
    // result as 00:00:00.25 on the next day.
    if (second == 60) {
        second = 59;
        nanos += 1000000000;
    }
    const std::int64_t days =
        ralo_runtime::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00Z.
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - std::int64_t{offset_minutes} * 60;
    // Digits below a millisecond are cut, not rounded: .9999 gives 999.
    const std::int64_t ms = nanos / 1000000;
    return secs * 1000 + ms;
}

}  // namespace ralo_coding::session::entry
