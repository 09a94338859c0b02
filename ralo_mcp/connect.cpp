/*
 * Turns one configured server entry into a session whose handshake is done. The entry's command
 * decides the branch: with one, a child is spawned and spoken to over its pipes; without one, HTTP
 * settings are built and, for OAuth, a token source is obtained before the transport exists.
 * Environment references are expanded here, at connection time, so the entry still holds the text
 * as configured.
 */
#include "ralo_mcp/connect.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#include "ralo_mcp/oauth.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/openssl_init.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/process.hpp"

namespace ralo_mcp::manager {

namespace connect_detail {

using ralo_runtime::Error;

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// Tab is the one control character let through below 0x20; CR and LF are refused, so an expanded
// variable cannot begin a second header line. The cast matters where char is signed: byte 0xC3
// would be negative there and be refused, while as 195 it passes. An empty value passes too.
bool valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
    }
    return true;
}

// A literal token wins over a variable name. If only the name is given and its lookup yields
// nothing, control reaches the throw, so a missing token stops the connection instead of going out
// without one.
std::optional<std::string> bearer_by_rule(const config::ServerEntry& e) {
    if (e.bearer_token) return expand_env(*e.bearer_token);
    if (e.bearer_token_env) {
        if (auto value = env_value(*e.bearer_token_env)) return value;
    }
    throw Error("MCP bearer token is not configured");
}

std::optional<config::AuthMode> auth_mode(const config::ServerEntry& e) {
    if (!e.auth) return std::nullopt;
    if (const auto* mode = std::get_if<config::AuthMode>(&*e.auth)) return *mode;
    return std::nullopt;
}

}  // namespace connect_detail

using namespace connect_detail;

// Compares whole path components, so `~/work` expands while `~other/work` stays as it is. Without
// a known home directory the path also comes back unchanged.
std::filesystem::path expand_home(std::string_view text) {
    const std::filesystem::path path(text);
    auto it = path.begin();
    if (it == path.end() || *it != "~") return path;
    const auto home = ralo_runtime::home_dir();
    if (!home) return path;
    std::filesystem::path out = *home;
    for (++it; it != path.end(); ++it) {
        // A trailing slash shows up as an empty last component; appending that would put the slash
        // back, so `~/work/` gives the same path as `~/work`.
        if (!it->empty()) out /= *it;
    }
    return out;
}

bool uses_oauth(const config::ServerEntry& entry) {
    const auto mode = auth_mode(entry);
    if (mode) return *mode == config::AuthMode::OAuth;
    return entry.oauth.has_value();
}

client::HttpSettings http_transport_config(const config::ServerEntry& entry, std::string url) {
    client::HttpSettings settings;
    for (const auto& [name, raw] : entry.headers) {
        if (!valid_header_name(name)) throw Error("invalid HTTP header name");
        std::string value = expand_env(raw);
        if (!valid_header_value(value)) throw Error("failed to parse header value");
        bool replaced = false;
        for (auto& h : settings.headers) {
            // Two configured names that compare equal share one slot: the later value takes the
            // earlier one's place, so the request does not carry both.
            if (ralo_runtime::header_name_equals(h.name, name)) {
                h = ralo_runtime::Header{name, std::move(value)};
                replaced = true;
                break;
            }
        }
        if (!replaced) settings.headers.push_back({name, std::move(value)});
    }
    // Needs url before the next statement moves it away.
    settings.credentials.add_url_login(url);
    settings.endpoint = std::move(url);
    settings.shown = AsWritten(entry);
    const auto mode = auth_mode(entry);
    // An explicit bearer mode demands a token and throws without one. With no mode, a configured
    // token counts only if there is no oauth object, in step with uses_oauth: given both
    // bearerToken and oauth, OAuth is chosen and no token is set here.
    if (mode == config::AuthMode::Bearer) {
        settings.bearer_token = bearer_by_rule(entry);
    } else if (!mode && !entry.oauth && (entry.bearer_token || entry.bearer_token_env)) {
        settings.bearer_token = bearer_by_rule(entry);
    }
    for (const auto& h : settings.headers) settings.credentials.add_header(h.name, h.value);
    if (settings.bearer_token) settings.credentials.add(*settings.bearer_token);
    return settings;
}

void ensure_tls_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] { ralo_runtime::init_openssl(); });
}

// The parameters are taken by value because the coroutine frame must own them across co_await,
// when the caller's originals may be gone.
ralo_runtime::Task<std::unique_ptr<client::Session>> connect(std::optional<std::filesystem::path> oauth_path,
                                                             std::string name, config::ServerEntry entry) {
    std::unique_ptr<client::Transport> transport;
    if (entry.command) {
        ralo_runtime::Command command(expand_env(*entry.command));
        for (const auto& arg : entry.args) command.arg(expand_env(arg));
        for (const auto& [key, value] : entry.env) command.env(key, expand_env(value));
        // Variables are expanded before the tilde, so a variable holding `~/work` still resolves
        // to the home directory.
        if (entry.cwd) command.current_dir(expand_home(expand_env(*entry.cwd)));
        command.stdin_to(ralo_runtime::Stdio::pipe)
            .stdout_to(ralo_runtime::Stdio::pipe)
            .stderr_to(ralo_runtime::Stdio::inherit)
            .process_group()
            .kill_on_drop()
            .kill_at_exit();
        try {
            transport = client::stdio_transport(command.spawn());
        } catch (const ralo_runtime::WorkingDirectoryError& e) {
            // The folder is named, as the configuration writes it: the
            // system's words alone ("No such file or directory") point at
            // the program.
            throw Error(fmt::format("start MCP server `{}`", name),
                        Error(fmt::format("working directory {}", *entry.cwd), e));
        } catch (const Error& e) {
            throw Error(fmt::format("start MCP server `{}`", name), e);
        }
    } else {
        ensure_tls_crypto_provider();
        if (!entry.url) throw Error("MCP URL is missing");
        std::string url = expand_env(*entry.url);
        client::HttpSettings settings = http_transport_config(entry, url);
        if (uses_oauth(entry)) {
            const config::OAuthConfig oauth_config = entry.oauth ? *entry.oauth : config::OAuthConfig{};
            settings.bearer_token.reset();
            settings.tokens = co_await oauth::authorize(std::move(oauth_path), name, url, oauth_config);
        }
        transport = client::http_transport(std::move(settings));
    }
    // A failed handshake drops the half-built session, which kills and reaps
    // the child.
    auto session = std::make_unique<client::Session>(std::move(transport));
    co_await session->initialize();
    co_return session;
}

}  // namespace ralo_mcp::manager
