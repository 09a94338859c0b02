// The verification URL of a Meta answer, read as a browser reads an address
// (the URL Standard) and given back in the form a browser prints. Boost.URL
// parses; around it are the steps of the URL Standard that RFC 3986 lacks:
// C0 controls and spaces trimmed, tabs and newlines dropped, characters that
// RFC 3986 forbids after the host percent-encoded, the default port left
// out, dot segments resolved and an empty path written "/".

#include "ralo_ai/auth/meta.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_headers.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::auth::meta {
namespace meta_url {

using ralo_runtime::Error;

constexpr std::string_view kInvalid = "Meta returned an invalid verification URL";

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string without_blanks(std::string_view text) {
    while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

enum class Piece { Path, Query, Fragment };

// The URL Standard's percent-encode sets of a web URL's path, query and
// fragment ("#" inside a fragment too, which RFC 3986 does not allow).
bool encoded_in(Piece piece, unsigned char c) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') return true;
    switch (piece) {
        case Piece::Path: return c == '`' || c == '{' || c == '}';
        case Piece::Query: return c == '\'';
        case Piece::Fragment: return c == '`' || c == '#';
    }
    return false;
}

// Percent-encodes what follows the host of "scheme://host...".
std::string encode_after_host(const std::string& text) {
    const auto slashes = text.find("://");
    if (slashes == std::string::npos) return text;
    const auto start = text.find_first_of("/?#", slashes + 3);
    if (start == std::string::npos) return text;
    std::string out = text.substr(0, start);
    Piece piece = Piece::Path;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (piece == Piece::Path && c == '?') {
            piece = Piece::Query;
            out += c;
            continue;
        }
        if (piece != Piece::Fragment && c == '#') {
            piece = Piece::Fragment;
            out += c;
            continue;
        }
        if (encoded_in(piece, static_cast<unsigned char>(c))) {
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return ralo_runtime::header_name_equals(a, b); }

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool double_dot(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The URL Standard's path of a web URL: "." and ".." segments (also
// percent-encoded) resolved, a last one of them leaving a trailing "/".
std::string resolved_path(std::string_view path) {
    std::vector<std::string_view> kept;
    if (path.starts_with('/')) path.remove_prefix(1);
    bool more = !path.empty();
    while (more) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        more = slash != std::string_view::npos;
        path.remove_prefix(more ? slash + 1 : path.size());
        if (double_dot(segment)) {
            if (!kept.empty()) kept.pop_back();
            if (!more) kept.emplace_back();
        } else if (single_dot(segment)) {
            if (!more) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
    }
    std::string out;
    for (const auto segment : kept) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// "host[:port]" of a web URL, the default port left out.
std::string host_and_port(const boost::urls::url& url) {
    const auto type = url.host_type();
    if (type == boost::urls::host_type::none || type == boost::urls::host_type::ipvfuture ||
        url.encoded_host().empty()) {
        throw Error(std::string(kInvalid), Error("the URL has no usable host"));
    }
    std::string out(url.encoded_host());
    if (!url.has_port() || url.port().empty()) return out;
    const std::string_view digits = url.port();
    std::uint32_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size() || port > 65535) {
        throw Error(std::string(kInvalid), Error("the port is out of range"));
    }
    const std::uint32_t standard = url.scheme() == "https" ? 443 : 80;
    if (port != standard) out += fmt::format(":{}", port);
    return out;
}

}  // namespace meta_url

std::string trusted_verification_url(std::string_view text) {
    const std::string prepared = meta_url::encode_after_host(meta_url::without_blanks(text));
    const auto parsed = boost::urls::parse_uri(prepared);
    if (!parsed) {
        throw ralo_runtime::Error(std::string(meta_url::kInvalid), ralo_runtime::Error(parsed.error().message()));
    }
    boost::urls::url url(*parsed);
    // Lower-case scheme and host, percent-escapes of the authority decoded
    // where they stand for plain characters.
    url.normalize_scheme();
    url.normalize_authority();
    if (url.scheme() != "http" && url.scheme() != "https") {
        throw ralo_runtime::Error("Meta returned an untrusted verification URL");
    }
    std::string out(url.scheme());
    out += "://";
    if (!url.encoded_user().empty() || !url.encoded_password().empty()) {
        out += url.encoded_user();
        if (!url.encoded_password().empty()) {
            out += ':';
            out += url.encoded_password();
        }
        out += '@';
    }
    out += meta_url::host_and_port(url);
    out += meta_url::resolved_path(url.encoded_path());
    if (url.has_query()) {
        out += '?';
        out += url.encoded_query();
    }
    if (url.has_fragment()) {
        out += '#';
        out += url.encoded_fragment();
    }
    return out;
}

}  // namespace ralo_ai::auth::meta
