#include "ralo_runtime/detail/curl_transfer.hpp"

#include "ralo_runtime/detail/curl_library.hpp"
#include "ralo_runtime/detail/curl_test_overrides.hpp"
#include "ralo_runtime/detail/thread_name.hpp"
#include "ralo_runtime/openssl_init.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/request_url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ralo_runtime::detail {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kIdleConnectionSeconds = 90;
// Body data waiting for its reader beyond this pauses the download until the
// reader has caught up to the low mark.
constexpr std::size_t kBufferedHigh = 4u << 20;
constexpr std::size_t kBufferedLow = 1u << 20;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_library().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_append(Slist& list, const std::string& line) {
    curl_slist* next = curl_library().slist_append(list.get(), line.c_str());
    if (next == nullptr) throw Error("out of memory building HTTP headers");
    (void)list.release();
    list.reset(next);
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
               std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// HTTP/2 where a TLS server offers it, unless the request asks otherwise.
long curl_http_version(std::optional<HttpVersion> wanted) {
    if (!wanted) return CURL_HTTP_VERSION_2TLS;
    if (*wanted == HttpVersion::Http1_1) return CURL_HTTP_VERSION_1_1;
    return CURL_HTTP_VERSION_2_0;
}

HttpVersion reported_version(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0: return HttpVersion::Http1_0;
        case CURL_HTTP_VERSION_1_1: return HttpVersion::Http1_1;
        case CURL_HTTP_VERSION_2_0: return HttpVersion::Http2;
        case CURL_HTTP_VERSION_3: return HttpVersion::Http3;
        default: return HttpVersion::Unknown;
    }
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// libcurl takes the URL as a C string, so a NUL cuts it short silently, and
// it guesses a scheme for a URL that has none (plain http, so a key meant for
// https would travel in clear). Both are refused here; the URL is not quoted
// in the message because its query may carry a key.
// The URL's scheme when it is one we send to: "http" or "https", whatever
// its letter case; empty otherwise.
std::string_view url_scheme(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view scheme = url.substr(0, scheme_end);
    for (std::string_view name : {std::string_view("http"), std::string_view("https")}) {
        if (scheme.size() == name.size() &&
            std::equal(scheme.begin(), scheme.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }))
            return name;
    }
    return {};
}

bool url_is_https(std::string_view url) { return url_scheme(url) == "https"; }

void validate_url(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        throw Error("invalid URL: it contains a control character");
    if (url_scheme(url).empty()) throw Error("invalid URL: it must start with http:// or https://");
}

}  // namespace

class Transfer {
public:
    Transfer(TransferSpec spec, TransferSink sink)
        : spec_(std::move(spec)), sink_(std::move(sink)), easy_(curl_library().easy_init()) {
        if (easy_ == nullptr) throw Error("cannot create an HTTP transfer");
        errbuf_[0] = '\0';
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { curl_library().easy_cleanup(easy_); }

    void configure(const HttpTestOverrides& overrides);

    CURL* easy() const noexcept { return easy_; }
    UploadState* upload() const noexcept { return spec_.upload.get(); }

    // Driver thread only.
    bool in_multi = false;
    int pause_bits = CURLPAUSE_CONT;

    void emit(TransferEvent event) { sink_(std::move(event)); }
    void emit_head_if_missing();
    void finish(CURLcode result);

    // Backpressure between the driver thread and the body reader.
    bool take_body(std::size_t bytes);   // driver: false = pause
    bool release_body(std::size_t bytes);  // reader: true = resume wanted

private:
    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_write(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* data, size_t size, size_t count, void* self);
    static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);
    // The connection's socket, close-on-exec from the start (libcurl's own
    // is not, and a child the host starts meanwhile would hold it).
    static curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
        return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }

    void header_line(std::string_view line);

    TransferSpec spec_;
    TransferSink sink_;
    CURL* easy_;
    Slist headers_;
    Slist connect_to_;
    Slist loopback_pin_;
    std::optional<std::string> extra_ca_file_;
    char errbuf_[CURL_ERROR_SIZE];

    // Response head as it is parsed (driver thread).
    std::uint16_t status_ = 0;
    Headers response_headers_;
    bool head_sent_ = false;

    std::mutex buffer_mu_;
    std::size_t buffered_ = 0;
    bool recv_paused_ = false;
};

void Transfer::configure(const HttpTestOverrides& overrides) {
    if (!is_token(spec_.method)) throw Error("invalid HTTP method");
    validate_url(spec_.url);
    // libcurl reads a limit of 0 as "none"; a limit that leaves no time at
    // all is a timeout before anything is sent.
    if (spec_.timeout && spec_.timeout->count() <= 0)
        throw Error(fmt::format("request timed out: its time limit is {} ms", spec_.timeout->count()));
    if (spec_.http_version && *spec_.http_version != HttpVersion::Http1_1 && *spec_.http_version != HttpVersion::Http2)
        throw Error("unsupported HTTP version requested: only HTTP/1.1 or HTTP/2 can be forced");

    bool has_content_type = false;
    bool has_expect = false;
    for (const auto& h : spec_.headers) {
        validate_header(h);
        has_content_type = has_content_type || header_name_equals(h.name, "content-type");
        has_expect = has_expect || header_name_equals(h.name, "expect");
        // "Name;" is libcurl's way to send a header with an empty value ("Name:"
        // followed by nothing but blanks would remove one of its own headers
        // instead).
        slist_append(headers_, trim_ows(h.value).empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    const bool has_body =
        spec_.body.has_value() || spec_.kept_body != nullptr || spec_.upload != nullptr || spec_.method == "POST";
    // Keep libcurl from adding headers nobody asked for: a form content type
    // on bodies and a 100-continue handshake that stalls uploads.
    if (has_body && !has_content_type) slist_append(headers_, "Content-Type:");
    if (!has_expect) slist_append(headers_, "Expect:");

    CURL* e = easy_;
    curl_library().easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_library().easy_setopt(e, CURLOPT_URL, spec_.url.c_str());
    curl_library().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_library().easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_library().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_library().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_library().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_library().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_library().easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_library().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_library().easy_setopt(e, CURLOPT_HTTP_VERSION, curl_http_version(spec_.http_version));
    // Waiting to share a connection only pays where HTTP/2 can be chosen (TLS
    // with ALPN); on plain HTTP it would queue a call behind a silent one.
    if (url_is_https(spec_.url)) curl_library().easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_library().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_library().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (spec_.timeout) curl_library().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(spec_.timeout->count()));
    // A URL naming this machine is reached directly: through a proxy from
    // the environment it would travel to another host, in clear when it is
    // plain http, and land on that host's loopback instead of ours. A
    // loopback name is resolved to the loopback addresses here, never by a
    // resolver that might answer otherwise. Callers allow plain http for
    // loopback URLs on that understanding.
    if (const auto url = read_request_url(spec_.url); url && url->is_loopback()) {
        curl_library().easy_setopt(e, CURLOPT_NOPROXY, "*");
        if (const auto pin = url->loopback_pin()) {
            slist_append(loopback_pin_, *pin);
            curl_library().easy_setopt(e, CURLOPT_RESOLVE, loopback_pin_.get());
        }
    }

    curl_library().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_library().easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_library().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_library().easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (spec_.upload) {
        curl_library().easy_setopt(e, CURLOPT_POST, 1L);
        curl_library().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        curl_library().easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_library().easy_setopt(e, CURLOPT_READDATA, this);
    } else if (has_body) {
        if (!spec_.body && !spec_.kept_body) spec_.body.emplace();
        const std::string& bytes = spec_.kept_body ? *spec_.kept_body : *spec_.body;
        curl_library().easy_setopt(e, CURLOPT_POST, 1L);
        curl_library().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        curl_library().easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
    } else if (spec_.method == "HEAD") {
        curl_library().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_library().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    if (spec_.method != "GET" && spec_.method != "POST" && spec_.method != "HEAD") {
        curl_library().easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec_.method.c_str());
    }

    for (const auto& line : overrides.connect_to) slist_append(connect_to_, line);
    if (connect_to_) curl_library().easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
    if (overrides.extra_ca_file) {
        extra_ca_file_ = overrides.extra_ca_file;
        // A private store, so the extra root never leaks into libcurl's
        // shared cache of the system roots.
        curl_library().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_library().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
        curl_library().easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
}

CURLcode Transfer::on_ssl_ctx(CURL*, void* ssl_ctx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr || X509_STORE_load_file(store, t->extra_ca_file_->c_str()) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
}

void Transfer::header_line(std::string_view line) {
    if (head_sent_ || line.empty()) return;  // trailers come after the head
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new header block (interim answers come first).
        response_headers_.clear();
        status_ = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int code = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                code = code * 10 + (line[i] - '0');
                if (code > 999) break;
            }
            status_ = static_cast<std::uint16_t>(std::clamp(code, 0, 999));
        }
        return;
    }
    if (line == "\r\n" || line == "\n") {
        if (status_ >= 200) emit_head_if_missing();
        return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // An obsolete folded continuation of the previous header.
        if (!response_headers_.empty()) {
            auto& value = response_headers_.back().value;
            value += ' ';
            value += trim_ows(line);
        }
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response_headers_.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
}

void Transfer::emit_head_if_missing() {
    if (head_sent_) return;
    head_sent_ = true;
    if (status_ == 0) {
        long code = 0;
        curl_library().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<std::uint16_t>(std::clamp(code, 0L, 999L));
    }
    long version = 0;
    curl_library().easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    emit(ResponseHead{status_, std::move(response_headers_), reported_version(version)});
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    t->emit_head_if_missing();
    if (n == 0) return 0;
    if (!t->take_body(n)) {
        t->pause_bits |= CURLPAUSE_RECV;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->emit(std::string(data, n));
    return n;
}

size_t Transfer::on_read(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = t->upload()->read(data, size * count);
    if (n == UploadState::kPause) {
        t->pause_bits |= CURLPAUSE_SEND;
        return CURL_READFUNC_PAUSE;
    }
    if (n == UploadState::kAbort) return CURL_READFUNC_ABORT;
    return n;
}

bool Transfer::take_body(std::size_t bytes) {
    std::lock_guard lock(buffer_mu_);
    if (buffered_ >= kBufferedHigh) {
        recv_paused_ = true;
        return false;
    }
    buffered_ += bytes;
    return true;
}

bool Transfer::release_body(std::size_t bytes) {
    std::lock_guard lock(buffer_mu_);
    buffered_ -= std::min(bytes, buffered_);
    if (recv_paused_ && buffered_ <= kBufferedLow) {
        recv_paused_ = false;
        return true;
    }
    return false;
}

void Transfer::finish(CURLcode result) {
    if (upload() != nullptr) upload()->close();
    if (result == CURLE_OK) {
        emit_head_if_missing();
        emit(TransferEnd{});
        return;
    }
    std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_library().easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // libcurl refuses a response header line past its limit as if memory had
    // run out; while the head is read nothing else of that size is held.
    if (result == CURLE_OUT_OF_MEMORY && !head_sent_) {
        text = fmt::format("response header is too large (over {} bytes)", CURL_MAX_HTTP_HEADER);
    }
    emit(TransferEnd{std::move(text)});
}

// ---------------------------------------------------------------------------

namespace {

enum class Command { add, abort, resume_send, resume_recv };

// Owns the multi handle and the one thread that drives it. Created on first
// use and kept until the process ends; the thread stops at exit (the
// host's exit path, or the C exit handlers).
class Driver {
public:
    static Driver& instance() {
        // Deliberately never destroyed: transfers may still post to it while
        // static objects are destroyed at exit.
        static Driver& driver = *new Driver();
        return driver;
    }

    // The driver when it was created, without creating it.
    static Driver* existing() { return created().load(std::memory_order_acquire); }

    void request_stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        curl_library().multi_wakeup(multi_);
    }

    bool wait_stopped(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        return stopped_cv_.wait_until(lock, deadline, [&] { return stopped_; });
    }

    void post(Command command, std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mu_);
            queue_.emplace_back(command, std::move(transfer));
        }
        curl_library().multi_wakeup(multi_);
    }

private:
    // The descriptors open now, in order.
    static std::vector<int> open_descriptors() {
        std::vector<int> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            int fd = -1;
            const std::string name = entry.path().filename().string();
            if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc()) out.push_back(fd);
        }
        // Without the listing's own descriptor, closed by now.
        std::erase_if(out, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
        std::sort(out.begin(), out.end());
        return out;
    }

    // The pool's wake-up socket pair, which libcurl makes without
    // close-on-exec and hands out no way to reach: the sockets that
    // appeared since `before` and lack the flag get it, so a child the
    // host starts does not hold them. (A socket another thread of the host
    // made without the flag in the same moment would get it too.)
    static void close_new_sockets_on_exec(const std::vector<int>& before) {
        for (const int fd : open_descriptors()) {
            if (std::binary_search(before.begin(), before.end(), fd)) continue;
            struct stat st {};
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags < 0 || (flags & FD_CLOEXEC) != 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }

    Driver() {
        init_openssl();  // before curl's own OpenSSL set-up
        if (curl_library().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("cannot initialise libcurl");
        const std::vector<int> before = open_descriptors();
        multi_ = curl_library().multi_init();
        if (multi_ == nullptr) throw Error("cannot create the HTTP connection pool");
        close_new_sockets_on_exec(before);
        thread_ = std::thread([this] {
            name_this_thread(kHttpThreadName);
            run();
        });
        created().store(this, std::memory_order_release);
        // An aborted transfer is only removed on the driver's next turn, so
        // at exit the thread may still be inside a TLS handshake or closing a
        // connection. Whoever set OpenSSL up first may have left it an exit
        // handler that frees its global state; this handler, registered after
        // OpenSSL's set-up, runs before that one and lets the driver finish
        // its turn first.
        std::atexit(&Driver::stop_at_exit);
    }

    static std::atomic<Driver*>& created() {
        static std::atomic<Driver*> driver{nullptr};
        return driver;
    }

    static void stop_at_exit() { instance().stop(); }

    void stop() {
        // A child forked after the thread started has no driver to stop, and
        // the driver may have held the lock at the moment of the fork.
        if (::getpid() != owner_pid_) return;
        {
            std::lock_guard lock(mu_);
            // Stopped already (the host's exit path waits for that itself).
            if (stopping_) return;
            stopping_ = true;
        }
        curl_library().multi_wakeup(multi_);
        thread_.join();
    }

    void run() {
        // A write to a connection the peer closed must fail with EPIPE, not
        // raise SIGPIPE in a host process that did not ignore it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (stopping_) {
                    stopped_ = true;
                    stopped_cv_.notify_all();
                    return;
                }
                commands.swap(queue_);
            }
            for (auto& [command, transfer] : commands) execute(command, transfer);
            commands.clear();

            int running = 0;
            curl_library().multi_perform(multi_, &running);
            collect_finished();
            curl_library().multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void execute(Command command, const std::shared_ptr<Transfer>& t) {
        switch (command) {
            case Command::add:
                if (curl_library().multi_add_handle(multi_, t->easy()) != CURLM_OK) {
                    t->finish(CURLE_FAILED_INIT);
                    return;
                }
                t->in_multi = true;
                active_.emplace(t.get(), t);
                return;
            case Command::abort:
                if (!t->in_multi) return;
                remove(*t);
                if (t->upload() != nullptr) t->upload()->close();
                active_.erase(t.get());
                return;
            case Command::resume_send:
            case Command::resume_recv:
                if (!t->in_multi) return;
                t->pause_bits &= command == Command::resume_send ? ~CURLPAUSE_SEND : ~CURLPAUSE_RECV;
                curl_library().easy_pause(t->easy(), t->pause_bits);
                return;
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_library().multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_library().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            const CURLcode result = msg->data.result;
            auto it = active_.find(raw);
            if (it == active_.end()) continue;
            std::shared_ptr<Transfer> t = std::move(it->second);
            active_.erase(it);
            remove(*t);
            t->finish(result);
        }
    }

    void remove(Transfer& t) {
        curl_library().multi_remove_handle(multi_, t.easy());
        t.in_multi = false;
    }

    CURLM* multi_ = nullptr;
    const pid_t owner_pid_ = ::getpid();
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable stopped_cv_;
    bool stopping_ = false;
    bool stopped_ = false;  // the thread has left its loop
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> queue_;
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // driver thread only
};

}  // namespace

// ---------------------------------------------------------------------------

bool UploadState::write(std::string data) {
    std::shared_ptr<Transfer> resume;
    {
        std::lock_guard lock(mu_);
        if (finished_ || aborted_ || closed_) return false;
        if (data.empty()) return true;
        if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
            buffer_.erase(0, offset_);
            offset_ = 0;
        }
        buffer_ += data;
        if (paused_) {
            paused_ = false;
            resume = transfer_.lock();
        }
    }
    if (resume) Driver::instance().post(Command::resume_send, std::move(resume));
    return true;
}

void UploadState::finish() { end(finished_); }

void UploadState::abort() { end(aborted_); }

void UploadState::end(bool& flag) {
    std::shared_ptr<Transfer> resume;
    {
        std::lock_guard lock(mu_);
        if (finished_ || aborted_ || closed_) return;
        flag = true;
        if (paused_) {
            paused_ = false;
            resume = transfer_.lock();
        }
    }
    if (resume) Driver::instance().post(Command::resume_send, std::move(resume));
}

std::size_t UploadState::read(char* out, std::size_t capacity) {
    std::lock_guard lock(mu_);
    if (aborted_) return kAbort;
    const std::size_t available = buffer_.size() - offset_;
    if (available > 0) {
        const std::size_t n = std::min(available, capacity);
        std::memcpy(out, buffer_.data() + offset_, n);
        offset_ += n;
        if (offset_ == buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
        }
        return n;
    }
    if (finished_) return 0;
    paused_ = true;
    return kPause;
}

void UploadState::attach(std::weak_ptr<Transfer> transfer) {
    std::lock_guard lock(mu_);
    transfer_ = std::move(transfer);
}

void UploadState::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    paused_ = false;
    buffer_.clear();
    offset_ = 0;
}

// ---------------------------------------------------------------------------

void ensure_transfer_driver() { (void)Driver::instance(); }

void request_transfer_driver_stop() {
    if (Driver* driver = Driver::existing()) driver->request_stop();
}

bool wait_transfer_driver_stopped(std::chrono::steady_clock::time_point deadline) {
    Driver* driver = Driver::existing();
    return driver == nullptr || driver->wait_stopped(deadline);
}

std::shared_ptr<Transfer> start_transfer(TransferSpec spec, TransferSink sink) {
    auto upload = spec.upload;
    auto transfer = std::make_shared<Transfer>(std::move(spec), std::move(sink));
    transfer->configure(http_test_overrides());
    if (upload) upload->attach(transfer);
    Driver::instance().post(Command::add, transfer);
    return transfer;
}

void abort_transfer(const std::shared_ptr<Transfer>& transfer) {
    if (transfer) Driver::instance().post(Command::abort, transfer);
}

void body_consumed(const std::shared_ptr<Transfer>& transfer, std::size_t bytes) {
    if (transfer && transfer->release_body(bytes)) Driver::instance().post(Command::resume_recv, transfer);
}

}  // namespace ralo_runtime::detail
