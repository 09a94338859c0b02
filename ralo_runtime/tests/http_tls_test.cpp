// HTTPS through the test seam: a real host name redirected to a loopback
// server whose certificate authority is trusted only on request.

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ralo_runtime {
namespace {

using ralo_test::LoopbackServer;
using ralo_test::Reply;

struct SeamReset {
    ~SeamReset() { testing::reset_http_overrides(); }
};

// The error text of a request expected to fail ("" when it succeeded).
std::string failure_of(std::string url) {
    try {
        Request r;
        r.url = std::move(url);
        block_on(http_client().send(std::move(r)));
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

Task<std::pair<int, std::string>> fetch_url(std::string url) {
    Request r;
    r.url = std::move(url);
    auto response = co_await http_client().send(std::move(r));
    auto body = co_await response->read_all();
    co_return std::pair<int, std::string>{response->status(), *body};
}

TEST(HttpTls, RedirectedHostVerifiesAgainstTheExtraRootOnly) {
    SeamReset reset;
    LoopbackServer server(ralo_test::TlsConfig{{"api.example.test"}});
    testing::redirect_host("api.example.test", 443, "127.0.0.1", server.port());
    testing::redirect_host("other.example.test", 443, "127.0.0.1", server.port());

    // The system roots do not know the test authority: refused.
    EXPECT_THAT(failure_of("https://api.example.test/v1/ping"), ::testing::HasSubstr("certificate"));

    testing::trust_extra_ca_file(server.ca_file());
    server.enqueue(Reply::text(200, "secure"));
    EXPECT_EQ(block_on(fetch_url("https://api.example.test/v1/ping")),
              (std::pair<int, std::string>{200, "secure"}));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/ping");
    EXPECT_EQ(reqs[0].header("host"), "api.example.test");

    // Trusted authority, but a name the certificate does not carry: refused.
    EXPECT_THAT(failure_of("https://other.example.test/"), ::testing::HasSubstr("other.example.test"));
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace ralo_runtime
