/*
 * Builds the Signature Version 4 headers for a request. sign_v4 puts the request into its
 * canonical form, hashes that, and signs the hash together with the time and scope under a key
 * derived by chained HMACs. The helpers above it normalise header values, the query and the path,
 * since the service rebuilds the same text and a single differing byte changes the signature.
 * Nothing is kept between calls, and the time is a parameter, so equal inputs give equal headers.
 */
#include "ralo_ai/aws/sigv4.hpp"

#include "ralo_runtime/hex.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

namespace ralo_ai::aws {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only ASCII letters are mapped, so the result does not depend on the process locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trimmed, with runs of spaces inside folded to one.
std::string canonical_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::string out;
    // A run of blanks is only remembered here and written as one space before the next other
    // character, so a tab or several spaces between "a" and "b" both give "a b".
    bool space = false;
    for (const char c : v) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

// Query parameters sorted by encoded name, then value.
std::string canonical_query(std::string_view query) {
    if (query.empty()) return {};
    std::vector<std::pair<std::string, std::string>> params;
    std::size_t at = 0;
    // Each pass moves past the next "&", or past the end when there is none. "b=2&a&a=1" is read
    // as (b,2), (a,empty), (a,1) and comes out as "a=&a=1&b=2": a name without "=" gains one, and
    // empty parts are dropped.
    while (at <= query.size()) {
        const std::size_t amp = std::min(query.find('&', at), query.size());
        const std::string_view part = query.substr(at, amp - at);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            params.emplace_back(std::string(part.substr(0, eq)),
                                eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1)));
        }
        at = amp + 1;
    }
    std::sort(params.begin(), params.end());
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out.push_back('&');
        out += k;
        out.push_back('=');
        out += v;
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return ralo_runtime::hex_lower(digest, len);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    // The MAC is raw bytes and may contain zeros, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (const char ch : text) {
        // A plain char can be negative; the cast makes a byte such as 0xC3 print as "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (plain) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string amz_date(std::int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // UTC, not local time; tm_year counts from 1900 and tm_mon from 0, hence the additions below.
    // 1440938160 gives "20150830T123600Z".
    gmtime_r(&t, &tm);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

ralo_runtime::Headers sign_v4(const SigningRequest& request, const Credentials& credentials, std::string_view region,
                              std::string_view service, std::int64_t unix_seconds) {
    const std::string date_time = amz_date(unix_seconds);
    // The scope's date is cut from the same timestamp that is signed, so the two cannot disagree
    // around midnight.
    const std::string date = date_time.substr(0, 8);

    std::vector<std::pair<std::string, std::string>> signed_headers;
    signed_headers.emplace_back("host", canonical_value(request.host));
    signed_headers.emplace_back("x-amz-date", date_time);
    if (credentials.session_token) signed_headers.emplace_back("x-amz-security-token", *credentials.session_token);
    for (const auto& h : request.headers) signed_headers.emplace_back(lower(h.name), canonical_value(h.value));
    // Sorting makes repeated names neighbours, which the joining below relies on; the stable sort
    // keeps their values in the order given.
    std::stable_sort(signed_headers.begin(), signed_headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string header_block;
    std::string names;
    for (std::size_t i = 0; i < signed_headers.size(); ++i) {
        const auto& [name, value] = signed_headers[i];
        // A repeated name is signed once with its values joined by commas.
        if (i > 0 && signed_headers[i - 1].first == name) {
            // Takes off the newline of the previous entry so that the value continues its line:
            // "x-a:1" followed by a second x-a of 2 becomes "x-a:1,2".
            header_block.pop_back();
            header_block += "," + value + "\n";
            continue;
        }
        header_block += name + ":" + value + "\n";
        if (!names.empty()) names.push_back(';');
        names += name;
    }

    const std::string path = request.path.empty() ? std::string("/") : request.path;
    // header_block already ends in a newline, so the one in the format leaves the blank line that
    // belongs before the signed names. Since "%" is itself encoded, a sent "%20" appears here as
    // "%2520".
    const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, uri_encode(path, true),
                                              canonical_query(request.query), header_block, names,
                                              sha256_hex(request.payload));
    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope, sha256_hex(canonical));

    // Each MAC is the key of the next, in the fixed order date, region, service, terminator; the
    // same parts in the same order make up the scope.
    std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
    key = hmac_sha256(key, region);
    key = hmac_sha256(key, service);
    key = hmac_sha256(key, "aws4_request");
    const std::string mac = hmac_sha256(key, to_sign);
    const std::string signature = ralo_runtime::hex_lower(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());

    // The host is signed but not returned, so the request must go out with the very Host value
    // given in request.host.
    ralo_runtime::Headers out;
    out.push_back({"x-amz-date", date_time});
    if (credentials.session_token) out.push_back({"x-amz-security-token", *credentials.session_token});
    out.push_back({"authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                                credentials.access_key_id, scope, names, signature)});
    return out;
}

std::string url_host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme + 3);
    // The authority is cut off first, so an "@" in the path or query is not taken for the end of
    // the user information.
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return lower(rest);
}

}  // namespace ralo_ai::aws
