#include "ralo_mcp/oauth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "ralo_mcp/connect.hpp"
#include "ralo_mcp/http_error.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/request_url.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_mcp::oauth {

namespace oauth_detail {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;
using ralo_runtime::Task;

constexpr auto kOAuthRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxOAuthResponseBytes = std::size_t{1} << 20;

// The store's failures reach the connection as their outermost message only.
Error store_error(const std::exception& e) { return Error(ralo_runtime::error_message(e)); }

std::string without_trailing_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The parts of a URL that discovery derives further URLs from, read as the
// HTTP client will read every one of them.
struct UrlParts {
    std::string origin;  // scheme://[userinfo@]host[:port]
    std::string path;    // without a trailing "/"; empty for "/"
};

UrlParts url_parts(const ralo_runtime::RequestUrl& url) {
    std::string path = without_trailing_slash(url.path);
    if (path == "/") path.clear();
    return UrlParts{url.prefix, std::move(path)};
}

UrlParts split_url(const std::string& url) {
    const auto parsed = ralo_runtime::read_request_url(url);
    if (!parsed) {
        throw Error("create MCP OAuth manager", Error("the server URL is not an absolute URL with a host"));
    }
    return url_parts(*parsed);
}

// Refresh tokens and the metadata that says where they go travel only over
// https, unless they stay on this machine. The URL is judged as the HTTP
// client reads it, and what is sent is the text so read. `what` names the
// URL in the error; the URL itself is not repeated (it may carry secrets).
ralo_runtime::RequestUrl require_secure(const std::string& url, std::string_view what) {
    auto parsed = ralo_runtime::read_request_url(url);
    if (!parsed) throw Error(fmt::format("{} is not an absolute URL with a host", what));
    if (parsed->is_https() || parsed->is_loopback()) return std::move(*parsed);
    throw Error(fmt::format("{} must use https", what));
}

// A URL as the identifier of a resource or an issuer: scheme and host in
// lower case, without query, fragment or trailing "/" (the well-known
// locations are derived from the same parts). Nothing for a URL the HTTP
// client would not send to, which then names nothing.
std::optional<std::string> resource_identifier(const std::string& url_text) {
    const auto parsed = ralo_runtime::read_request_url(url_text);
    if (!parsed) return std::nullopt;
    const UrlParts parts = url_parts(*parsed);
    return parts.origin + parts.path;
}

// GET of a JSON document: the value, or none for 404 (nothing there).
Task<std::optional<rj::Value>> fetch_json(std::string url) {
    ralo_runtime::Request request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers.push_back({"accept", "application/json"});
    request.timeout = kOAuthRequestTimeout;
    auto response = co_await ralo_runtime::http_client().send(std::move(request));
    if (!response) throw Error("OAuth metadata request cancelled");
    const auto status = response->status();
    auto body = co_await response->read_all({}, kMaxOAuthResponseBytes);
    if (status == 404) co_return std::nullopt;
    if (status < 200 || status > 299) throw Error(fmt::format("OAuth metadata request failed with HTTP {}", status));
    if (!body) throw Error("OAuth metadata request cancelled");
    try {
        auto value = rj::parse(*body);
        if (!value.is_object()) throw Error("not a JSON object");
        co_return value;
    } catch (const Error& e) {
        throw Error("invalid OAuth metadata", e);
    }
}

std::optional<std::string> string_member(const rj::Value& v, const char* key) {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Authorisation-server metadata of the issuer `issuer_url`, looked up at the
// well-known locations derived from it; checked against that issuer.
Task<std::optional<AuthServerMetadata>> fetch_server_metadata(std::string issuer_url, bool skip_issuer_check) {
    const UrlParts parts = url_parts(require_secure(issuer_url, "OAuth authorization server"));
    const std::string expected = parts.origin + parts.path;
    std::vector<std::string> locations = {parts.origin + "/.well-known/oauth-authorization-server" + parts.path,
                                          parts.origin + "/.well-known/openid-configuration" + parts.path};
    if (!parts.path.empty()) locations.push_back(parts.origin + parts.path + "/.well-known/openid-configuration");
    for (auto& location : locations) {
        auto doc = co_await fetch_json(std::move(location));
        if (!doc) continue;
        AuthServerMetadata metadata;
        metadata.issuer = string_member(*doc, "issuer");
        if (metadata.issuer) {
            if (resource_identifier(*metadata.issuer) != expected) {
                throw Error("OAuth authorization server metadata names another issuer");
            }
        } else if (!skip_issuer_check) {
            throw Error("OAuth authorization server metadata has no issuer");
        }
        auto token = string_member(*doc, "token_endpoint");
        if (!token) throw Error("OAuth authorization server metadata has no token endpoint");
        metadata.token_endpoint = std::move(*token);
        co_return metadata;
    }
    co_return std::nullopt;
}

// Whether a client id is the URL of a client ID metadata document: https,
// a host and a path other than "/".
bool is_client_metadata_url(const std::string& client_id) {
    const auto parsed = ralo_runtime::read_request_url(client_id);
    return parsed && parsed->is_https() && parsed->path != "/";
}

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

// The server URL as the resource indicator of token requests: as the HTTP
// client writes it back (scheme and host in lower case, no fragment), the
// form a login names the resource it asks a token for in.
std::string canonical_resource(const std::string& server_url) {
    const auto parsed = ralo_runtime::read_request_url(server_url);
    return parsed ? parsed->text : server_url;
}

// How long before its expiry a token is refreshed: a tenth of its
// lifetime, at most a minute, so that a short-lived token is not due again
// as soon as it arrives.
std::uint64_t refresh_margin(std::uint64_t lifetime) { return std::min<std::uint64_t>(60, lifetime / 10); }

}  // namespace oauth_detail

using namespace oauth_detail;

AuthorizationManager::AuthorizationManager(std::string server_url, FileCredentialStore store,
                                           bool skip_issuer_metadata_validation)
    : server_url_(std::move(server_url)), store_(std::move(store)), skip_issuer_check_(skip_issuer_metadata_validation) {}

Task<AuthServerMetadata> AuthorizationManager::discover_metadata() {
    const UrlParts parts = split_url(server_url_);
    // The server's protected-resource metadata names its authorisation server.
    // It counts only when it describes this server: a document naming
    // another resource would send the refresh token wherever it likes. The
    // document at the origin's root may describe the whole origin.
    struct Location {
        std::string url;
        std::vector<std::string> resources;
    };
    const std::string server_resource = parts.origin + parts.path;
    std::vector<Location> resource_locations = {
        {parts.origin + "/.well-known/oauth-protected-resource" + parts.path, {server_resource}}};
    if (!parts.path.empty()) {
        resource_locations.push_back({parts.origin + "/.well-known/oauth-protected-resource",
                                      {server_resource, parts.origin}});
    }
    for (auto& location : resource_locations) {
        auto doc = co_await fetch_json(std::move(location.url));
        if (!doc) continue;
        const auto resource = string_member(*doc, "resource");
        if (!resource) throw Error("OAuth protected resource metadata names no resource");
        const auto& allowed = location.resources;
        if (std::find(allowed.begin(), allowed.end(), resource_identifier(*resource)) == allowed.end()) {
            throw Error("OAuth protected resource metadata names another resource than the server");
        }
        const auto servers = doc->find("authorization_servers");
        if (servers == doc->end() || !servers->is_array() || servers->empty() || !servers->at(0).is_string()) continue;
        auto metadata = co_await fetch_server_metadata(servers->at(0).get<std::string>(), skip_issuer_check_);
        if (metadata) co_return std::move(*metadata);
        break;
    }
    // The server's own origin as the authorisation server.
    if (auto metadata = co_await fetch_server_metadata(parts.origin, skip_issuer_check_)) co_return std::move(*metadata);
    // The fixed endpoints of the earlier scheme.
    co_return AuthServerMetadata{std::nullopt, parts.origin + "/token"};
}

Task<bool> AuthorizationManager::initialize_from_store() {
    std::optional<StoredCredentials> record;
    try {
        auto store = store_;
        auto load = [store] { return store.load(); };
        auto loading = ralo_runtime::spawn_blocking(std::move(load));
        record = co_await std::move(loading);
    } catch (const std::exception& e) {
        throw store_error(e);
    }
    if (!record || !record->token_response) co_return false;
    if (!metadata_) metadata_ = co_await discover_metadata();
    const auto& stored_issuer = record->issuer;
    const auto& current_issuer = metadata_->issuer;
    if (stored_issuer && current_issuer && *stored_issuer != *current_issuer) {
        try {
            auto store = store_;
            if (is_client_metadata_url(record->client_id)) {
                StoredCredentials fresh;
                fresh.client_id = record->client_id;
                fresh.issuer = current_issuer;
                auto save = [store, fresh] { store.save(fresh); };
                auto saving = ralo_runtime::spawn_blocking(std::move(save));
                co_await std::move(saving);
            } else {
                auto clear = [store] { store.clear(); };
                auto clearing = ralo_runtime::spawn_blocking(std::move(clear));
                co_await std::move(clearing);
            }
        } catch (const std::exception& e) {
            throw store_error(e);
        }
        co_return false;
    }
    learn(*record);
    credentials_ = std::move(record);
    co_return true;
}

Task<void> AuthorizationManager::refresh() {
    const auto& token = *credentials_->token_response;
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = require_secure(metadata_->token_endpoint, "OAuth token endpoint").text;
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"accept", "application/json"});
    request.body = "grant_type=refresh_token&refresh_token=" + form_encode(*token.refresh_token) +
                   "&client_id=" + form_encode(credentials_->client_id) +
                   "&resource=" + form_encode(canonical_resource(server_url_));
    request.timeout = kOAuthRequestTimeout;
    auto response = co_await ralo_runtime::http_client().send(std::move(request));
    if (!response) throw Error("OAuth token refresh cancelled");
    const auto status = response->status();
    if (status < 200 || status > 299) {
        // Token endpoints are known to repeat the request, refresh token
        // included, in their refusal.
        manager::AsWritten shown;
        shown.hide_all(secrets());
        const std::string failure = client::http_failure("OAuth token refresh failed with", status,
                                                         co_await client::read_error_text(*response, shown));
        // The endpoint refused the refresh token or the client (RFC 6749
        // answers 400 or 401 then): only a new login gets tokens again.
        if (status == 400 || status == 401) throw Error(login_needed(failure));
        throw Error(failure);
    }
    auto body = co_await response->read_all({}, kMaxOAuthResponseBytes);
    if (!body) throw Error("OAuth token refresh cancelled");
    TokenResponse fresh;
    try {
        fresh = read_token_response(rj::parse(*body));
    } catch (const Error& e) {
        throw Error("invalid OAuth token response", e);
    }
    if (!fresh.refresh_token) fresh.refresh_token = token.refresh_token;
    StoredCredentials updated = *credentials_;
    updated.token_response = std::move(fresh);
    learn(updated);
    updated.token_received_at = unix_seconds();
    // The first refresh binds the tokens to the authorisation server that
    // issued them, so a later change of server is caught when they are
    // loaded again.
    if (!updated.issuer) updated.issuer = metadata_->issuer;
    auto store = store_;
    try {
        auto save = [store, updated] { store.save(updated); };
        auto saving = ralo_runtime::spawn_blocking(std::move(save));
        co_await std::move(saving);
    } catch (const std::exception& e) {
        throw store_error(e);
    }
    credentials_ = std::move(updated);
}

void AuthorizationManager::learn(const StoredCredentials& credentials) {
    if (!credentials.token_response) return;
    const auto& t = *credentials.token_response;
    const std::lock_guard lock(secrets_lock_);
    secrets_.add(t.access_token);
    if (t.refresh_token) secrets_.add(*t.refresh_token);
    if (const auto id = t.extra.find("id_token"); id != t.extra.end() && id->second.is_string()) {
        secrets_.add(id->second.get_ref<const std::string&>());
    }
}

ralo_runtime::SecretMask AuthorizationManager::secrets() const {
    const std::lock_guard lock(secrets_lock_);
    return secrets_;
}

bool AuthorizationManager::refresh_due() const {
    const auto& token = *credentials_->token_response;
    if (!token.refresh_token || !token.expires_in || !credentials_->token_received_at) return false;
    const std::uint64_t lifetime = *token.expires_in;
    const std::uint64_t received = *credentials_->token_received_at;
    // Sums that overflow lie beyond any clock: not due.
    if (lifetime > UINT64_MAX - received) return false;
    return received + lifetime - refresh_margin(lifetime) <= unix_seconds();
}

Task<std::string> AuthorizationManager::access_token() {
    if (!credentials_ || !credentials_->token_response) throw Error("OAuth client is not authorized");
    if (refresh_due()) {
        auto guard = co_await refreshing_.lock();
        // Another request may have refreshed while this one waited.
        if (refresh_due()) co_await refresh();
    }
    co_return credentials_->token_response->access_token;
}

Task<void> AuthorizationManager::refresh_rejected(std::string rejected) {
    if (!credentials_ || !credentials_->token_response) throw Error("OAuth client is not authorized");
    auto guard = co_await refreshing_.lock();
    if (credentials_->token_response->access_token != rejected) co_return;
    if (!credentials_->token_response->refresh_token) {
        throw Error(login_needed("the server refused the access token and no refresh token is stored"));
    }
    co_await refresh();
}

std::string AuthorizationManager::login_needed(std::string_view why) const {
    const std::string& name = store_.server_name();
    std::string text = fmt::format("MCP server `{}` needs OAuth login", name);
    if (!why.empty()) fmt::format_to(std::back_inserter(text), " ({})", why);
    fmt::format_to(std::back_inserter(text),
                   ": store its OAuth tokens under `{}` in {}, or configure a bearer token for it instead", name,
                   store_.path().string());
    return text;
}

std::shared_ptr<AuthorizationManager> new_manager(const std::string& name, const std::string& url,
                                                  const config::OAuthConfig& config,
                                                  const std::optional<std::filesystem::path>& credential_path) {
    manager::ensure_tls_crypto_provider();
    split_url(url);
    FileCredentialStore store = credential_path ? FileCredentialStore(*credential_path, name, url)
                                                : FileCredentialStore::discover(name, url);
    return std::make_shared<AuthorizationManager>(url, std::move(store), config.skip_issuer_metadata_validation);
}

Task<client::TokenSource> authorize(std::optional<std::filesystem::path> credential_path, std::string name,
                                   std::string url, config::OAuthConfig config) {
    auto auth = new_manager(name, url, config, credential_path);
    if (!co_await auth->initialize_from_store()) throw Error(auth->login_needed({}));
    client::TokenSource tokens;
    tokens.access_token = [auth]() -> Task<std::string> { return auth->access_token(); };
    tokens.refresh_rejected = [auth](std::string rejected) -> Task<void> {
        return auth->refresh_rejected(std::move(rejected));
    };
    tokens.login_needed = auth->login_needed("the server refused a freshly refreshed access token");
    tokens.secrets = [auth] { return auth->secrets(); };
    co_return tokens;
}

}  // namespace ralo_mcp::oauth
