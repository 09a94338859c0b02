/*
 * Runs the configured MCP servers: connects one when a request needs it, sends it one request at a
 * time, keeps its listings in a cache file and closes it when idle. A call such as `call_tool` or
 * `refresh_tools` goes through `server_request`, which races it against shutdown, to
 * `locked_request`, which takes the server's lock, connects and waits for the answer. Listings
 * then go through `update_cache`, and a successful call starts an idle timer. This state lives in
 * one shared `Inner`, and a server's lock and the cache lock are never held together.
 */
#include "ralo_mcp/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "ralo_ai/unicode.hpp"
#include "ralo_mcp/connect.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_mcp::manager {

// Shared by the manager and the background tasks it spawns, which may outlive the call that
// started them. The configuration, the paths and the set of runtimes are filled in by `with_paths`
// and not changed afterwards, so they are read without a lock.
struct McpManager::Inner {
    config::LoadedConfig config;
    std::filesystem::path cache_path;
    std::optional<std::filesystem::path> oauth_path;
    // One for each configured server, disabled ones included. A task holds its own pointer, so the
    // lock it waits on stays alive with it.
    std::map<std::string, std::shared_ptr<Runtime>> runtimes;
    ralo_runtime::AsyncMutex cache_lock;
    CacheFile cache;  // under cache_lock
    std::atomic<std::int64_t> connect_floor_ms{120000};
    // Cancelled by shutdown(): idle timers end, requests stop, nothing
    // connects any more.
    ralo_runtime::CancellationToken closing;
};

namespace manager_detail {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;
using ralo_runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr const char* kShutDown = "MCP servers are shut down";
// Indexed by the numeric value of `ServerState`, so the order here has to follow the order of the
// enum.
constexpr std::string_view kStateNames[] = {"disabled", "not-connected", "cached", "connected", "failed"};
constexpr std::uint64_t kDefaultIdleSeconds = 600;
constexpr auto kDefaultRequestTimeout = std::chrono::milliseconds(60000);
// Longer waits than this are taken as no deadline at all.
constexpr std::uint64_t kMaxWaitMs = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

std::uint64_t idle_seconds(const config::ServerEntry& entry) {
    if (!entry.idle_timeout) return kDefaultIdleSeconds;
    const std::uint64_t minutes = *entry.idle_timeout;
    // Saturates where the multiplication would wrap: a huge timeout stays huge and does not turn
    // into a short one.
    if (minutes > std::numeric_limits<std::uint64_t>::max() / 60) return std::numeric_limits<std::uint64_t>::max();
    return minutes * 60;
}

std::uint64_t seconds_since(Clock::time_point since) {
    const auto now = Clock::now();
    // Elapsed time is cut to whole seconds: 599.9 s counts as 599, which is still below a limit of
    // 600.
    if (since >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// `failure` with the server's settings shown as written; a failure that is
// no error chain (a cancel of the runtime's own) names nothing of them.
std::exception_ptr shown_as_written(const AsWritten& shown, std::exception_ptr failure) {
    try {
        // Rethrowing is how the type behind an exception_ptr is found out; the new pointer carries
        // the masked copy.
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return std::make_exception_ptr(shown.error(e));
    } catch (...) {
        return failure;
    }
}

// The server's settings as shown, with what its connection came to send
// (OAuth tokens among it) hidden too.
AsWritten shown_now(const Runtime& runtime) {
    // Works on a copy, so the secrets of this connection are not added to the runtime's own mask.
    AsWritten shown = runtime.shown;
    if (runtime.connection) shown.hide_all(runtime.connection->secrets());
    return shown;
}

// `answer` with every credential the connection sent hidden in each string
// the server wrote; walked without recursion, as an answer may be nested
// deeper than the stack allows.
Json shown_answer(Json answer, const ralo_runtime::SecretMask& sent) {
    if (sent.empty()) return answer;
    // The pointers stay valid during the walk because only the contents of strings change; no
    // array or object gains or loses an element.
    std::vector<Json*> pending{&answer};
    while (!pending.empty()) {
        Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            auto& text = v->get_ref<std::string&>();
            text = sent.apply(text);
        } else if (v->is_structured()) {
            for (auto& item : *v) pending.push_back(&item);
        }
    }
    return answer;
}

// Takes the session by value: a caller that moves `runtime.connection` in leaves it null at once,
// so nobody finds a session that is being closed. A null session is accepted and does nothing.
Task<void> close_session(std::unique_ptr<client::Session> session) {
    if (!session) co_return;
    try {
        co_await session->close();
    } catch (const std::exception&) {
        // The outcome of a shutdown is of no interest.
    }
}

std::optional<std::string> optional_string_member(const Json& v, const char* key) {
    const auto it = v.find(key);
    // A member of the wrong type is treated as absent, so a badly typed title does not cost the
    // whole listing. `required_string_member` throws for the same input.
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string required_string_member(const Json& v, const char* key, std::string_view what) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) throw Error(fmt::format("invalid {} from MCP server", what));
    return it->get<std::string>();
}

CachedTool cached_tool(const std::string& server, const Json& tool) {
    if (!tool.is_object()) throw Error("invalid tool from MCP server");
    CachedTool out;
    out.server = server;
    out.name = required_string_member(tool, "name", "tool");
    out.title = optional_string_member(tool, "title");
    out.description = optional_string_member(tool, "description");
    const auto schema = tool.find("inputSchema");
    // One tool without an object schema throws, and since `refresh_tools` does not catch it, the
    // whole listing fails and the cache keeps its earlier tools.
    if (schema == tool.end() || !schema->is_object()) throw Error("invalid tool from MCP server");
    out.input_schema = rj::deep_copy(*schema);
    return out;
}

CachedPrompt cached_prompt(const std::string& server, const Json& prompt) {
    if (!prompt.is_object()) throw Error("invalid prompt from MCP server");
    CachedPrompt out;
    out.server = server;
    out.name = required_string_member(prompt, "name", "prompt");
    out.title = optional_string_member(prompt, "title");
    out.description = optional_string_member(prompt, "description");
    const auto args = prompt.find("arguments");
    if (args == prompt.end() || args->is_null()) {
        // Null records that the server declared no arguments member, or a null one; an empty array
        // from the server stays an empty array.
        out.arguments = nullptr;
        return out;
    }
    if (!args->is_array()) throw Error("invalid prompt from MCP server");
    out.arguments = Json::array();
    for (const auto& arg : *args) {
        if (!arg.is_object()) throw Error("invalid prompt argument from MCP server");
        // Rebuilt member by member, so only the four known members reach the cache; an optional
        // one of the wrong type is left out.
        Json a = Json::object();
        a["name"] = required_string_member(arg, "name", "prompt argument");
        if (auto t = optional_string_member(arg, "title")) a["title"] = *t;
        if (auto d = optional_string_member(arg, "description")) a["description"] = *d;
        if (const auto r = arg.find("required"); r != arg.end() && r->is_boolean()) a["required"] = r->get<bool>();
        out.arguments.push_back(std::move(a));
    }
    return out;
}

CachedResource cached_resource(const std::string& server, const Json& resource) {
    if (!resource.is_object()) throw Error("invalid resource from MCP server");
    CachedResource out;
    out.server = server;
    out.uri = required_string_member(resource, "uri", "resource");
    out.name = required_string_member(resource, "name", "resource");
    out.description = optional_string_member(resource, "description");
    out.mime_type = optional_string_member(resource, "mimeType");
    return out;
}

// A listing over servers none of which answered: one error naming each
// server with its reason.
[[noreturn]] void throw_every_server_failed(const std::vector<ServerFailure>& failed) {
    // A single failure keeps its error as the cause, with the chain intact. Several are flattened
    // into one text, such as "every MCP server failed: MCP server `a`: x; MCP server `b`: y".
    if (failed.size() == 1) throw Error(fmt::format("MCP server `{}`", failed[0].server), failed[0].error);
    std::string reasons;
    for (const auto& f : failed) {
        reasons += fmt::format("{}MCP server `{}`: {}", reasons.empty() ? "" : "; ", f.server, f.error.chain());
    }
    throw Error(fmt::format("every MCP server failed: {}", reasons));
}

bool passes_filter(const config::ServerEntry& entry, const std::string& name) {
    const auto has = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // An empty include list admits every name, and exclusion wins over inclusion: with include {a,
    // b} and exclude {b}, only "a" passes.
    return (entry.include_tools.empty() || has(entry.include_tools)) && !has(entry.exclude_tools);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Touches only the bytes A to Z, so multi-byte UTF-8 sequences survive unchanged; letters
        // outside ASCII are therefore compared with their case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The query's terms: split at Unicode white space.
std::vector<std::string> query_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::size_t i = 0;
    const auto is_space_at = [&](std::size_t at, std::size_t& len) {
        len = 1;
        const auto b = static_cast<unsigned char>(query[at]);
        if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
        // The lead byte gives the length of the character: E3 80 80 is taken as one step of 3. A
        // stray continuation byte counts as 1, so the scan always moves forward.
        len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the query is shortened to what is there, which keeps
        // `i` from running past the end.
        if (at + len > query.size()) len = query.size() - at;
        return ralo_ai::unicode::is_blank(query.substr(at, len));
    };
    std::string current;
    while (i < query.size()) {
        std::size_t len = 1;
        if (is_space_at(i, len)) {
            if (!current.empty()) terms.push_back(ascii_lower(current));
            current.clear();
        } else {
            current.append(query.substr(i, len));
        }
        i += len;
    }
    if (!current.empty()) terms.push_back(ascii_lower(current));
    return terms;
}

Json items_json(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item));
    return out;
}

// The answer of a request, or why the caller stopped waiting for it (the
// request then dropped, still unanswered).
struct Waited {
    // `wait_for_answer` sets exactly one of the two members before it returns, so its callers test
    // `abandoned` and may then dereference `answer`.
    std::optional<Json> answer;
    std::optional<Error> abandoned;
};

// wait_request's steps; the request's own failure is thrown.
Task<Waited> wait_for_answer(std::string label, std::chrono::milliseconds timeout,
                             ralo_runtime::CancellationToken token, Task<Json> request) {
    // A negative timeout counts as 0; cast directly, it would become a huge unsigned number and
    // mean no deadline.
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
    Waited out;
    if (ms >= kMaxWaitMs) {
        auto raced = co_await ralo_runtime::race(token, std::move(request));
        if (!raced) {
            out.abandoned = Error(fmt::format("{} cancelled", label));
        } else {
            out.answer = std::move(*raced);
        }
        co_return out;
    }
    auto bounded = ralo_runtime::with_timeout(timeout, std::move(request));
    auto raced = co_await ralo_runtime::race(token, std::move(bounded));
    // Two layers of optional tell the outcomes apart: an empty outer one means the token was
    // cancelled, an empty inner one means the time ran out. The outer has to be tested first, as
    // `*raced` needs it to be set.
    if (!raced) {
        out.abandoned = Error(fmt::format("{} cancelled", label));
    } else if (!*raced) {
        out.abandoned = Error(fmt::format("{} timed out after {} ms", label, ms), Error("deadline has elapsed"));
    } else {
        out.answer = std::move(**raced);
    }
    co_return out;
}

// How long telling the server of an abandoned request may take.
constexpr auto kAbandonNoticeLimit = std::chrono::seconds(2);

}  // namespace manager_detail

using namespace manager_detail;

std::string_view server_state_name(ServerState state) noexcept { return kStateNames[static_cast<std::size_t>(state)]; }

Json to_json(const ServerStatus& s) {
    Json out = Json::object();
    out["name"] = s.name;
    out["state"] = std::string(server_state_name(s.state));
    out["tools"] = s.tools;
    out["resources"] = s.resources;
    out["prompts"] = s.prompts;
    out["error"] = s.error ? Json(*s.error) : Json(nullptr);
    return out;
}

Task<Json> wait_request(std::string label, std::chrono::milliseconds timeout, ralo_runtime::CancellationToken token,
                        Task<Json> request) {
    auto waiting = wait_for_answer(std::move(label), timeout, std::move(token), std::move(request));
    Waited waited = co_await std::move(waiting);
    // Here a cancel or a timeout becomes an exception. `locked_request` calls `wait_for_answer`
    // directly instead, because it has to tell the server before it throws.
    if (waited.abandoned) throw std::move(*waited.abandoned);
    co_return std::move(*waited.answer);
}

McpManager McpManager::create(config::LoadedConfig config) {
    const auto home = ralo_runtime::home_dir();
    if (!home) throw Error("no home directory");
    return with_paths(std::move(config), *home / ".ralo/agent/mcp-cache.json", std::nullopt);
}

McpManager McpManager::with_paths(config::LoadedConfig config, std::filesystem::path cache_path,
                                  std::optional<std::filesystem::path> oauth_path) {
    auto inner = std::make_shared<Inner>();
    for (const auto& [name, entry] : config.config.servers) inner->runtimes.emplace(name, std::make_shared<Runtime>());
    // Reads the servers from `config`, as the loop above does, so both have to come before the
    // move on the next line.
    inner->cache = load_cache(cache_path, config.config.servers);
    inner->config = std::move(config);
    inner->cache_path = std::move(cache_path);
    inner->oauth_path = std::move(oauth_path);
    return McpManager(std::move(inner));
}

const config::McpConfig& McpManager::config() const noexcept { return inner_->config.config; }

void McpManager::set_connect_floor_for_testing(std::chrono::milliseconds floor) const {
    inner_->connect_floor_ms.store(floor.count());
}

std::vector<std::string> McpManager::server_names(const std::optional<std::string>& server) const {
    const auto& servers = inner_->config.config.servers;
    // A server asked for by name has to exist and be enabled, otherwise this throws; without a
    // name, disabled servers are passed over silently.
    if (server) {
        const auto it = servers.find(*server);
        if (it == servers.end()) throw Error(fmt::format("MCP server `{}` is not configured", *server));
        if (it->second.disabled) throw Error(fmt::format("MCP server `{}` is disabled", *server));
        return {*server};
    }
    std::vector<std::string> names;
    for (const auto& [name, entry] : servers) {
        if (!entry.disabled) names.push_back(name);
    }
    return names;
}

std::shared_ptr<Runtime> McpManager::runtime(const std::string& name) const {
    const auto it = inner_->runtimes.find(name);
    if (it == inner_->runtimes.end()) throw Error(fmt::format("MCP server `{}` is not configured", name));
    return it->second;
}

std::chrono::milliseconds McpManager::timeout(const std::string& name) const {
    const auto& entry = inner_->config.config.servers.at(name);
    // A configured 0 counts as not set and gives the default of 60000 ms.
    if (entry.request_timeout_ms && *entry.request_timeout_ms > 0) {
        // The cap keeps the cast to a signed type in range. A value that reaches it also makes
        // `wait_for_answer` run without a timer.
        const auto ms = std::min<std::uint64_t>(*entry.request_timeout_ms, kMaxWaitMs);
        return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    }
    return kDefaultRequestTimeout;
}

Task<void> McpManager::ensure_connected(std::string name, Runtime& runtime) const {
    // Nothing cancels this fresh token, so the false result of the other overload has no meaning
    // here and is dropped.
    co_await ensure_connected(std::move(name), runtime, ralo_runtime::CancellationToken());
}

// The caller must hold `runtime.lock`, as `locked_request` does, because the runtime's fields are
// read and replaced across suspensions. True means that `runtime.connection` is set; false means
// that the token was cancelled; a failure to connect is thrown.
Task<bool> McpManager::ensure_connected(std::string name, Runtime& runtime,
                                        ralo_runtime::CancellationToken token) const {
    const auto& servers = inner_->config.config.servers;
    const auto it = servers.find(name);
    if (it == servers.end()) throw Error(fmt::format("MCP server `{}` is not configured", name));
    if (it->second.disabled) throw Error(fmt::format("MCP server `{}` is disabled", name));
    if (inner_->closing.is_cancelled()) throw Error(kShutDown);
    // The age is checked at use as well, since a request may take the lock before the idle timer
    // does; a session that is too old is closed and replaced.
    if (runtime.connection && runtime.last_used && seconds_since(*runtime.last_used) >= idle_seconds(it->second)) {
        co_await close_session(std::move(runtime.connection));
    }
    if (runtime.connection) co_return true;
    // A server that never finishes its handshake would otherwise hold the
    // server's lock, and every later action on it, for good. The attempt is
    // bounded by the server's request timeout, but never below a floor that
    // leaves slow starters (a package fetched on first start) their time; a
    // half-built session is dropped, which ends a child. A cancel drops it
    // too, and is no failure of the server.
    // An HTTP server starts nothing here: the time limit it was given for
    // a request holds for the requests of its handshake too.
    const auto& entry = it->second;
    // With requestTimeoutMs 5000, an HTTP server gets 5000 ms to connect, while a server started
    // by a command gets the floor of 120000 ms. With nothing set, both get 120000 ms, since the
    // default of 60000 is below the floor.
    const bool own_limit = !entry.command && entry.request_timeout_ms && *entry.request_timeout_ms > 0;
    const auto limit =
        own_limit ? timeout(name) : std::max(timeout(name), std::chrono::milliseconds(inner_->connect_floor_ms.load()));
    // An empty outer optional means cancelled, an empty inner one means timed out. Declared
    // outside the try block because the result is used after it.
    std::optional<std::optional<std::unique_ptr<client::Session>>> raced;
    // Read as the connection expands the settings, when it does.
    AsWritten shown(it->second);
    try {
        auto connecting = ralo_runtime::with_timeout(limit, connect(inner_->oauth_path, name, it->second));
        raced = co_await ralo_runtime::race(token, std::move(connecting));
        if (raced && !*raced) {
            // Thrown inside the try block on purpose: the handler below then records the timeout
            // in `last_error` like any other failed connection.
            throw Error(fmt::format("MCP server `{}` did not finish connecting within {} ms{}", name, limit.count(),
                                    own_limit ? " (its requestTimeoutMs)" : ""));
        }
    } catch (const Error& e) {
        // A shutdown stops the attempt from outside; that says nothing of
        // the server.
        const Error failed = shown.error(e);
        if (!inner_->closing.is_cancelled()) runtime.last_error = failed.message();
        throw failed;
    } catch (const std::exception& e) {
        if (!inner_->closing.is_cancelled()) runtime.last_error = ralo_runtime::error_message(e);
        throw;
    }
    // A cancelled attempt returns before any field is assigned, so an earlier `last_error` stays
    // for the status report.
    if (!raced) co_return false;
    // The runtime changes only once a session exists. Connection, mask and time of use are set
    // together under the lock, so later code can rely on `shown` belonging to this connection.
    runtime.connection = std::move(**raced);
    runtime.shown = std::move(shown);
    runtime.last_used = Clock::now();
    runtime.last_error.reset();
    co_return true;
}

void McpManager::schedule_idle_disconnect(const std::string& name) const {
    const auto& entry = inner_->config.config.servers.at(name);
    // A server marked "persistent" gets no timer, so its session is not closed in the background
    // for being idle.
    if (entry.lifecycle && *entry.lifecycle == "persistent") return;
    const std::uint64_t idle = idle_seconds(entry);
    // Compares in seconds before multiplying, so a saturated result of `idle_seconds` cannot wrap
    // around; 600 s becomes 600000 ms.
    const std::uint64_t sleep_ms = idle >= kMaxWaitMs / 1000 ? kMaxWaitMs : idle * 1000;
    // What the timer needs is passed as parameters, which are copied into the coroutine's frame.
    // Captures would live in the lambda object, which is gone when this function returns, long
    // before the timer wakes.
    auto timer = [](McpManager manager, std::string name, std::uint64_t idle, std::uint64_t sleep_ms) -> Task<void> {
        // A shut-down manager is let go at once rather than an idle time later.
        auto slept = ralo_runtime::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(sleep_ms)),
                                             manager.inner_->closing);
        if (!co_await std::move(slept)) co_return;
        std::shared_ptr<Runtime> runtime;
        try {
            runtime = manager.runtime(name);
        } catch (const std::exception&) {
            co_return;
        }
        // The lock keeps the timer from closing a session in the middle of a request; the age is
        // read only after the wait for it.
        auto guard = co_await runtime->lock.lock();
        // Each successful call starts its own timer, and only one that finds the server idle for
        // long enough acts. With a limit of 600 s and calls at 0 and 300, the timer that wakes at
        // 600 sees an age of 300 and ends; the one that wakes at 900 closes the session.
        if (!runtime->last_used || seconds_since(*runtime->last_used) < idle) co_return;
        if (runtime->connection) {
            co_await close_session(std::move(runtime->connection));
            runtime->last_used.reset();
        }
    };
    ralo_runtime::spawn(timer(*this, name, idle, sleep_ms));
}

Task<void> McpManager::update_cache(std::string name, std::function<void(ServerCache&)> change) const {
    // Held until the file is written, so two updates cannot save their snapshots in the wrong
    // order.
    auto guard = co_await inner_->cache_lock.lock();
    auto& cache = inner_->cache;
    auto it = cache.servers.find(name);
    if (it == cache.servers.end()) {
        ServerCache fresh;
        const auto& servers = inner_->config.config.servers;
        // The fingerprint is taken only when a server gets its first entry; later changes edit the
        // existing entry and keep its fingerprint.
        if (const auto entry = servers.find(name); entry != servers.end()) fresh.fingerprint = fingerprint(entry->second);
        it = cache.servers.emplace(name, std::move(fresh)).first;
    }
    change(it->second);
    cache.version = 1;
    // The blocking task works on a copy of its own and never touches the live cache.
    CacheFile snapshot = cache;
    const auto path = inner_->cache_path;
    try {
        auto save = [path, snapshot = std::move(snapshot)] { save_cache(path, snapshot); };
        auto saving = ralo_runtime::spawn_blocking(std::move(save));
        co_await std::move(saving);
    } catch (const std::exception&) {
        // The listing stands; the file keeps its previous content.
    }
}

void McpManager::shutdown() const {
    // Has to come before the disconnects: a request that got the lock after its session was closed
    // would otherwise connect again.
    inner_->closing.cancel();
    disconnect_all();
}

void McpManager::disconnect_all() const {
    // Only starts the closing and returns without waiting for it. Each server has its own task,
    // which first waits for the lock, so one busy server does not delay the others. Without
    // `shutdown`, the next request simply connects again.
    for (const auto& [name, runtime] : inner_->runtimes) {
        auto close = [](std::shared_ptr<Inner> /*kept alive*/, std::shared_ptr<Runtime> runtime) -> Task<void> {
            auto guard = co_await runtime->lock.lock();
            co_await close_session(std::move(runtime->connection));
            runtime->last_used.reset();
        };
        ralo_runtime::spawn(close(inner_, runtime));
    }
}

Task<CacheFile> McpManager::cache_snapshot() const {
    auto guard = co_await inner_->cache_lock.lock();
    co_return inner_->cache;
}

Task<Json> McpManager::server_request(std::string name, std::string label,
                                      std::function<Task<Json>(client::Session&)> make,
                                      ralo_runtime::CancellationToken token) const {
    auto runtime = this->runtime(name);
    auto body = locked_request(std::move(name), std::move(label), std::move(make), std::move(token), runtime);
    // Shutdown interrupts the request at whatever point it has reached: waiting for the lock,
    // connecting or waiting for the answer. An empty result means that shutdown came first.
    auto raced = co_await ralo_runtime::race(inner_->closing, std::move(body));
    if (!raced) throw Error(kShutDown);
    co_return std::move(*raced);
}

Task<Json> McpManager::locked_request(std::string name, std::string label,
                                      std::function<Task<Json>(client::Session&)> make,
                                      ralo_runtime::CancellationToken token, std::shared_ptr<Runtime> runtime) const {
    // Waiting for another call's turn, and connecting, end with a cancel too.
    auto locking = ralo_runtime::race(token, runtime->lock.lock());
    // Held to the end of this coroutine, through the connecting, the request and the cleanup after
    // a failure. That is what limits a server to one request at a time and keeps
    // `runtime->connection` in place meanwhile.
    auto guard = co_await std::move(locking);
    if (!guard) throw Error(fmt::format("{} cancelled", label));
    auto connecting = ensure_connected(name, *runtime, token);
    if (!co_await std::move(connecting)) throw Error(fmt::format("{} cancelled", label));
    if (!runtime->connection) throw Error("MCP client is not connected");
    // `make` stays in this frame until the answer is in; the coroutine it starts reads its
    // captures from the closure stored there. `label` and `token` are copied, not moved.
    auto waiting = wait_for_answer(label, timeout(name), token, make(*runtime->connection));
    Waited waited;
    std::exception_ptr failure;
    try {
        waited = co_await std::move(waiting);
    } catch (...) {
        // Stored, not handled here, so that a request that failed and one that was abandoned share
        // the cleanup below.
        failure = std::current_exception();
    }
    if (waited.abandoned) {
        // The server would otherwise run the request to its end for nobody.
        auto notice = runtime->connection->abandon_unanswered(waited.abandoned->message());
        // Bounded, because the server's lock is still held: a server that does not take the notice
        // delays the next caller by about two seconds at most. Whether it was delivered in time is
        // not looked at.
        co_await ralo_runtime::with_timeout(kAbandonNoticeLimit, std::move(notice));
        failure = std::make_exception_ptr(std::move(*waited.abandoned));
    }
    if (failure) {
        // A session that cannot serve any later request is let go now, with
        // the reason kept for the status report; the next action connects
        // afresh.
        const AsWritten shown = shown_now(*runtime);
        // The mask above has to be built first, as it reads the secrets of the connection that is
        // moved away here. A session that is not broken is kept, so a plain error answer or a
        // timeout does not by itself force a reconnect.
        if (auto why = runtime->connection->broken()) {
            runtime->last_error = shown.text(why->message());
            // Closed in the background, so the caller gets its error without waiting for the
            // close.
            ralo_runtime::spawn(close_session(std::move(runtime->connection)));
        }
        std::rethrow_exception(shown_as_written(shown, failure));
    }
    // Only an answered request counts as use; a failed one does not prolong the life of an idle
    // session.
    runtime->last_used = Clock::now();
    co_return shown_answer(std::move(*waited.answer), runtime->connection->secrets());
}

Task<Json> McpManager::list_request(std::string name, std::string label, std::string method, std::string key,
                                    ralo_runtime::CancellationToken token) const {
    auto listing = [method = std::move(method), key = std::move(key)](client::Session& s) -> Task<Json> {
        co_return items_json(co_await s.list_all(method, key));
    };
    std::function<Task<Json>(client::Session&)> make = std::move(listing);
    auto request = server_request(std::move(name), std::move(label), std::move(make), token);
    co_return co_await std::move(request);
}

Task<void> McpManager::store_listing(std::string name, std::function<void(ServerCache&)> change) const {
    // Runs after `server_request` has returned and released the server's lock, so the cache lock
    // is never waited for while holding it. `name` is copied because the timer needs it
    // afterwards.
    auto update = update_cache(name, std::move(change));
    co_await std::move(update);
    schedule_idle_disconnect(name);
}

Task<std::vector<CachedTool>> McpManager::refresh_tools(std::string name, ralo_runtime::CancellationToken token) const {
    auto request = list_request(name, "MCP tool list", "tools/list", "tools", token);
    Json items = co_await std::move(request);
    const auto& entry = inner_->config.config.servers.at(name);
    std::vector<CachedTool> tools;
    for (const auto& item : items) {
        CachedTool tool = cached_tool(name, item);
        // Filtered before the listing is stored, so tools left out by the configuration are
        // missing from the cache too, and with it from `search_tools` and `describe_tool`.
        if (passes_filter(entry, tool.name)) tools.push_back(std::move(tool));
    }
    auto change = [tools](ServerCache& c) { c.tools = tools; };
    auto store = store_listing(name, std::move(change));
    co_await std::move(store);
    co_return tools;
}

Task<std::vector<CachedPrompt>> McpManager::list_prompts(std::string name, ralo_runtime::CancellationToken token) const {
    auto request = list_request(name, "MCP prompt list", "prompts/list", "prompts", token);
    Json items = co_await std::move(request);
    std::vector<CachedPrompt> prompts;
    // One invalid prompt throws before anything is stored, so the cached prompts are replaced as a
    // whole or not at all. `list_resources` works the same way.
    for (const auto& item : items) prompts.push_back(cached_prompt(name, item));
    auto change = [prompts](ServerCache& c) { c.prompts = prompts; };
    auto store = store_listing(name, std::move(change));
    co_await std::move(store);
    co_return prompts;
}

Task<std::vector<CachedResource>> McpManager::list_resources(std::string name,
                                                             ralo_runtime::CancellationToken token) const {
    auto request = list_request(name, "MCP resource list", "resources/list", "resources", token);
    Json items = co_await std::move(request);
    std::vector<CachedResource> resources;
    for (const auto& item : items) resources.push_back(cached_resource(name, item));
    auto change = [resources](ServerCache& c) { c.resources = resources; };
    auto store = store_listing(name, std::move(change));
    co_await std::move(store);
    co_return resources;
}

Task<Json> McpManager::object_request(std::string server, std::string label, std::string method, Json params,
                                      ralo_runtime::CancellationToken token) const {
    auto send = [method, params = std::move(params)](client::Session& s) -> Task<Json> {
        // The captured parameters are const inside this lambda and cannot be moved out, so the
        // session gets a deep copy.
        Json result = co_await s.request(method, rj::deep_copy(params));
        if (!result.is_object()) throw Error(fmt::format("invalid {} result from MCP server", method));
        co_return result;
    };
    std::function<Task<Json>(client::Session&)> make = std::move(send);
    auto request = server_request(server, std::move(label), std::move(make), token);
    Json result = co_await std::move(request);
    // Reached only on success; a request that throws starts no new timer, and those of earlier
    // calls go on.
    schedule_idle_disconnect(server);
    co_return result;
}

Task<Json> McpManager::call_tool(std::string server, std::string tool, Json arguments,
                                 ralo_runtime::CancellationToken token) const {
    Json params = Json::object();
    params["name"] = std::move(tool);
    params["arguments"] = std::move(arguments);
    // Hands on the task of `object_request` without being a coroutine itself. That task works
    // through this manager, so the manager has to outlive it; the same holds for `read_resource`
    // and `get_prompt`.
    return object_request(std::move(server), "MCP tool call", "tools/call", std::move(params), std::move(token));
}

Task<Json> McpManager::read_resource(std::string server, std::string uri, ralo_runtime::CancellationToken token) const {
    Json params = Json::object();
    params["uri"] = std::move(uri);
    return object_request(std::move(server), "MCP resource read", "resources/read", std::move(params),
                          std::move(token));
}

Task<Json> McpManager::get_prompt(std::string server, std::string prompt, Json arguments,
                                  ralo_runtime::CancellationToken token) const {
    Json params = Json::object();
    params["name"] = std::move(prompt);
    params["arguments"] = std::move(arguments);
    return object_request(std::move(server), "MCP prompt request", "prompts/get", std::move(params),
                          std::move(token));
}

Task<std::vector<ServerStatus>> McpManager::status() const {
    // A copy, so the cache lock is free again before the loop waits for any server. The counts may
    // thus be older than the states beside them.
    const CacheFile cache = co_await cache_snapshot();
    std::vector<ServerStatus> rows;
    for (const auto& [name, entry] : inner_->config.config.servers) {
        auto runtime = this->runtime(name);
        // Waits for a request in progress, so the report can take as long as the slowest busy
        // server.
        auto guard = co_await runtime->lock.lock();
        ServerStatus row;
        row.name = name;
        const auto cached = cache.servers.find(name);
        // The first match wins: a server whose last connection failed is reported as failed even
        // when it has cached listings, and its counts are still filled in below.
        if (entry.disabled) {
            row.state = ServerState::Disabled;
        } else if (runtime->connection) {
            row.state = ServerState::Connected;
        } else if (runtime->last_error) {
            row.state = ServerState::Failed;
        } else if (cached != cache.servers.end()) {
            row.state = ServerState::Cached;
        } else {
            row.state = ServerState::NotConnected;
        }
        if (cached != cache.servers.end()) {
            row.tools = cached->second.tools.size();
            row.resources = cached->second.resources.size();
            row.prompts = cached->second.prompts.size();
        }
        row.error = runtime->last_error;
        rows.push_back(std::move(row));
    }
    co_return rows;
}

Task<ToolListing> McpManager::gather_tools(std::vector<std::string> names, bool named,
                                          ralo_runtime::CancellationToken token) const {
    ToolListing listing;
    for (const auto& name : names) {
        std::optional<ServerFailure> failure;
        try {
            auto listed = co_await refresh_tools(name, token);
            // Added only once the whole listing has succeeded, so a server in `failed` contributes
            // no tools.
            for (auto& t : listed) listing.tools.push_back(std::move(t));
        } catch (const Error& e) {
            // A named server's failure, a stop or a shutdown is the
            // listing's own; one broken server among several is not.
            if (named || token.is_cancelled() || inner_->closing.is_cancelled()) throw;
            failure = ServerFailure{name, e};
        }
        if (failure) listing.failed.push_back(std::move(*failure));
    }
    co_return listing;
}

Task<ToolListing> McpManager::list_tools(std::optional<std::string> server,
                                         ralo_runtime::CancellationToken token) const {
    const auto names = server_names(server);
    auto gathering = gather_tools(names, server.has_value(), std::move(token));
    ToolListing listing = co_await std::move(gathering);
    // Without the check for empty names, a configuration with no enabled server would compare 0
    // with 0 and be reported as a failure; it gives an empty listing instead.
    if (!names.empty() && listing.failed.size() == names.size()) throw_every_server_failed(listing.failed);
    co_return listing;
}

Task<ToolListing> McpManager::search_tools(std::string query, std::optional<std::string> server,
                                           ralo_runtime::CancellationToken token) const {
    const auto names = server_names(server);
    std::vector<CachedTool> tools;
    std::vector<std::string> missing;
    {
        // The block releases the lock before `gather_tools` runs, because storing a fetched
        // listing takes the same lock. Only servers without a cache entry are asked.
        auto guard = co_await inner_->cache_lock.lock();
        for (const auto& name : names) {
            const auto it = inner_->cache.servers.find(name);
            if (it == inner_->cache.servers.end()) {
                missing.push_back(name);
            } else {
                for (const auto& t : it->second.tools) tools.push_back(t);
            }
        }
    }
    auto gathering = gather_tools(missing, server.has_value(), token);
    ToolListing fetched = co_await std::move(gathering);
    // A server answered from the cache is one that worked.
    if (!names.empty() && fetched.failed.size() == names.size()) throw_every_server_failed(fetched.failed);
    for (auto& t : fetched.tools) tools.push_back(std::move(t));
    const auto terms = query_terms(query);
    const std::string lowered_query = ascii_lower(query);
    // Refers to a tool by its position, so sorting moves small records and not whole schemas.
    struct Hit {
        bool not_exact;
        std::size_t index;
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& t = tools[i];
        // Each term may match in a different field: "read file" finds a tool with "read" in its
        // name and "file" in its description. A query without terms matches every tool.
        const std::string haystack = ascii_lower(t.server + " " + t.name + " " + t.title.value_or("") + " " +
                                                 t.description.value_or(""));
        const bool all = std::all_of(terms.begin(), terms.end(),
                                     [&](const std::string& term) { return haystack.find(term) != std::string::npos; });
        // Compares the whole query with the name alone: "Read_File" is exact for `read_file`,
        // while "read" only matches it.
        if (all) hits.push_back({ascii_lower(t.name) != lowered_query, i});
    }
    std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        // Exact names come first, then the order is by server and by name, so the result does not
        // depend on which servers were cached.
        if (a.not_exact != b.not_exact) return !a.not_exact;
        const auto& ta = tools[a.index];
        const auto& tb = tools[b.index];
        if (ta.server != tb.server) return ta.server < tb.server;
        return ta.name < tb.name;
    });
    ToolListing out;
    out.tools.reserve(hits.size());
    // Moves only after the sort, whose comparison still reads the tools; each index occurs once,
    // so none is moved twice.
    for (const auto& h : hits) out.tools.push_back(std::move(tools[h.index]));
    out.failed = std::move(fetched.failed);
    co_return out;
}

Task<CachedTool> McpManager::describe_tool(std::string server, std::string name,
                                           ralo_runtime::CancellationToken token) const {
    {
        auto guard = co_await inner_->cache_lock.lock();
        const auto it = inner_->cache.servers.find(server);
        if (it != inner_->cache.servers.end()) {
            for (const auto& t : it->second.tools) {
                // A cached tool is returned without contacting the server. If the name is not
                // there, the block ends and frees the cache lock, which `refresh_tools` needs to
                // store what it fetches.
                if (t.name == name) co_return t;
            }
        }
    }
    auto tools = co_await refresh_tools(server, token);
    for (auto& t : tools) {
        if (t.name == name) co_return std::move(t);
    }
    // A tool that the server has but the filter leaves out ends up here too, since `refresh_tools`
    // returns the filtered list.
    throw Error(fmt::format("MCP tool `{}/{}` was not found", server, name));
}

}  // namespace ralo_mcp::manager
