// The HTTP client against nghttpd, a server that speaks only HTTP/2 over TLS
// (it refuses a connection whose ALPN did not choose h2): every answer from it
// proves the client negotiated HTTP/2. nghttpd comes with the Debian package
// nghttp2-server, which scripts/setup installs; without it these tests fail.

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/process.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace ralo_runtime {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "h2.example.test";
constexpr std::size_t kBigSize = 300 * 1024;
// Far more than the client buffers and the sockets hold, so the body cannot
// have arrived whole when the test cancels it. Sparse: costs no disk.
constexpr std::uintmax_t kHugeSize = std::uintmax_t{256} << 20;

// A connection to 127.0.0.1:`port` is accepted (closed again at once).
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(20261213);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string url(const std::string& path) { return std::string("https://") + kHost + path; }

// The status and whole body of a GET. A stalled connection fails the call
// instead of hanging the test.
std::pair<int, std::string> fetch(const std::string& path) {
    return block_on([](std::string u) -> Task<std::pair<int, std::string>> {
        Request r;
        r.url = std::move(u);
        r.timeout = 60s;
        auto response = co_await http_client().send(std::move(r));
        auto body = co_await response->read_all();
        co_return std::pair<int, std::string>{response->status(), body.value_or("<cancelled>")};
    }(url(path)));
}

// What a reader of a long body saw; shared with the thread that cancels it.
struct ReadProgress {
    std::atomic<std::uintmax_t> received{0};
    std::atomic<bool> started{false};  // enough of the body came (or the call ended early)
    std::optional<bool> cancelled;     // how the body ended; nullopt: the head never came
    std::string failure;               // the error the call threw
};

// Reads the body of a GET until it ends or `token` is cancelled.
Task<void> read_until_cancelled(std::string u, CancellationToken token, ReadProgress& progress) {
    Request r;
    r.url = std::move(u);
    auto response = co_await http_client().send(std::move(r), token);
    if (response) {
        EXPECT_EQ(response->status(), 200);
        for (;;) {
            auto chunk = co_await response->next_chunk(token);
            if (!chunk || chunk->end) {
                progress.cancelled = !chunk.has_value();
                break;
            }
            progress.received += chunk->data.size();
            if (progress.received >= 256 * 1024) progress.started = true;
        }
    }
    progress.started = true;
}

class HttpH2Test : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ralo-h2-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        const auto docroot = dir_ / "htdocs";
        std::filesystem::create_directory(docroot);
        big_ = random_bytes(kBigSize);
        std::ofstream(docroot / "big.bin", std::ios::binary) << big_;
        std::ofstream(docroot / "small.txt", std::ios::binary) << "small and sound\n";
        std::ofstream(docroot / "huge.bin", std::ios::binary).close();
        std::filesystem::resize_file(docroot / "huge.bin", kHugeSize);
        const auto certs = ralo_test::write_test_certificates(dir_.string(), {kHost});

        // The chosen port may be taken by the time nghttpd binds it: it then
        // exits and another port is tried.
        for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
            const std::uint16_t port = free_port();
            ASSERT_NE(port, 0) << "no free port on 127.0.0.1";
            try {
                server_ = Command("nghttpd")
                              .args({"--address=127.0.0.1", "--htdocs=" + docroot.string(), std::to_string(port),
                                     certs.key_file, certs.cert_file})
                              .stdin_to(Stdio::null)
                              .stdout_to(Stdio::null)
                              .kill_on_drop()
                              .spawn();
            } catch (const Error& e) {
                FAIL() << "cannot start nghttpd (" << e.what()
                       << "): install the Debian package nghttp2-server (scripts/setup does)";
            }
            for (int i = 0; i < 1000; ++i) {
                if (server_->try_wait()) break;  // it could not listen
                if (accepts(port)) {
                    port_ = port;
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            if (!port_) stop_server();
        }
        ASSERT_TRUE(port_) << "nghttpd did not start listening on 127.0.0.1";
        testing::redirect_host(kHost, 443, "127.0.0.1", *port_);
        testing::trust_extra_ca_file(certs.ca_file);
    }

    void TearDown() override {
        stop_server();
        testing::reset_http_overrides();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    void stop_server() {
        if (!server_) return;
        server_->kill();  // also ends a stopped process
        block_on(server_->wait());
        server_.reset();
    }

    // Freezes or resumes the server process.
    void signal_server(int sig) { ASSERT_EQ(::kill(server_->id(), sig), 0); }

    std::filesystem::path dir_;
    std::optional<Child> server_;
    std::optional<std::uint16_t> port_;
    std::string big_;
};

// The protocol version of the answer to a POST, or the error's text.
std::string h2_test_version_of(const std::string& u, std::optional<HttpVersion> wanted) {
    try {
        return block_on([](std::string u, std::optional<HttpVersion> wanted) -> Task<std::string> {
            Request r;
            r.method = "POST";
            r.url = std::move(u);
            r.body = std::string("x");
            r.timeout = 60s;
            r.http_version = wanted;
            auto response = co_await http_client().send(std::move(r));
            (void)co_await response->read_all();
            co_return response->http_version() == HttpVersion::Http2 ? "h2" : "other";
        }(u, wanted));
    } catch (const Error& e) {
        return std::string("error: ") + e.what();
    }
}

TEST_F(HttpH2Test, ForcedAndNegotiatedProtocolVersions) {
    EXPECT_EQ(h2_test_version_of(url("/small.txt"), std::nullopt), "h2");
    EXPECT_EQ(h2_test_version_of(url("/small.txt"), HttpVersion::Http2), "h2");
    // Kept on HTTP/1.1, the request reaches a server that speaks only h2 and
    // is turned away rather than quietly sent over HTTP/2.
    EXPECT_EQ(h2_test_version_of(url("/small.txt"), HttpVersion::Http1_1).rfind("error: ", 0), 0U);
}

TEST_F(HttpH2Test, BodiesArriveWholeAndInOrderOnSequentialRequests) {
    const auto [status, body] = fetch("/big.bin");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.size(), big_.size());
    EXPECT_TRUE(body == big_) << "the body differs from the file";

    EXPECT_EQ(fetch("/small.txt"), (std::pair<int, std::string>{200, "small and sound\n"}));
    EXPECT_EQ(fetch("/missing").first, 404);
    // And the first file again, after the others on the same client.
    EXPECT_TRUE(fetch("/big.bin").second == big_);
}

// The server is frozen mid-body, so the body can only end by the cancel; the
// call must return, and the client must go on working once the server runs
// again (the cancelled stream must not hold up the shared connection).
TEST_F(HttpH2Test, CancelMidBodyReturnsAndTheNextRequestWorks) {
    CancellationToken token;
    ReadProgress progress;
    std::thread caller([&] {
        try {
            block_on(read_until_cancelled(url("/huge.bin"), token, progress));
        } catch (const std::exception& e) {
            progress.failure = e.what();
            progress.started = true;
        }
    });
    for (int i = 0; i < 2000 && !progress.started; ++i) std::this_thread::sleep_for(5ms);
    signal_server(SIGSTOP);
    // Let the reader drain what was already on its way, so that it waits for
    // data that will not come (bounded; the outcome does not depend on it).
    for (int i = 0; i < 100; ++i) {
        const auto before = progress.received.load();
        std::this_thread::sleep_for(20ms);
        if (progress.received.load() == before) break;
    }
    token.cancel();
    caller.join();
    signal_server(SIGCONT);

    ASSERT_EQ(progress.failure, "");
    ASSERT_TRUE(progress.cancelled.has_value()) << "the response head never arrived";
    EXPECT_TRUE(*progress.cancelled) << "the body ended without the cancel";
    EXPECT_GE(progress.received.load(), 256u * 1024);
    EXPECT_LT(progress.received.load(), kHugeSize);

    EXPECT_TRUE(fetch("/big.bin").second == big_);
    EXPECT_EQ(fetch("/small.txt"), (std::pair<int, std::string>{200, "small and sound\n"}));
}

}  // namespace
}  // namespace ralo_runtime
