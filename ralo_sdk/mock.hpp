#pragma once

// A scripted model provider on the loopback interface. It answers each
// model call (one per connection) with the next turn of its script as
// chat-completions chunks streamed as server-sent events, records the
// request bodies, and writes a one-provider catalog ("models.json") that
// points a session at it (provider "mock", model "mock-1").

#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/watch.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_sdk::mock {

using Json = ralo_runtime::json::Value;

// One piece of a scripted turn: text streamed as assistant content, or one
// tool call.
struct MockToolCall {
    std::string id;
    std::string name;
    Json arguments;
};
// What a reply's usage says was read from and written to the prompt cache,
// in tokens. A turn without it reports no cache fields, as a service
// without a cache does.
struct MockCacheUsage {
    std::uint64_t read = 0;
    std::uint64_t write = 0;
};
using MockTurn = std::variant<std::string, MockToolCall, MockCacheUsage>;

// Turn n answers the model call on the n-th connection (from 0); calls past
// the end get the last turn.
struct MockScript {
    std::vector<std::vector<MockTurn>> turns;
};

// The recorded request bodies as received, shared with the connection
// tasks. They are parsed only when asked for: a long conversation makes
// every body longer, and the scripted reply should not wait on reading it.
struct RecordedRequests {
    std::mutex mu;
    std::vector<std::string> bodies;
};

// Requests beyond these sizes are dropped unanswered.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 256 * 1024 * 1024;

class MockProvider {
public:
    // Creates `directory` (and its parents), binds 127.0.0.1 on a free port,
    // starts the accept loop and writes the catalog. Must run on the shared
    // runtime. Throws the first I/O error; a path holding a NUL byte is
    // refused before anything is made.
    static ralo_runtime::Task<MockProvider> start(std::filesystem::path directory, MockScript script);

    MockProvider(MockProvider&& other) noexcept;
    MockProvider& operator=(MockProvider&& other) noexcept;
    MockProvider(const MockProvider&) = delete;
    MockProvider& operator=(const MockProvider&) = delete;
    // Signals the accept loop to stop; the listener closes at its next wait.
    // Running connections finish their replies. The catalog stays.
    ~MockProvider();

    // Replaces "{directory}/models.json" atomically with the catalog.
    void write_catalog() const;

    // The recorded bodies that are JSON, parsed, oldest first.
    std::vector<Json> requests() const;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::filesystem::path catalog_path() const { return directory_ / "models.json"; }
    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:{port}/v1"
    std::string base_url() const;

private:
    MockProvider(std::filesystem::path directory, std::shared_ptr<RecordedRequests> requests,
                 std::optional<ralo_runtime::WatchSender<bool>> shutdown, std::uint16_t port)
        : directory_(std::move(directory)), requests_(std::move(requests)), shutdown_(std::move(shutdown)),
          port_(port) {}
    void signal_shutdown() noexcept;

    std::filesystem::path directory_;
    std::shared_ptr<RecordedRequests> requests_;
    std::optional<ralo_runtime::WatchSender<bool>> shutdown_;
    std::uint16_t port_ = 0;
};

// The catalog document of a mock listening on `port`.
Json catalog(std::uint16_t port);

// The text cut into at most `parts` runs of ceil(chars / parts) Unicode
// scalar values each; an empty text gives one empty string.
std::vector<std::string> split_into_chunks(std::string_view text, std::size_t parts);

// Tokens counted the way a service counts them, roughly: one per four
// bytes of text, rounded up.
std::uint64_t tokens_of_bytes(std::uint64_t bytes);

// The bytes of text a request body holds: every string value (keys left
// out) in its "messages" and "tools", the system prompt, the conversation,
// tool calls, results and definitions; an image counts nothing. A body
// that is not JSON holds none.
std::uint64_t request_text_bytes(std::string_view body);

// The reply to one request for `turn`, in the pieces written one after the
// other: status line and headers, one "data: {chunk}\n\n" event per text
// chunk or tool call, the final event with finish reason and usage, and
// "data: [DONE]\n\n". The usage counts tokens_of_bytes of the request's
// text as the prompt and of the reply's text, tool names and arguments as
// the completion; a turn's cache usage is part of the prompt (at most all
// of it), and only then are the cache fields there.
std::vector<std::string> reply_pieces(const std::vector<MockTurn>& turn, std::uint64_t request_bytes);

}  // namespace ralo_sdk::mock
