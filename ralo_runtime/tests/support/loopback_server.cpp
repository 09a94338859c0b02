#include "ralo_runtime/tests/support/loopback_server.hpp"

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/http_status.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ralo_test {
namespace {

using namespace std::chrono_literals;

// Limit on bytes buffered while a line still lacks its CRLF. read_line() tests it before each
// further read, so it bounds a single line, and the buffer can pass it by up to one read.
constexpr std::size_t kMaxHead = 64 * 1024;

// Returns a view into the caller's characters, so the result must not outlive them. A carriage
// return is stripped only at the end.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Why a connection ended.
enum class End { peer_closed, server_closed };

// These two are thrown so that the I/O helpers and the lambdas in serve() can end a connection
// from any depth. Neither derives from std::exception, so the handler for malformed requests does
// not catch them.
struct PeerGone {};    // thrown inside serve() when the client went away
struct ServerStop {};  // thrown inside serve() when the script or stop() closes

// --- Test certificates ----------------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const noexcept { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("loopback server TLS setup: ") + what);
}

// Builds the extension from OpenSSL's textual configuration syntax. The context names both
// certificates because some values are computed from them: "hash" from the subject's public key,
// "keyid" from the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here still
    // has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, which leaves room for small clock differences, and ends
    // seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    // The public key has to be set before the extensions are added, since the "hash" key
    // identifier is computed from it.
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself, so its subject name, set
    // just above, also becomes the issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    for (const auto& [nid, value] : extensions) add_ext(cert.get(), signer, nid, value);
    // Signing comes last because the signature covers all the fields set before it. X509_sign
    // returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

int select_http1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
    // ALPN lists are length-prefixed: the byte 8, then the eight characters of the name. The `- 1`
    // below drops the literal's terminating null, leaving 9 bytes.
    static const unsigned char http1[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, http1, sizeof http1 - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
        // Without a common protocol the handshake goes on with no ALPN answer instead of failing.
        return SSL_TLSEXT_ERR_NOACK;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TestCertificates write_test_certificates(const std::string& dir, const std::vector<std::string>& dns_names) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    check(ca_key && leaf_key, "key generation");
    // The authority must be built first: the leaf copies its issuer name and its key identifier
    // and is signed with its key. That key is never written to disk, so no further certificate can
    // be signed once this function returns.
    Cert ca = make_cert(ca_key.get(), "ralo loopback test CA", nullptr, nullptr, 1,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    std::string san;
    for (const auto& name : dns_names) san += "DNS:" + name + ",";
    san += "IP:127.0.0.1";
    Cert leaf = make_cert(leaf_key.get(), "loopback", ca.get(), ca_key.get(), 2,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_key_identifier, "hash"},
                           {NID_authority_key_identifier, "keyid"},
                           {NID_subject_alt_name, san}});

    TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
    const auto write_pem = [](const std::string& path, const auto& write) {
        FILE* f = std::fopen(path.c_str(), "w");
        check(f != nullptr, "PEM file");
        const bool written = write(f);
        // fclose comes first in the condition so that the file is closed even when writing failed.
        // Its result counts too, since buffered data may only reach the disk, and fail, at this
        // point.
        check(std::fclose(f) == 0 && written, "PEM file");
    };
    write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, leaf.get()) == 1; });
    write_pem(out.key_file, [&](FILE* f) {
        return PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ralo_runtime::header_name_equals(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (ralo_runtime::header_name_equals(n, name)) out.push_back(v);
    }
    return out;
}

// --- Reply ------------------------------------------------------------------

Reply& Reply::reason(std::string text) {
    reason_ = std::move(text);
    return *this;
}
Reply& Reply::header(std::string name, std::string value) {
    // Headers keep their order and duplicates; serve() writes them as given, ahead of any framing
    // header it adds itself.
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}
Reply& Reply::chunked() {
    framing_ = Framing::chunked;
    return *this;
}
Reply& Reply::until_close() {
    framing_ = Framing::close;
    return *this;
}
Reply& Reply::chunk(std::string data) {
    // The steps share one list, so data, pauses and closes play in the order of the calls. An
    // empty text is stored but writes nothing.
    steps_.push_back({Step::Kind::data, std::move(data), {}});
    return *this;
}
Reply& Reply::delay(std::chrono::milliseconds pause) {
    steps_.push_back({Step::Kind::delay, {}, pause});
    return *this;
}
Reply& Reply::stall() {
    steps_.push_back({Step::Kind::stall, {}, {}});
    return *this;
}
Reply& Reply::stall_before_head() {
    // This is a flag and not a step because the steps are played only after the head has been
    // written.
    stall_head_ = true;
    return *this;
}
Reply& Reply::close() {
    steps_.push_back({Step::Kind::close, {}, {}});
    return *this;
}
Reply& Reply::reset() {
    steps_.push_back({Step::Kind::reset, {}, {}});
    return *this;
}
Reply& Reply::before_request_body() {
    early_ = true;
    return *this;
}
Reply& Reply::await_request_body() {
    steps_.push_back({Step::Kind::await_body, {}, {}});
    return *this;
}

// With events {"a", "b"} and a gap of 20 ms the steps are: chunk "a\n\n", delay 20 ms, chunk
// "b\n\n". There is no pause before the first event or after the last.
Reply Reply::sse(std::vector<std::string> events, std::chrono::milliseconds gap) {
    Reply r(200);
    r.header("content-type", "text/event-stream").header("cache-control", "no-cache").chunked();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0 && gap.count() > 0) r.delay(gap);
        r.chunk(std::move(events[i]) + "\n\n");
    }
    return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    // The framing stays at its default, so the single chunk's size becomes the Content-Length.
    Reply r(status);
    r.header("content-type", std::move(content_type)).chunk(std::move(body));
    return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

// --- Connection I/O -----------------------------------------------------------

struct LoopbackServer::Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() {
        // The TLS object goes before its descriptor. SSL_set_fd does not hand over ownership of
        // the descriptor, so it is closed here in both modes.
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
    }

    int fd;
    SSL* ssl = nullptr;
    std::string buffer;  // bytes read but not yet consumed

    // Reads more bytes into `buffer`; false on end of file.
    bool fill() {
        char tmp[16 * 1024];
        if (ssl != nullptr) {
            const int n = SSL_read(ssl, tmp, sizeof tmp);
            // Any TLS failure is reported as end of file, just as a receive error is for plain TCP
            // below; callers treat both as the peer being gone.
            if (n <= 0) return false;
            buffer.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
        for (;;) {
            ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n > 0) {
                buffer.append(tmp, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    // Returns the next line without its CRLF and leaves the bytes after it in `buffer`. With "a:
    // b\r\nxyz" buffered it returns "a: b" and keeps "xyz", which may be the start of a body or of
    // the next request.
    std::string read_line() {
        for (;;) {
            auto pos = buffer.find("\r\n");
            if (pos != std::string::npos) {
                std::string line = buffer.substr(0, pos);
                buffer.erase(0, pos + 2);
                return line;
            }
            if (buffer.size() > kMaxHead || !fill()) throw PeerGone{};
        }
    }

    void write_all(std::string_view data) {
        if (ssl != nullptr) {
            // On a blocking socket without partial writes enabled, SSL_write returns after taking
            // the whole text, so no loop is needed. Empty text is skipped, as a result of 0 would
            // be mistaken for a lost peer.
            if (!data.empty() && SSL_write(ssl, data.data(), static_cast<int>(data.size())) <= 0) throw PeerGone{};
            return;
        }
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw PeerGone{};
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Waits (bounded) until the peer acknowledged every byte written, then
    // drops the socket with a zero linger time, so the kernel answers with a
    // reset. The descriptor is pointed at /dev/null rather than closed, so
    // its number stays this connection's until the destructor closes it.
    void reset() {
        // TIOCOUTQ gives the bytes not yet acknowledged. The wait matters because a reset discards
        // data still queued; at one millisecond a turn it gives up after roughly two seconds.
        for (int i = 0; i < 2000; ++i) {
            int unsent = 0;
            if (::ioctl(fd, TIOCOUTQ, &unsent) != 0 || unsent == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, fd);
            ::close(null);
        }
    }

    // The peer has shut its side (checked without blocking).
    bool peer_hung_up() const {
        // Asks for POLLRDHUP alone, so unread request bytes do not count as a hang-up. POLLHUP and
        // POLLERR are reported without being asked for.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
};

// --- LoopbackServer -------------------------------------------------------------

LoopbackServer::LoopbackServer() { listen(); }

LoopbackServer::LoopbackServer(TlsConfig tls) {
    // mkdtemp replaces the X characters in place, hence a writable array and not a string literal.
    char dir[] = "/tmp/ralo-loopback-XXXXXX";
    check(::mkdtemp(dir) != nullptr, "temporary directory");
    ca_dir_ = dir;
    const TestCertificates certs = write_test_certificates(ca_dir_, tls.dns_names);
    ca_file_ = certs.ca_file;

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    // Ownership passes to tls_ before the next check can throw, so the context is freed on failure
    // too. The deleter restores the type that shared_ptr<void> hides from the header.
    tls_ = std::shared_ptr<void>(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    check(SSL_CTX_use_certificate_file(ctx, certs.cert_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, certs.key_file.c_str(), SSL_FILETYPE_PEM) == 1,
          "server certificate");
    SSL_CTX_set_alpn_select_cb(ctx, &select_http1, nullptr);
    // Listening starts last: it launches the accepting thread, and serving threads read tls_
    // without a lock.
    listen();
}

void LoopbackServer::listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so several servers can run at once; getsockname()
    // below reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts once the descriptor and the port are final, as neither is guarded by the
    // mutex.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
    if (!ca_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(ca_dir_, ignored);
    }
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::enqueue(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
}

void LoopbackServer::set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

void LoopbackServer::release() {
    {
        std::lock_guard lock(mu_);
        // Permits are counted and not merely signalled, so a release() that comes before its stall
        // is kept for it.
        ++permits_;
    }
    changed_.notify_all();
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t LoopbackServer::connections_accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

std::size_t LoopbackServer::stalls_reached() const {
    std::lock_guard lock(mu_);
    return stalls_reached_;
}

// Finds the client ends by walking this process's open descriptors and keeping IPv4 sockets whose
// peer port is this server's. The server's own accepted sockets have the client's port as peer,
// and the listener has no peer, so neither is counted. Under TLS the figure is encrypted bytes.
std::size_t LoopbackServer::unread_by_local_clients() const {
    std::size_t unread = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (!std::filesystem::read_symlink(entry.path(), link_ec).native().starts_with("socket:")) continue;
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port_)
            continue;
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) unread += static_cast<std::size_t>(n);
    }
    return unread;
}

std::size_t LoopbackServer::connections_closed_by_peer() const {
    std::lock_guard lock(mu_);
    return closed_by_peer_;
}

bool LoopbackServer::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
        // The condition runs without the lock because it usually calls requests() or a counter,
        // which take the same non-recursive mutex. It is tried at least once, even with a limit of
        // zero.
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Short waits: the condition may also depend on state outside the server.
        changed_.wait_for(lock, 5ms);
    }
}

void LoopbackServer::notify() { changed_.notify_all(); }

void LoopbackServer::stop() {
    {
        std::lock_guard lock(mu_);
        // Makes a repeated call return at once, such as the destructor's after a test has already
        // stopped the server.
        if (stopping_) return;
        stopping_ = true;
        // Shutting the sockets makes blocked reads and writes in the serving threads return. The
        // descriptors stay open, since `connections_` still holds their owners.
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined before `threads_` is taken, so no thread can be added afterwards and
    // missed.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    // Joined without the lock, because serving threads take it on their way out.
    for (auto& t : threads) t.join();
}

void LoopbackServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up before being accepted does not end the
            // loop. Other errors do, including the one caused by stop() shutting the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int one = 1;  // each scripted write goes out at once
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>(fd);
        std::lock_guard lock(mu_);
        // Checked under the lock that stop() uses to set the flag: either stop() finds this
        // connection in the list and shuts it, or the flag is seen here and dropping `conn` closes
        // the socket.
        if (stopping_) return;
        const std::size_t number = ++accepted_;
        connections_.push_back(conn);
        threads_.emplace_back([this, conn, number] { serve(conn, number); });
        changed_.notify_all();
    }
}

Reply LoopbackServer::next_reply(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        // The handler is copied so that it runs without the lock and may itself call enqueue(),
        // requests() or release(). Connections can run it at the same time, so state it shares
        // needs its own guard.
        handler = handler_;
    }
    if (handler) return handler(request);
    return Reply::text(500, "no scripted reply");
}

void LoopbackServer::serve(std::shared_ptr<Connection> conn, std::size_t number) {
    // A write to a closed peer fails with EPIPE instead of killing the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask covers this thread only. Plain sends also pass MSG_NOSIGNAL, but SSL_write takes no
    // such flag and depends on the mask.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    End end = End::server_closed;
    try {
        if (tls_) {
            conn->ssl = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
            if (conn->ssl == nullptr) throw ServerStop{};
            SSL_set_fd(conn->ssl, conn->fd);
            // A failed handshake counts as the peer leaving, for example when the client rejects
            // the certificate.
            if (SSL_accept(conn->ssl) != 1) throw PeerGone{};
        }
        for (;;) {
            // Request head. End of file before any byte is a clean close by the peer.
            if (conn->buffer.empty() && !conn->fill()) throw PeerGone{};
            const std::string request_line = conn->read_line();
            RecordedRequest rec;
            rec.connection = number;
            {
                // For "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the target is the 5
                // characters from 5, "/v1/x". A line with fewer than two spaces closes the
                // connection.
                const auto sp1 = request_line.find(' ');
                const auto sp2 = request_line.rfind(' ');
                if (sp1 == std::string::npos || sp2 <= sp1) throw ServerStop{};
                rec.method = request_line.substr(0, sp1);
                rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            }
            for (;;) {
                const std::string line = conn->read_line();
                if (line.empty()) break;
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                rec.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
            }
            const auto te = rec.header("transfer-encoding");
            rec.chunked = te && te->find("chunked") != std::string::npos;
            // A value that is not a number makes std::stoul throw, which ends the connection
            // through the std::exception handler below.
            const std::size_t content_length = rec.header("content-length") ? std::stoul(*rec.header("content-length")) : 0;
            const bool has_body = rec.chunked || content_length > 0;
            rec.complete = !has_body;

            // The request takes its queued reply in the same step that records
            // it: a test that waits for the request to be seen and then sends
            // another must not have the second take the first one's reply.
            std::size_t index = 0;
            std::optional<Reply> queued;
            {
                std::lock_guard lock(mu_);
                index = requests_.size();
                requests_.push_back(rec);
                if (!replies_.empty()) {
                    queued = std::move(replies_.front());
                    replies_.pop_front();
                }
            }
            notify();

            // The interim answer goes out before the body is read, since such a client may hold
            // its body back until it arrives. It is sent for early replies as well.
            const auto expect = rec.header("expect");
            if (expect && ralo_runtime::header_name_equals(*expect, "100-continue")) {
                conn->write_all("HTTP/1.1 100 Continue\r\n\r\n");
            }

            bool body_read = !has_body;
            auto append_body = [&](std::string_view data, bool complete) {
                {
                    std::lock_guard lock(mu_);
                    // Reached by index each time because other connections may grow the vector and
                    // move its elements. Only this stored copy gets the body; the local `rec`
                    // keeps just the head.
                    requests_[index].body.append(data);
                    requests_[index].complete = complete;
                }
                notify();
            };
            // Reads the body at most once: after the first call later ones do nothing, so it can
            // be called before the reply, at an await step and again at the end.
            auto read_body = [&] {
                if (body_read) return;
                body_read = true;
                if (!rec.chunked) {
                    std::size_t left = content_length;
                    while (left > 0) {
                        if (conn->buffer.empty() && !conn->fill()) throw PeerGone{};
                        const std::size_t n = std::min(left, conn->buffer.size());
                        left -= n;
                        append_body(std::string_view(conn->buffer).substr(0, n), left == 0);
                        conn->buffer.erase(0, n);
                    }
                    return;
                }
                for (;;) {
                    const std::string size_line = conn->read_line();
                    // The size is hexadecimal, "1a" being 26. Parsing stops at the first other
                    // character, so a chunk extension after ';' is ignored.
                    const std::size_t size = std::stoul(size_line, nullptr, 16);
                    if (size == 0) {
                        while (!conn->read_line().empty()) {
                        }  // trailers
                        append_body({}, true);
                        return;
                    }
                    std::size_t left = size;
                    // A chunk may arrive in pieces: for "hello" with only "hel" buffered, 3 bytes
                    // are appended, 2 remain and the next turn reads more. The request is not
                    // marked complete here, since only the zero-size chunk shows the end.
                    while (left > 0) {
                        if (conn->buffer.empty() && !conn->fill()) throw PeerGone{};
                        const std::size_t n = std::min(left, conn->buffer.size());
                        left -= n;
                        append_body(std::string_view(conn->buffer).substr(0, n), false);
                        conn->buffer.erase(0, n);
                    }
                    (void)conn->read_line();  // CRLF after the chunk data
                }
            };

            if (!queued || !queued->early_) read_body();
            // The handler gets a fresh copy from the record, which by now includes the body. A
            // queued reply that is not early has also waited for the body.
            Reply reply = queued ? std::move(*queued) : next_reply(requests()[index]);

            auto stall = [&] {
                {
                    std::lock_guard lock(mu_);
                    // Counted even when a permit is already waiting, so a test can rely on the
                    // number whichever comes first.
                    ++stalls_reached_;
                }
                changed_.notify_all();
                for (;;) {
                    std::unique_lock lock(mu_);
                    // Stopping is tested before permits, so a stop ends the connection even if a
                    // release is left over.
                    if (stopping_) throw ServerStop{};
                    if (permits_ > 0) {
                        --permits_;
                        return;
                    }
                    lock.unlock();
                    if (conn->peer_hung_up()) throw PeerGone{};
                    lock.lock();
                    // A hang-up by the peer signals nothing, so the wait is short and the loop
                    // polls for it.
                    changed_.wait_for(lock, 5ms);
                }
            };
            if (reply.stall_head_) stall();

            // Response head.
            std::string head = "HTTP/1.1 " + std::to_string(reply.status_) + " ";
            head += reply.reason_ ? *reply.reason_
                                  : std::string(ralo_runtime::reason_phrase(static_cast<std::uint16_t>(reply.status_)));
            head += "\r\n";
            bool has_length = false;
            bool has_te = false;
            for (const auto& [n, v] : reply.headers_) {
                has_length = has_length || ralo_runtime::header_name_equals(n, "content-length");
                has_te = has_te || ralo_runtime::header_name_equals(n, "transfer-encoding");
                head += n + ": " + v + "\r\n";
            }
            switch (reply.framing_) {
                case Reply::Framing::content_length:
                    // A Content-Length set by the script wins, which lets a test announce a length
                    // that differs from the data. Otherwise chunk("ab"), delay, chunk("cde")
                    // announces 5, as steps without data add nothing.
                    if (!has_length) {
                        std::size_t total = 0;
                        for (const auto& s : reply.steps_) total += s.data.size();
                        head += "Content-Length: " + std::to_string(total) + "\r\n";
                    }
                    break;
                case Reply::Framing::chunked:
                    if (!has_te) head += "Transfer-Encoding: chunked\r\n";
                    break;
                case Reply::Framing::close:
                    head += "Connection: close\r\n";
                    break;
            }
            head += "\r\n";
            conn->write_all(head);

            for (const auto& step : reply.steps_) {
                switch (step.kind) {
                    case Reply::Step::Kind::data:
                        // An empty chunk must be skipped because a chunk of size zero would end a
                        // chunked body early. HEAD answers carry the head only, though their
                        // pauses and stalls still play.
                        if (step.data.empty() || rec.method == "HEAD") break;
                        if (reply.framing_ == Reply::Framing::chunked) {
                            char size[32];
                            std::snprintf(size, sizeof size, "%zx\r\n", step.data.size());
                            conn->write_all(std::string(size) + step.data + "\r\n");
                        } else {
                            conn->write_all(step.data);
                        }
                        break;
                    case Reply::Step::Kind::delay: {
                        std::unique_lock lock(mu_);
                        // The predicate makes the full pause pass despite unrelated wake-ups; only
                        // stop() cuts it short.
                        if (changed_.wait_for(lock, step.pause, [&] { return stopping_; })) throw ServerStop{};
                        break;
                    }
                    case Reply::Step::Kind::stall:
                        stall();
                        break;
                    case Reply::Step::Kind::close:
                        throw ServerStop{};
                    case Reply::Step::Kind::reset:
                        conn->reset();
                        // The descriptor normally refers to /dev/null by now, so the shutdown at
                        // the end no longer reaches the client's socket.
                        throw ServerStop{};
                    case Reply::Step::Kind::await_body:
                        read_body();
                        break;
                }
            }
            if (reply.framing_ == Reply::Framing::chunked && rec.method != "HEAD") conn->write_all("0\r\n\r\n");
            // Consumes a body that an early reply left unread; otherwise its bytes would be parsed
            // as the next request on this connection.
            read_body();
            if (reply.framing_ == Reply::Framing::close) throw ServerStop{};
            const auto connection = rec.header("connection");
            if (connection && ralo_runtime::header_name_equals(*connection, "close")) throw ServerStop{};
        }
    } catch (const PeerGone&) {
        end = End::peer_closed;
    } catch (const ServerStop&) {
        end = End::server_closed;
    } catch (const std::exception&) {
        end = End::server_closed;  // malformed request
    }
    {
        std::lock_guard lock(mu_);
        // While stopping, the server's own shutdown looks like end of file to the reading thread,
        // so those endings are not counted as closed by the peer.
        if (end == End::peer_closed && !stopping_) ++closed_by_peer_;
        ::shutdown(conn->fd, SHUT_RDWR);
    }
    notify();
}

}  // namespace ralo_test
