#include "ralo_runtime/request_url.hpp"

#include "ralo_runtime/detail/curl_library.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ralo_runtime {
namespace {

using detail::curl_library;

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const noexcept { curl_library().url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// The flags libcurl's transfer uses when it reads the URL of a request.
constexpr unsigned int kTransferFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

// One part of the URL, or none when libcurl has none (or cannot say).
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_library().url_get(handle, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_library().free(text);
    return out;
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char p, char t) { return p == ((t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t); });
}

}  // namespace

namespace request_url {
namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// The name libcurl connects to for `host`: outside ASCII, converted with
// libidn2 in the process's locale, as libcurl converts a name before it
// connects (UTS #46 processing of the normalised name, non-transitional
// first, transitional where that fails).
std::string ascii_host(const std::string& host) {
    const auto& curl = curl_library();
    if (is_ascii(host) || curl.idn2_lookup_ul == nullptr) return host;
    constexpr int kNfcInput = 1;
    constexpr int kTransitional = 4;
    constexpr int kNonTransitional = 8;
    for (const int flags : {kNfcInput | kNonTransitional, kTransitional}) {
        char* converted = nullptr;
        if (curl.idn2_lookup_ul(host.c_str(), &converted, flags) == 0 && converted != nullptr) {
            std::string out = ascii_lower(converted);
            curl.idn2_free(converted);
            return out;
        }
        if (converted != nullptr) curl.idn2_free(converted);
    }
    return host;
}

// 127.0.0.0/8 and 0.0.0.0, in host order.
bool names_this_machine(std::uint32_t ipv4) { return (ipv4 >> 24) == 127 || ipv4 == 0; }

// "localhost" and names under it, with or without a trailing dot: this
// machine by definition of the name, whatever a resolver might answer.
bool is_localhost_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost") return true;
    constexpr std::string_view kSuffix = ".localhost";
    if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) return false;
    const std::string_view labels = name.substr(0, name.size() - kSuffix.size());
    return !labels.starts_with('.') && !labels.ends_with('.') && labels.find("..") == std::string_view::npos;
}

}  // namespace
}  // namespace request_url

bool RequestUrl::is_loopback() const {
    const std::string& name = connect_host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        if (zone) return false;
        in6_addr address{};
        const std::string inner = name.substr(1, name.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
        if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return true;
        if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, &address.s6_addr[12], sizeof mapped);
        return request_url::names_this_machine(ntohl(mapped));
    }
    // The resolver reads a name made only of numbers as an address, in any
    // of the shorthand forms (a name converted from outside ASCII reaches
    // it unnormalised: "１２７.1" is "127.1").
    in_addr address{};
    if (inet_aton(name.c_str(), &address) != 0) return request_url::names_this_machine(ntohl(address.s_addr));
    return request_url::is_localhost_name(name);
}

std::optional<std::string> RequestUrl::loopback_pin() const {
    if (!request_url::is_localhost_name(connect_host)) return std::nullopt;
    return connect_host + ":" + std::to_string(port) + ":127.0.0.1,[::1]";
}

std::string RequestUrl::origin() const {
    std::string out = scheme + "://" + host;
    if (explicit_port) out += ":" + std::to_string(port);
    return out;
}

std::optional<RequestUrl> read_request_url(std::string_view url) {
    // libcurl takes a C string (a NUL would cut it short) and the HTTP
    // client refuses control characters outright.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return std::nullopt;
    }
    const auto& curl = curl_library();
    UrlHandle handle(curl.url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    if (curl.url_set(handle.get(), CURLUPART_URL, text.c_str(), kTransferFlags) != CURLUE_OK) return std::nullopt;

    RequestUrl out;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    out.scheme = ascii_lower(std::move(*scheme));
    // The client sends only to a scheme written out in full: libcurl would
    // guess one for a URL without it.
    if ((out.scheme != "http" && out.scheme != "https") || !starts_with_ascii_nocase(url, out.scheme + "://")) {
        return std::nullopt;
    }
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    out.host = ascii_lower(*host);
    if (out.host != *host && curl.url_set(handle.get(), CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    out.connect_host = request_url::ascii_host(out.host);
    out.zone = part(handle.get(), CURLUPART_ZONEID);
    const auto port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return std::nullopt;
    try {
        const unsigned long number = std::stoul(*port);
        if (number > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(number);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    out.explicit_port = part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).has_value();
    out.has_userinfo = part(handle.get(), CURLUPART_USER).has_value() ||
                       part(handle.get(), CURLUPART_PASSWORD).has_value() ||
                       part(handle.get(), CURLUPART_OPTIONS).has_value();
    out.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    if (out.path.empty()) out.path = "/";
    out.query = part(handle.get(), CURLUPART_QUERY);

    if (curl.url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    auto written = part(handle.get(), CURLUPART_URL);
    if (!written) return std::nullopt;
    out.text = std::move(*written);

    if (curl.url_set(handle.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
        curl.url_set(handle.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto prefix = part(handle.get(), CURLUPART_URL);
    if (!prefix || prefix->empty() || prefix->back() != '/') return std::nullopt;
    prefix->pop_back();
    out.prefix = std::move(*prefix);
    return out;
}

}  // namespace ralo_runtime
