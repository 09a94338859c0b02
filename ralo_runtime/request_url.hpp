#pragma once

// A URL read the way the HTTP client reads it when it sends a request there:
// libcurl's own parser with the client's flags, so the host judged here is
// the host the request goes to. Whatever decides where a secret may travel
// (this machine or not, https or not, the same origin or not) decides on
// this reading; a second parser that splits the authority elsewhere would
// judge one host and let the request reach another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_runtime {

struct RequestUrl {
    // The URL as the same parser writes it back, without a fragment and with
    // the host in lower case: the text to send, so that what was judged is
    // what goes out.
    std::string text;
    // "http" or "https".
    std::string scheme;
    // The host connected to, in lower case: an IPv4 address in dotted
    // decimal form however it was written, an IPv6 address in brackets.
    std::string host;
    // What the client connects to: the host, a name outside ASCII converted
    // to its ASCII form as libcurl converts it before connecting (in the
    // process's locale), "localhost" for "ＬＯＣＡＬＨＯＳＴ"; the host as
    // written where libcurl has no conversion or the name has none.
    std::string connect_host;
    // An IPv6 zone ("%eth0"), without its "%".
    std::optional<std::string> zone;
    // The port connected to; the scheme's default where none is written.
    std::uint16_t port = 0;
    // Whether a port other than the scheme's default is written.
    bool explicit_port = false;
    bool has_userinfo = false;
    // "scheme://[userinfo@]host[:port]" as written back: what a path is
    // appended to for another request to the same place.
    std::string prefix;
    // The path as sent: "/" at least, dot segments resolved.
    std::string path;
    std::optional<std::string> query;

    bool is_https() const noexcept { return scheme == "https"; }

    // Whether the request stays on this machine, however the URL names it:
    // an address in 127.0.0.0/8, the address 0.0.0.0 (connected to, it is
    // this machine), [::1], [::], an IPv4-mapped form of one of those
    // ([::ffff:127.0.0.1]), or the name "localhost" or one ending in
    // ".localhost", each also with a trailing dot. The names are pinned to
    // the loopback addresses when sent (`loopback_pin`), so no resolver
    // can send them elsewhere. An address with a zone does not count, nor a
    // dotted address with a trailing dot (a name for the resolver).
    bool is_loopback() const;

    // For a loopback name, the entry that makes libcurl resolve it to the
    // loopback addresses ("name:port:127.0.0.1,[::1]", CURLOPT_RESOLVE);
    // nothing for an address or another name.
    std::optional<std::string> loopback_pin() const;

    // "scheme://host[:port]", the default port left out: what two URLs must
    // share to be of one origin.
    std::string origin() const;
};

// The URL as the HTTP client would read it, or nothing when the client
// would refuse it: no http:// or https:// scheme, a control character, a
// host libcurl does not accept, a port out of range. Loads libcurl on first
// use; throws Error only when libcurl cannot be loaded.
std::optional<RequestUrl> read_request_url(std::string_view url);

}  // namespace ralo_runtime
