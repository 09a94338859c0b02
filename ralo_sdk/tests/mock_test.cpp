#include "ralo_sdk/mock.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <fstream>
#include <iterator>

namespace ralo_sdk::mock_testing {

using namespace ralo_sdk::mock;
namespace fs = std::filesystem;

// Sends `request` on a fresh connection to 127.0.0.1:`port` (half-closing
// when asked) and returns everything the server wrote until it closed;
// none when the connection is refused.
std::optional<std::string> mock_exchange(std::uint16_t port, const std::string& request, bool half_close = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    timeval tv{10, 0};  // a stuck server fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string post(const std::string& body, const std::string& length_header = "Content-Length") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + length_header + ": " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
const std::string kDone = "data: [DONE]\n\n";

// The last event: the finish reason and the usage, `details` the cache
// fields' JSON when the turn asks for them.
std::string final_event(const char* reason, std::uint64_t prompt = 0, std::uint64_t completion = 0,
                        const std::string& details = "") {
    return std::string("data: {\"id\":\"mock\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{},"
                       "\"finish_reason\":\"") +
           reason + "\"}],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
           (details.empty() ? "" : ",\"prompt_tokens_details\":" + details) +
           ",\"completion_tokens\":" + std::to_string(completion) +
           ",\"total_tokens\":" + std::to_string(prompt + completion) + "}}\n\n";
}

std::string content_event(const std::string& text) {
    return "data: {\"id\":\"mock\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"content\":" +
           ralo_runtime::json::quoted(text) + "}}]}\n\n";
}

TEST(MockReplies, SplitIntoChunksTable) {
    struct Case {
        std::string text;
        std::size_t parts;
        std::vector<std::string> chunks;
    } cases[] = {
        {"", 4, {""}},
        {"a", 4, {"a"}},
        {"ab", 4, {"a", "b"}},
        {"abcdefghi", 4, {"abc", "def", "ghi"}},
        {"abcdefghijk", 4, {"abc", "def", "ghi", "jk"}},
        {"abcdefghijkl", 4, {"abc", "def", "ghi", "jkl"}},
        {"abcdefghijklm", 4, {"abcd", "efgh", "ijkl", "m"}},
        {"h\u00e9\u00e9\u00e9", 2, {"h\u00e9", "\u00e9\u00e9"}},  // characters, not bytes
        {"abc", 0, {"abc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_into_chunks(c.text, c.parts), c.chunks) << c.text;
}

TEST(MockReplies, ExactBytesTable) {
    const Json args = Json::object({{"path", "a b"}, {"n", 1}});
    struct Case {
        const char* name;
        std::uint64_t request_bytes;
        std::vector<MockTurn> turn;
        std::string expected;
    } cases[] = {
        {"empty turn", 0, {}, kHead + final_event("stop") + kDone},
        // Eleven bytes of reply: three tokens; 4001 bytes received: 1001.
        {"eleven characters in four events", 4001, {std::string("hello world")},
         kHead + content_event("hel") + content_event("lo ") + content_event("wor") + content_event("ld") +
             final_event("stop", 1001, 3) + kDone},
        {"empty text", 0, {std::string()}, kHead + content_event("") + final_event("stop") + kDone},
        // The cache's share is part of the prompt.
        {"cache read and written", 4000, {MockCacheUsage{600, 100}, std::string("ok")},
         kHead + content_event("o") + content_event("k") +
             final_event("stop", 1000, 1, R"({"cached_tokens":600,"cache_write_tokens":100})") + kDone},
        {"cache larger than the prompt", 400, {MockCacheUsage{5000, 10}},
         kHead + final_event("stop", 100, 0, R"({"cached_tokens":100,"cache_write_tokens":0})") + kDone},
        // read + {"path":"a b","n":1}, bash + "ls", ok: 34 bytes, nine tokens.
        {"two tool calls then text", 0,
         {MockToolCall{"c1", "read", args}, MockToolCall{"c2", "bash", Json("ls")}, std::string("ok")},
         kHead +
             "data: {\"id\":\"mock\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"tool_"
             "calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":"
             "\"{\\\"path\\\":\\\"a b\\\",\\\"n\\\":1}\"}}]}}]}\n\n"
             "data: {\"id\":\"mock\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{\"tool_"
             "calls\":[{\"index\":1,\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":"
             "\"\\\"ls\\\"\"}}]}}]}\n\n" +
             content_event("o") + content_event("k") + final_event("tool_calls", 0, 9) + kDone},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& piece : reply_pieces(c.turn, c.request_bytes)) joined += piece;
        EXPECT_EQ(joined, c.expected) << c.name;
    }
    EXPECT_EQ(kHead.size(), 96u);
}

TEST(MockUsage, TokensOfBytesRoundUp) {
    static constexpr std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {4001, 1001}};
    for (const auto& [bytes, tokens] : cases) EXPECT_EQ(tokens_of_bytes(bytes), tokens) << bytes;
}

// What a request holds as text: the strings of its messages and tools,
// decoded; keys, numbers, other members and images count nothing.
TEST(MockUsage, RequestTextBytesTable) {
    static constexpr struct {
        const char* name;
        const char* body;
        std::uint64_t bytes;
    } cases[] = {
        {"not JSON", "GET /", 0},
        {"cut short", R"({"messages":[{"role":"user","content":"hel)", 0},
        {"not an object", R"(["hello"])", 0},
        {"no messages", R"({"model":"mock-1","stream":true,"max_tokens":4096})", 0},
        {"user + hello", R"({"model":"mock-1","messages":[{"role":"user","content":"hello"}]})", 9},
        {"escapes decoded: a, newline, b, e-acute in two bytes", R"({"messages":[{"content":"a\nb\u00e9"}]})", 5},
        {"system + be brief, user + hi",
         R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})", 20},
        {"a tool result: tool + c1 + 42", R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"42"}]})", 8},
        {"an image's data is left out",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAAAAAAAAAAAAAAAAAA"}}]}]})",
         4 + 4 + 4 + 9},
        {"tool definitions: function + read + Read a file + object",
         R"({"tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
         R"("parameters":{"type":"object"}}}]})",
         8 + 4 + 11 + 6},
    };
    for (const auto& c : cases) EXPECT_EQ(request_text_bytes(c.body), c.bytes) << c.name;
}

struct MockTestDir {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-mock-test-");
};

TEST(MockProviderServer, ServesTurnsInOrderRecordsJsonAndStops) {
    MockTestDir tmp;
    const fs::path dir = tmp.dir.path() / "a" / "b";
    MockScript script{{{std::string("one")}, {std::string("two")}}};
    auto provider = std::make_optional(ralo_runtime::block_on(MockProvider::start(dir, script)));
    const auto port = provider->port();

    // The catalog points at the listener.
    std::ifstream in(dir / "models.json");
    const std::string catalog_text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(catalog_text, ralo_runtime::json::to_pretty(catalog(port)));
    EXPECT_NE(catalog_text.find("\"baseUrl\": \"http://127.0.0.1:" + std::to_string(port) + "/v1\""), std::string::npos);
    EXPECT_EQ(catalog_text.back(), '}');

    const auto first = mock_exchange(port, post(R"({"n":1})"));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              kHead + content_event("o") + content_event("n") + content_event("e") + final_event("stop", 0, 1) + kDone);
    // Not JSON (an empty GET): answered with the next turn, not recorded.
    const auto second = mock_exchange(port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(content_event("t")), std::string::npos);
    // Past the end: the last turn again. The length header in any case; a
    // body sent short and half-closed is parsed as it arrived.
    const std::string body = R"({"n":3})";
    const auto third = mock_exchange(port, "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: +100\r\n\r\n" + body, true);
    ASSERT_TRUE(third);
    EXPECT_NE(third->find(content_event("t")), std::string::npos);
    // A blank before the colon: length 0, the body is what already arrived.
    const auto fourth = mock_exchange(port, "POST / HTTP/1.1\r\ncontent-length : 7\r\n\r\n");
    ASSERT_TRUE(fourth);

    const auto recorded = provider->requests();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(ralo_runtime::json::to_compact(recorded[0]), R"({"n":1})");
    EXPECT_EQ(ralo_runtime::json::to_compact(recorded[1]), R"({"n":3})");

    // A header block past the cap is dropped unanswered.
    const auto huge = mock_exchange(port, "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes + 10, 'a'));
    ASSERT_TRUE(huge);
    EXPECT_EQ(*huge, "");

    provider.reset();
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {  // the loop leaves at its next wait
        refused = !mock_exchange(port, "GET / HTTP/1.1\r\n\r\n").has_value();
        if (!refused) ::usleep(10'000);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::exists(dir / "models.json"));
}

TEST(MockProviderServer, TwoProvidersShareADirectoryAndBadDirectoriesFail) {
    MockTestDir tmp;
    auto a = ralo_runtime::block_on(MockProvider::start(tmp.dir.path(), MockScript{}));
    auto b = ralo_runtime::block_on(MockProvider::start(tmp.dir.path(), MockScript{}));
    std::ifstream in(tmp.dir.path() / "models.json");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, ralo_runtime::json::to_pretty(catalog(b.port())));
    // An empty script answers with only the final event.
    EXPECT_EQ(mock_exchange(a.port(), post("{}")), kHead + final_event("stop") + kDone);

    std::ofstream(tmp.dir.path() / "file") << "x";
    EXPECT_THROW(ralo_runtime::block_on(MockProvider::start(tmp.dir.path() / "file" / "sub", MockScript{})),
                 ralo_runtime::Error);
}

// The innermost message of a failed start, which is what callers show: the
// system's text followed by " (os error N)", whichever step failed.
std::string mock_start_failure(const fs::path& directory) {
    try {
        ralo_runtime::block_on(MockProvider::start(directory, MockScript{}));
    } catch (const ralo_runtime::Error& e) {
        const ralo_runtime::Error* inner = &e;
        while (inner->cause() != nullptr) inner = inner->cause();
        return inner->message();
    }
    return "started";
}

// ThreadSanitizer reads the program's symbols, which its suppressions are
// matched against, when it first reports. With no descriptor left it could
// not open the program then, and a suppressed false positive would fail
// the test; so it reads them here.
void read_sanitizer_symbols_now() {
#if defined(__SANITIZE_THREAD__)
    char text[256];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%f", text, sizeof text);
#endif
}

// Requests of several sizes: the reply's prompt tokens follow what each
// request held, the completion tokens the reply.
TEST(MockProviderServer, UsageTracksTheRequestSize) {
    MockTestDir tmp;
    auto provider = ralo_runtime::block_on(MockProvider::start(tmp.dir.path(), MockScript{{{std::string("okay")}}}));
    for (const std::size_t size : {0u, 1u, 3u, 1'000u, 80'000u, 2'000'000u}) {
        const std::string body =
            R"({"model":"mock-1","messages":[{"role":"user","content":")" + std::string(size, 'x') + R"("}]})";
        const auto reply = mock_exchange(provider.port(), post(body));
        ASSERT_TRUE(reply) << size;
        const std::uint64_t prompt = (4 + size + 3) / 4;  // "user" and the content
        EXPECT_NE(reply->find(final_event("stop", prompt, 1)), std::string::npos) << size << ": " << *reply;
    }
}

TEST(MockProviderServer, StartFailuresGiveTheSystemText) {
    MockTestDir tmp;
    std::ofstream(tmp.dir.path() / "file") << "x";
    EXPECT_EQ(mock_start_failure(tmp.dir.path() / "file" / "sub"), "Not a directory (os error 20)");
    fs::create_directories(tmp.dir.path() / "taken" / "models.json");
    EXPECT_EQ(mock_start_failure(tmp.dir.path() / "taken"), "Is a directory (os error 21)");
    // A NUL byte is refused before the part in front of it is created.
    const std::string cut = (tmp.dir.path() / "a").string();
    EXPECT_EQ(mock_start_failure(fs::path(cut + std::string("\0b", 2))),
              "path contains a NUL byte: \"" + cut + "\\0b\"");
    EXPECT_FALSE(fs::exists(cut));

    // No descriptor left for the listener: with a limit of none, even a
    // descriptor that another thread closes meanwhile cannot be reused.
    const fs::path free_dir = tmp.dir.path() / "free";
    fs::create_directories(free_dir);
    read_sanitizer_symbols_now();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const std::string text = mock_start_failure(free_dir);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(text, "Too many open files (os error 24)");
}

}  // namespace ralo_sdk::mock_testing
