// URLs read as the HTTP client sends them: look-alike hosts, user
// information, backslashes, percent-encoded and shorthand addresses.
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/request_url.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ralo_runtime {
namespace {

int status_of_get(std::string url) {
    return block_on([](std::string target) -> Task<int> {
        Request request;
        request.url = std::move(target);
        auto response = co_await http_client().send(std::move(request));
        co_return response ? response->status() : -1;
    }(std::move(url)));
}

struct UrlCase {
    std::string url;
    std::string host;  // as connected to
    std::uint16_t port;
    bool loopback;
    std::string origin;
    std::string path = "/";
};

// What decides where a request may go reads the host the request reaches.
TEST(RequestUrl, LookAlikeHostsAreReadAsTheRequestGoes) {
    const UrlCase cases[] = {
        // A dotted quad followed by more of a name is a name.
        {"http://127.0.0.1.auth.example:8080/token", "127.0.0.1.auth.example", 8080, false,
         "http://127.0.0.1.auth.example:8080", "/token"},
        {"http://127.0.0.1evil/x", "127.0.0.1evil", 80, false, "http://127.0.0.1evil", "/x"},
        {"http://127.0.0.1-x.example/", "127.0.0.1-x.example", 80, false, "http://127.0.0.1-x.example"},
        {"http://127.0.0.1%2eauth.example/", "127.0.0.1.auth.example", 80, false, "http://127.0.0.1.auth.example"},
        // Other spellings of a loopback address are that address.
        {"http://127.1/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://0x7f.1:9/", "127.0.0.1", 9, true, "http://127.0.0.1:9"},
        {"http://0177.0.0.1/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://2130706433/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://%31%32%37.0.0.1/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://127.9.8.7/", "127.9.8.7", 80, true, "http://127.9.8.7"},
        {"http://LocalHost:8080/", "localhost", 8080, true, "http://localhost:8080"},
        {"http://[::1]:8080/", "[::1]", 8080, true, "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", 80, true, "http://[::1]"},
        // A dotted address with a trailing dot is a name for the resolver,
        // and an address with a zone does not count.
        {"http://127.0.0.1./", "127.0.0.1.", 80, false, "http://127.0.0.1."},
        {"http://[::1%25lo]/", "[::1]", 80, false, "http://[::1]"},
        // In the C locale the client cannot convert a name outside ASCII
        // (and refuses to send): it is not judged as one.
        {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", 80, false,
         "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1"},
        // User information, backslashes, queries and fragments before an "@".
        {"http://127.0.0.1@auth.example/", "auth.example", 80, false, "http://auth.example"},
        {"http://127.0.0.1:80@auth.example/", "auth.example", 80, false, "http://auth.example"},
        {"http://127.0.0.1\\@auth.example/", "auth.example", 80, false, "http://auth.example"},
        {"http://auth.example\\@127.0.0.1/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://127.0.0.1#@auth.example/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        {"http://127.0.0.1?@auth.example/", "127.0.0.1", 80, true, "http://127.0.0.1"},
        // A third slash before the host.
        {"http:///auth.example/token", "auth.example", 80, false, "http://auth.example", "/token"},
        // Case, default ports and dot segments.
        {"HTTPS://Auth.Example:443/a/../b", "auth.example", 443, false, "https://auth.example", "/b"},
        {"https://auth.example:8443", "auth.example", 8443, false, "https://auth.example:8443"},
    };
    for (const auto& c : cases) {
        const auto url = read_request_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->is_loopback(), c.loopback) << c.url;
        EXPECT_EQ(url->origin(), c.origin) << c.url;
        EXPECT_EQ(url->path, c.path) << c.url;
        // Read again, the text it writes back is the same place.
        const auto again = read_request_url(url->text);
        ASSERT_TRUE(again.has_value()) << c.url;
        EXPECT_EQ(again->text, url->text) << c.url;
        EXPECT_EQ(again->origin(), url->origin()) << c.url;
        EXPECT_EQ(again->is_loopback(), url->is_loopback()) << c.url;
    }
}

TEST(RequestUrl, PartsAndTheTextToSend) {
    const auto url = read_request_url("HTTP://u:p@Auth.Example:8080/a/./b/?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "http");
    EXPECT_FALSE(url->is_https());
    EXPECT_TRUE(url->has_userinfo);
    EXPECT_TRUE(url->explicit_port);
    EXPECT_EQ(url->path, "/a/b/");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->prefix, "http://u:p@auth.example:8080");
    EXPECT_EQ(url->text, "http://u:p@auth.example:8080/a/b/?q=1");

    const auto plain = read_request_url("https://auth.example");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->is_https());
    EXPECT_FALSE(plain->has_userinfo);
    EXPECT_FALSE(plain->explicit_port);
    EXPECT_EQ(plain->query, std::nullopt);
    EXPECT_EQ(plain->prefix, "https://auth.example");
    EXPECT_EQ(plain->text, "https://auth.example/");

    const auto zoned = read_request_url("http://[fe80::1%25eth0]:81/");
    ASSERT_TRUE(zoned);
    EXPECT_EQ(zoned->zone, "eth0");
    EXPECT_EQ(zoned->host, "[fe80::1]");
}

// What the HTTP client refuses to send to is no URL to judge.
TEST(RequestUrl, WhatTheClientRefusesIsNotRead) {
    using namespace std::string_literals;
    for (const std::string& url : {""s,
                                   "127.0.0.1/token"s,
                                   "//127.0.0.1/"s,
                                   "http:/127.0.0.1/"s,
                                   "http:127.0.0.1/"s,
                                   "ftp://127.0.0.1/"s,
                                   "ws://127.0.0.1/"s,
                                   "http://127.0.0.1:99999/"s,
                                   "http://127.0.0.1:8080:90/"s,
                                   "http://127.0.0.1 /"s,
                                   "http://127.0.0.1/\n"s,
                                   "http://127.0.0.1\t/"s,
                                   "http://a:b@/"s,
                                   "http:////127.0.0.1/"s,
                                   "http://[::1]x/"s,
                                   "http://127.0.0.1;evil/"s,
                                   "http://localhost\0.evil/"s}) {
        EXPECT_FALSE(read_request_url(url).has_value()) << url;
    }
}

// The loopback verdict holds where the client really connects: each of
// these spellings reaches the server listening on 127.0.0.1, as written
// and as written back.
TEST(RequestUrl, LoopbackSpellingsReachTheLoopbackServer) {
    ralo_test::LoopbackServer server;
    server.set_handler([](const ralo_test::RecordedRequest&) { return ralo_test::Reply::text(200, "seen"); });
    const std::string port = std::to_string(server.port());
    for (const std::string& host : {std::string("127.1"), std::string("0x7f.1"), std::string("0177.0.0.1"),
                                    std::string("2130706433"), std::string("%31%32%37.0.0.1"),
                                    std::string("auth.example\\@127.0.0.1")}) {
        const std::string written = "http://" + host + ":" + port + "/seen";
        const auto url = read_request_url(written);
        ASSERT_TRUE(url) << written;
        EXPECT_TRUE(url->is_loopback()) << written;
        for (const std::string& sent : {written, url->text}) {
            const auto before = server.requests().size();
            EXPECT_EQ(status_of_get(sent), 200) << sent;
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), before + 1) << sent;
            EXPECT_EQ(requests.back().header("host"), "127.0.0.1:" + port) << sent;
        }
    }
}

// Every spelling that names this machine, as the client reads it, and
// look-alikes that name another host.
TEST(RequestUrl, SpellingsOfThisMachine) {
    struct Case {
        const char* url;
        bool loopback;
    };
    static constexpr Case kCases[] = {
        {"http://0.0.0.0:9/", true},
        {"http://0/", true},
        {"http://0x0/", true},
        {"http://localhost./", true},
        {"http://LOCALHOST./", true},
        {"http://a.localhost/", true},
        {"http://A.b.LocalHost./", true},
        {"http://localhost%2e/", true},
        {"http://[::]/", true},
        {"http://[0:0:0:0:0:0:0:0]/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://[::FFFF:7f00:1]/", true},
        {"http://[::ffff:127.8.9.10]/", true},
        {"http://[::ffff:0.0.0.0]/", true},
        // Other hosts.
        {"http://0.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::127.0.0.1]/", false},
        {"http://[::ffff:128.0.0.1]/", false},
        {"http://[fe80::1]/", false},
        {"http://localhost.example/", false},
        {"http://localhostx/", false},
        {"http://xlocalhost/", false},
        {"http://localhost../", false},
        {"http://a..localhost/", false},
        {"http://localhost.localdomain.example/", false},
    };
    for (const auto& c : kCases) {
        const auto url = read_request_url(c.url);
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(url->is_loopback(), c.loopback) << c.url;
    }
}

// Sets the proxy variables of the environment for one test and puts back
// what was there.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        ::setenv("http_proxy", proxy.c_str(), 1);
    }
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                             "NO_PROXY"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A server answering "direct" and a proxy from the environment answering
// "proxied", for as long as the value lives.
struct TargetBehindProxy {
    TargetBehindProxy() {
        target.set_handler([](const ralo_test::RecordedRequest&) { return ralo_test::Reply::text(200, "direct"); });
        proxy.set_handler([](const ralo_test::RecordedRequest&) { return ralo_test::Reply::text(200, "proxied"); });
    }
    ralo_test::LoopbackServer target;
    ralo_test::LoopbackServer proxy;
    ProxyEnvironment environment{proxy.url()};
};

// A URL naming this machine never goes through a proxy from the
// environment: the proxy would get whatever it carries in clear and fetch
// it from its own loopback. Each spelling below goes direct: those that lead
// to 127.0.0.1 reach the server there, the IPv6 ones (no server on ::1) fail
// to connect, and none reaches the proxy. Other hosts still go through it.
TEST(HttpClientProxy, ALoopbackUrlIsReachedDirectly) {
    struct Case {
        const char* host;
        bool reaches_ipv4;
    };
    static constexpr Case kCases[] = {
        {"127.0.0.1", true},        {"localhost", true},          {"127.1", true},
        {"0.0.0.0", true},          {"0", true},                  {"localhost.", true},
        {"LOCALHOST.", true},       {"a.localhost", true},        {"A.LocalHost.", true},
        {"[::ffff:127.0.0.1]", true}, {"[::ffff:7f00:1]", true},  {"[::ffff:0.0.0.0]", true},
        {"[::1]", false},           {"[0:0:0:0:0:0:0:1]", false}, {"[::]", false},
    };
    const TargetBehindProxy servers;
    auto& target = servers.target;
    auto& proxy = servers.proxy;
    const std::string port = std::to_string(target.port());
    for (const auto& c : kCases) {
        const std::string url = std::string("http://") + c.host + ":" + port + "/token?code=secret";
        const auto read = read_request_url(url);
        ASSERT_TRUE(read) << url;
        EXPECT_TRUE(read->is_loopback()) << url;
        const auto before = target.requests().size();
        if (c.reaches_ipv4) {
            EXPECT_EQ(status_of_get(url), 200) << url;
        } else {
            // Nothing listens on ::1 here: refused, not proxied.
            EXPECT_THROW(status_of_get(url), Error) << url;
        }
        EXPECT_EQ(target.requests().size(), before + (c.reaches_ipv4 ? 1 : 0)) << url;
        EXPECT_TRUE(proxy.requests().empty()) << url;
    }
    // A look-alike name is another host: the proxy is asked for it.
    EXPECT_EQ(status_of_get("http://127.0.0.1.auth.example:" + port + "/x"), 200);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://127.0.0.1.auth.example:" + port + "/x");
}

// Sets the process's character type locale for one test and puts back the
// one before: libcurl converts a name outside ASCII in that locale.
class CtypeLocale {
public:
    explicit CtypeLocale(const char* name) {
        const char* current = std::setlocale(LC_CTYPE, nullptr);
        saved_ = current ? current : "C";
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    bool ok() const noexcept { return ok_; }

private:
    std::string saved_;
    bool ok_ = false;
};

// Names outside ASCII are judged as the client converts them before it
// connects: full-width letters and digits are the ASCII ones.
TEST(HttpClientProxy, NamesOutsideAsciiAreJudgedAsConverted) {
    const CtypeLocale locale("C.UTF-8");
    if (!locale.ok()) GTEST_SKIP() << "no C.UTF-8 locale here";
    struct Case {
        const char* host;
        bool direct;
    };
    static constexpr Case kCases[] = {
        {"\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93"
         "\xef\xbd\x94",
         true},                                                        // full-width "localhost"
        {"a.\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93"
         "\xef\xbd\x94\xe3\x80\x82",
         true},                                                        // "a.localhost" with an ideographic full stop
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1", true},     // full-width "127"
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1", true},         // "127.1"
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1.auth.example", false},
    };
    const TargetBehindProxy servers;
    auto& target = servers.target;
    auto& proxy = servers.proxy;
    const std::string port = std::to_string(target.port());
    for (const auto& c : kCases) {
        const std::string url = std::string("http://") + c.host + ":" + port + "/token";
        const auto read = read_request_url(url);
        ASSERT_TRUE(read) << url;
        EXPECT_EQ(read->is_loopback(), c.direct) << url;
        const auto direct = target.requests().size();
        const auto proxied = proxy.requests().size();
        EXPECT_EQ(status_of_get(url), 200) << url;
        EXPECT_EQ(target.requests().size(), direct + (c.direct ? 1 : 0)) << url;
        EXPECT_EQ(proxy.requests().size(), proxied + (c.direct ? 0 : 1)) << url;
    }
}

}  // namespace
}  // namespace ralo_runtime
