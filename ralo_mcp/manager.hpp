#pragma once

// The MCP manager: the one shared handle through which a session reaches its
// configured MCP servers. It connects a server only when an action needs it,
// reuses the open connection, replaces one idle too long, closes idle
// connections in the background, remembers the last connection failure, and
// keeps the capability cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ralo_mcp/cache.hpp"
#include "ralo_mcp/client.hpp"
#include "ralo_mcp/config.hpp"
#include "ralo_mcp/expand.hpp"
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_mcp::manager {

using Json = ralo_runtime::json::Value;

// The connection slot of one server; read and changed only under `lock`.
struct Runtime {
    ralo_runtime::AsyncMutex lock;
    // Every failure of the server is kept and passed on with its settings
    // shown as written; those of the connection's requests with the values
    // the connection expanded.
    std::optional<std::string> last_error;
    AsWritten shown;
    std::optional<std::chrono::steady_clock::time_point> last_used;
    std::unique_ptr<client::Session> connection;
};

enum class ServerState { Disabled, NotConnected, Cached, Connected, Failed };
std::string_view server_state_name(ServerState state) noexcept;

// A server left out of a listing over every server, with why.
struct ServerFailure {
    std::string server;
    ralo_runtime::Error error;
};

// Tools gathered from every server asked; the servers that failed are named
// rather than failing the whole listing.
struct ToolListing {
    std::vector<CachedTool> tools;
    std::vector<ServerFailure> failed;
};

struct ServerStatus {
    std::string name;
    ServerState state = ServerState::NotConnected;
    std::uint64_t tools = 0;
    std::uint64_t resources = 0;
    std::uint64_t prompts = 0;
    std::optional<std::string> error;
};
Json to_json(const ServerStatus& status);

// Runs `request` until it answers, `timeout` passes ("{label} timed out after
// {ms} ms") or `token` is cancelled ("{label} cancelled"); the unfinished
// request is dropped.
ralo_runtime::Task<Json> wait_request(std::string label, std::chrono::milliseconds timeout,
                                      ralo_runtime::CancellationToken token, ralo_runtime::Task<Json> request);

class McpManager {
public:
    // With the cache at `~/.ralo/agent/mcp-cache.json` and the default OAuth
    // credential file; throws "no home directory".
    static McpManager create(config::LoadedConfig config);
    // Reads the cache file; writes nothing and connects nothing.
    static McpManager with_paths(config::LoadedConfig config, std::filesystem::path cache_path,
                                 std::optional<std::filesystem::path> oauth_path);

    const config::McpConfig& config() const noexcept;
    // A connection attempt is bounded by the larger of the server's request
    // timeout and this floor (two minutes); tests lower it.
    void set_connect_floor_for_testing(std::chrono::milliseconds floor) const;

    // The named server (configured and enabled), or every enabled server in
    // name order.
    std::vector<std::string> server_names(const std::optional<std::string>& server) const;
    std::shared_ptr<Runtime> runtime(const std::string& name) const;
    std::chrono::milliseconds timeout(const std::string& name) const;
    // The caller holds `runtime.lock`.
    ralo_runtime::Task<void> ensure_connected(std::string name, Runtime& runtime) const;
    // As above, but a cancel of `token` ends the wait for the connection:
    // false, with the half-made connection dropped and `runtime` as it was.
    ralo_runtime::Task<bool> ensure_connected(std::string name, Runtime& runtime,
                                              ralo_runtime::CancellationToken token) const;
    // Starts the server's idle timer unless its lifecycle is "persistent".
    void schedule_idle_disconnect(const std::string& name) const;
    // Applies `change` to the server's cache entry (created when missing) and
    // saves the cache; a failed save is ignored.
    ralo_runtime::Task<void> update_cache(std::string name, std::function<void(ServerCache&)> change) const;
    // A copy of the in-memory cache.
    ralo_runtime::Task<CacheFile> cache_snapshot() const;

    ralo_runtime::Task<std::vector<CachedTool>> refresh_tools(std::string name,
                                                              ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<std::vector<CachedPrompt>> list_prompts(std::string name,
                                                               ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<std::vector<CachedResource>> list_resources(std::string name,
                                                                   ralo_runtime::CancellationToken token) const;
    // The server's results as they came (JSON objects).
    ralo_runtime::Task<Json> call_tool(std::string server, std::string tool, Json arguments,
                                       ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<Json> read_resource(std::string server, std::string uri,
                                           ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<Json> get_prompt(std::string server, std::string prompt, Json arguments,
                                        ralo_runtime::CancellationToken token) const;

    ralo_runtime::Task<std::vector<ServerStatus>> status() const;

    // Ends the manager's servers for an owner that goes away (a session being
    // dropped): requests in progress fail with "MCP servers are shut down",
    // nothing connects any more, idle timers let go of the manager, and each
    // open connection is closed in the background (a child gets its standard
    // input closed, a short grace period, then its process group killed, and
    // is reaped). Returns at once; callable from any thread.
    void shutdown() const;
    // Closes every open connection in the background as shutdown does, for
    // an owner that stops its work but stays usable: a later request
    // connects again. Returns at once; callable from any thread.
    void disconnect_all() const;
    // Over every server (no `server`), a server that fails is named in
    // `failed` and the others answer; when every one failed the listing
    // fails, naming each (one server alone: its failure under a layer that
    // names it). A stop ends it whatever the servers did. A named server's
    // failure is the listing's.
    ralo_runtime::Task<ToolListing> list_tools(std::optional<std::string> server,
                                               ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<ToolListing> search_tools(std::string query, std::optional<std::string> server,
                                                 ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<CachedTool> describe_tool(std::string server, std::string name,
                                                 ralo_runtime::CancellationToken token) const;

    struct Inner;

private:
    explicit McpManager(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    // One request on the server's connection, under its lock (connecting
    // first when needed); the caller's cancel ends the waits for the lock and
    // for the connection too. Marks the server used on success; a session
    // that broke is let go, its reason kept as the server's last error.
    ralo_runtime::Task<Json> server_request(std::string name, std::string label,
                                            std::function<ralo_runtime::Task<Json>(client::Session&)> make,
                                            ralo_runtime::CancellationToken token) const;
    // server_request's steps, from taking the lock on.
    ralo_runtime::Task<Json> locked_request(std::string name, std::string label,
                                            std::function<ralo_runtime::Task<Json>(client::Session&)> make,
                                            ralo_runtime::CancellationToken token,
                                            std::shared_ptr<Runtime> runtime) const;
    // Every item of a paged listing (`method`, items under `key`) through
    // server_request.
    ralo_runtime::Task<Json> list_request(std::string name, std::string label, std::string method, std::string key,
                                          ralo_runtime::CancellationToken token) const;
    // Stores a listing in the server's cache entry, then schedules the idle
    // disconnect.
    ralo_runtime::Task<void> store_listing(std::string name, std::function<void(ServerCache&)> change) const;
    // `method` with `params` through server_request, whose answer must be an
    // object ("invalid {method} result from MCP server" otherwise); then
    // the idle disconnect is scheduled.
    // The tools of each of `names` through refresh_tools, gathered as
    // list_tools describes.
    ralo_runtime::Task<ToolListing> gather_tools(std::vector<std::string> names, bool named,
                                                 ralo_runtime::CancellationToken token) const;
    ralo_runtime::Task<Json> object_request(std::string server, std::string label, std::string method, Json params,
                                            ralo_runtime::CancellationToken token) const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace ralo_mcp::manager
