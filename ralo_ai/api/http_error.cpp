#include "ralo_ai/api/http_error.hpp"

#include "ralo_ai/icu_library.hpp"
#include "ralo_ai/lib.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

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
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim_ascii(param.substr(0, eq)));
        for (char& c : name) c = ascii_lower(c);
        if (name != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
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
            std::unique_ptr<UConverter, void (*)(UConverter*)> from(icu.cnv_open(charset->c_str(), &status),
                                                                    icu.cnv_close);
            if (U_SUCCESS(status) && from) {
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
    if (i != t.size()) return std::nullopt;
    const std::string number(t);
    const double d = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}

std::optional<std::uint64_t> ceil_seconds(double wait) {
    if (!(wait > 0)) return std::nullopt;
    const double up = std::ceil(wait);
    if (up >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds_at(const ralo_runtime::Headers& headers, std::int64_t now_seconds) {
    if (const auto after = usable_number(headers, "retry-after")) return ceil_seconds(*after);
    if (const auto reset = usable_number(headers, "anthropic-ratelimit-unified-reset")) {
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

std::string redact_secret(std::string text, std::string_view secret) {
    constexpr std::string_view kMark = "[redacted]";
    if (secret.size() < 8) return text;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
        text.replace(pos, secret.size(), kMark);
        pos += kMark.size();
    }
    return text;
}

std::string http_error_text(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                            std::string_view secret) {
    std::string suffix;
    if (status == 429) {
        if (const auto n = retry_after_seconds(headers)) suffix = fmt::format(" (retry-after: {}s)", *n);
    }
    std::optional<std::string> charset;
    if (const auto ct = ralo_runtime::find_header(headers, "content-type")) charset = charset_of(*ct);
    // Redacted before shortening, so no cut-off part of the secret remains.
    const std::string text = truncate_err(redact_secret(decode_body(body, charset), secret));
    return fmt::format("HTTP {}: {}{}", ralo_runtime::status_text(status), text, suffix);
}

ralo_runtime::Task<std::optional<std::string>> http_error(ralo_runtime::Response response,
                                                          ralo_runtime::CancellationToken token, std::string secret) {
    std::string body;
    bool readable = true;
    try {
        while (body.size() < kErrorBodyLimit) {
            auto chunk = co_await response.next_chunk(token);
            if (!chunk) co_return std::nullopt;
            if (chunk->end) break;
            body += chunk->data;
        }
    } catch (const std::exception&) {
        readable = false;
    }
    if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
    co_return http_error_text(response.status(), response.headers(), readable ? std::string_view(body) : "", secret);
}

}  // namespace ralo_ai::api
