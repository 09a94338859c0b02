/*
 * Recognises answers that are not the requested event stream and words the error for them.
 * not_an_event_stream judges the content type, empty_answer_is_final judges a body that ended
 * before its first byte, and both error texts show the address through shown_url. Text from the
 * URL or the server goes through printable, which masks, replaces and shortens it in that order.
 */
#include "ralo_ai/api/stream_answer.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ralo_ai::api {
namespace {

constexpr std::size_t kShownLimit = 200;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Taken as unsigned char because std::tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Printable ASCII only, bounded: a header value cannot break the text. What
// `hidden` hides goes first, so that no part of it is left by the cut.
std::string printable(std::string_view text, const ralo_runtime::SecretMask& hidden) {
    // The masked string needs a name of its own, since the view below points into it.
    const std::string masked = hidden.apply(text);
    const std::string_view s = masked;
    std::string out;
    for (const char c : s.substr(0, kShownLimit)) out += (c >= 0x20 && c <= 0x7e) ? c : '?';
    if (s.size() > kShownLimit) out += "...";
    return out;
}

}  // namespace

std::string shown_url(std::string_view url, const ralo_runtime::SecretMask& hidden) {
    // npos is the largest value, so the minimum is right when only one of the two marks is
    // present, and keeps the whole URL when neither is.
    url = url.substr(0, std::min(url.find('?'), url.find('#')));
    std::string out(url);
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto host = scheme + 3;
        const auto path = out.find('/', host);
        // The last "@" before the path is taken, so a password holding one goes entirely: behind
        // the scheme, "u:p@w@h/x" becomes "h/x". An "@" in the path is not touched.
        const auto at = out.rfind('@', path == std::string::npos ? out.size() : path);
        if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
    }
    return printable(out, hidden);
}

std::optional<std::string> not_an_event_stream(const ralo_runtime::Headers& headers, std::string_view expected,
                                               std::string_view url, const ralo_runtime::SecretMask& hidden) {
    const auto type = ralo_runtime::find_header(headers, "content-type");
    if (!type) return std::nullopt;
    // Parameters are cut off before the comparison, so "Text/Event-Stream; charset=utf-8" counts
    // as "text/event-stream". The error text shows the value with its parameters.
    const std::string media = lower(trim(type->substr(0, type->find(';'))));
    if (media == lower(expected)) return std::nullopt;
    return fmt::format("{} answered with content type \"{}\" instead of an event stream; check the base URL",
                       shown_url(url, hidden), printable(trim(*type), hidden));
}

bool empty_answer_is_final(const ralo_runtime::Headers& headers) {
    return !ralo_runtime::find_header(headers, "content-type");
}

std::string empty_answer_text(std::string_view url, const ralo_runtime::SecretMask& hidden) {
    return fmt::format("{} answered with an empty body instead of an event stream; check the base URL",
                       shown_url(url, hidden));
}

}  // namespace ralo_ai::api
