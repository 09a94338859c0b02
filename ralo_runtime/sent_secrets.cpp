/*
 * Collects into a SecretMask the credentials found in a URL and in request headers. The URL side
 * splits the query, and for configured URLs also the path, into pieces; the header side first goes
 * by the header's name and then cuts the credential out of the value. sent_secrets runs the plain
 * URL pass and the header pass over one request. The helpers returning string_view point into the
 * caller's text, so that text must outlive their results.
 */
#include "ralo_runtime/sent_secrets.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace ralo_runtime {
namespace {

// Changes only A to Z, whatever the locale; other bytes, UTF-8 included, pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass: "%2F" becomes "/", while "%2541" becomes "%41" and is not decoded
// again. An incomplete or non-hex escape is copied as it stands, and "+" is not turned into a
// space.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The part of `url` after "?", without a fragment; empty when it has none.
std::string_view query_of(std::string_view url) {
    const auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    const auto rest = url.substr(q + 1);
    return rest.substr(0, rest.find('#'));
}

// The path of `url`: after the authority, before "?" or "#".
std::string_view path_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos || url[start] != '/') return {};
    const auto rest = url.substr(start);
    return rest.substr(0, rest.find_first_of("?#"));
}

bool reads_as_token(std::string_view segment) {
    constexpr std::size_t kTokenLength = 20;
    if (segment.size() < kTokenLength) return false;
    bool letter = false;
    bool digit = false;
    for (const char c : segment) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            letter = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '-' && c != '_' && c != '.' && c != '~') {
            return false;
        }
    }
    return letter && digit;
}

// Matches words anywhere in the name, ignoring case: "X-Api-Key" matches through "key", and
// "Authorization" through "auth".
bool names_credential(std::string_view name) {
    const std::string lower = ascii_lower(name);
    constexpr std::array<std::string_view, 7> kWords = {"key",  "token",    "secret",   "auth",
                                                        "cookie", "password", "signature"};
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The value of `field` ("Name=value") among the comma-separated fields of
// a signature header; empty when it is not there.
std::string_view signature_field(std::string_view value, std::string_view field) {
    std::size_t at = 0;
    while (at < value.size()) {
        // The last field has no comma after it, so npos is clamped to the end of the value; at
        // then moves past the end and the loop stops.
        const auto end = std::min(value.find(',', at), value.size());
        std::string_view part = value.substr(at, end - at);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The size check keeps the index in range, and the "=" must follow at once, so a field
        // whose name merely begins with the wanted one is passed over.
        if (part.size() > field.size() && part.starts_with(field) && part[field.size()] == '=') {
            return part.substr(field.size() + 1);
        }
        at = end + 1;
    }
    return {};
}

}  // namespace

void hide_url_secrets(SecretMask& mask, std::string_view url) {
    mask.add_url_login(url);
    std::string_view query = query_of(url);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        // The name is decoded and lowered before the comparison, so "API%2Dversion" is still
        // recognised as a plain setting.
        const std::string name = ascii_lower(percent_decoded(pair.substr(0, eq)));
        if (name == "alt" || name == "api-version") continue;
        const std::string_view value = pair.substr(eq + 1);
        // Both spellings are added because text may repeat either one: "key=a%2Fb" adds "a%2Fb"
        // and "a/b".
        mask.add(value);
        mask.add(percent_decoded(value));
    }
}

void hide_configured_url_secrets(SecretMask& mask, std::string_view url) {
    hide_url_secrets(mask, url);
    std::string_view path = path_of(url);
    while (!path.empty()) {
        const auto slash = path.find('/');
        // The path is split before decoding, so an encoded slash does not start a new segment. The
        // leading "/" yields an empty first segment, which reads_as_token rejects for its length.
        const std::string segment = percent_decoded(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (reads_as_token(segment)) mask.add(segment);
    }
}

void hide_header_secret(SecretMask& mask, std::string_view name, std::string_view value) {
    if (!names_credential(name)) return;
    constexpr std::string_view kSigV4 = "AWS4-HMAC-SHA256 ";
    if (value.starts_with(kSigV4)) {
        const std::string_view fields = value.substr(kSigV4.size());
        const std::string_view scope = signature_field(fields, "Credential");
        // The access key id ends at the first "/": from "Credential=ID/scope" only "ID" is added.
        mask.add(scope.substr(0, scope.find('/')));
        mask.add(signature_field(fields, "Signature"));
        return;
    }
    // "Scheme credential": the credential alone, so the scheme's name (a
    // plain word of many answers) stays.
    const auto space = value.find(' ');
    const auto scheme = value.substr(0, space);
    // The first word counts as a scheme only if it is made of letters and "-". "Bearer abc"
    // passes, while the cookie "a=1; b=2" fails at "=" and is hidden whole. The space > 0 test
    // matters because all_of is true for an empty range, which a leading space would give.
    const bool word = space != std::string_view::npos && space > 0 &&
                      std::all_of(scheme.begin(), scheme.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
                      });
    const auto credential = word ? value.find_first_not_of(' ', space) : std::string_view::npos;
    // A value with no scheme, or with only spaces after it, is added whole; for "Bearer abc" the
    // credential starts at index 7 and "abc" is added.
    mask.add(credential == std::string_view::npos ? value : value.substr(credential));
}

SecretMask sent_secrets(std::string_view url, const Headers& headers) {
    SecretMask mask;
    // Uses the plain URL pass, so path segments of the request are not added here.
    hide_url_secrets(mask, url);
    for (const auto& h : headers) hide_header_secret(mask, h.name, h.value);
    return mask;
}

}  // namespace ralo_runtime
