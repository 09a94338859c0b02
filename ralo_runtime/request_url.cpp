#include "ralo_runtime/request_url.hpp"

#include "ralo_runtime/detail/curl_library.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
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

bool RequestUrl::is_loopback() const {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        if (zone) return false;
        in6_addr address{};
        const std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    return host == "localhost";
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
