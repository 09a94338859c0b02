/*
 * Reads one server's JSON object into a ServerEntry and checks that its fields make sense
 * together. The two steps are separate: reading judges the type of each member through field
 * tables and keeps unknown members in extra, while validation judges combinations, such as command
 * against url. An entry can therefore read without error and still be refused by validate, which
 * needs the complete entry to decide.
 */
#include "ralo_mcp/entry.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>

#include "ralo_ai/unicode.hpp"
#include "ralo_mcp/expand.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/read.hpp"

namespace ralo_mcp::config {

namespace {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

// The order in both arrays must match the enumerators, counted from 0: the name functions index
// them by enum value, and read_grant_type casts an index back to the enum. Reordering one side
// alone would swap meanings without an error.
constexpr std::array<std::string_view, 2> kAuthModes = {"oauth", "bearer"};
constexpr std::array<std::string_view, 2> kGrantTypes = {"authorization_code", "client_credentials"};

StringMap read_string_map(const rj::Node& n) {
    if (!n.is_object()) n.fail_type("a map");
    StringMap out;
    n.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
        out.insert_or_assign(std::string(key), value.as_string());
    });
    return out;
}

// Accepts the mode as `"bearer"` or as `{"bearer": null}`. Anything else gives none instead of an
// error, so that read_auth can still try the boolean form.
std::optional<AuthMode> read_auth_mode(const rj::Node& n) {
    std::string_view name;
    if (n.is_string()) {
        name = n.string_view();
    } else if (n.is_object() && n.size() == 1 && n.member(0).is_null()) {
        name = n.key(0);
    } else {
        return std::nullopt;
    }
    if (name == kAuthModes[0]) return AuthMode::OAuth;
    if (name == kAuthModes[1]) return AuthMode::Bearer;
    return std::nullopt;
}

// `true` is accepted here and refused later by validate, which can name the server in its message.
// A string that is no known mode, or a number, ends in the failure below.
AuthSetting read_auth(const rj::Node& n) {
    if (auto mode = read_auth_mode(n)) return *mode;
    if (n.is_bool()) return n.as_bool();
    n.fail("data did not match any variant of untagged enum AuthSetting");
}

// Takes the same two forms as the auth mode but fails on a mismatch, as there is no further
// alternative to try. `{"client_credentials": null}` has one member; its key is wrapped in a Value
// so that read_variant can look it up like a plain string, giving index 1. The name is checked
// before the value, so an unknown name is reported first.
OAuthGrantType read_grant_type(const rj::Node& n) {
    if (n.is_string()) return static_cast<OAuthGrantType>(rj::read_variant(n, kGrantTypes));
    if (n.is_object()) {
        if (n.size() != 1) n.fail_value("map with a single key");
        const std::string key(n.key(0));
        const rj::Value name(key);
        const std::size_t variant = rj::read_variant(rj::Node(name), kGrantTypes);
        const rj::Node value = n.member(0);
        if (!value.is_null()) value.fail_type("unit variant");
        return static_cast<OAuthGrantType>(variant);
    }
    n.fail_type("string or map");
}

// Works for records with an extra map. A misspelt key is kept, not rejected: an entry with only
// `comand` reads without error, and validate then reports that command or url is needed.
template <class T>
void keep_extra(T& record, std::size_t, std::string_view key, const rj::Node& value) {
    record.extra.insert_or_assign(std::string(key), value.any());
}

void read_oauth_grant(OAuthConfig& c, const rj::Node& n) { c.grant_type = read_grant_type(n); }
void read_oauth_params(OAuthConfig& c, const rj::Node& n) { c.authorization_params = read_string_map(n); }

const rj::Field<OAuthConfig> kOAuthFields[] = {
    {"grantType", rj::Defaulted, read_oauth_grant},
    {"clientId", rj::Optional, rj::bind<&OAuthConfig::client_id>},
    {"clientSecret", rj::Optional, rj::bind<&OAuthConfig::client_secret>},
    {"scope", rj::Optional, rj::bind<&OAuthConfig::scope>},
    {"authorizationParams", rj::Defaulted, read_oauth_params},
    {"redirectUri", rj::Optional, rj::bind<&OAuthConfig::redirect_uri>},
    {"clientName", rj::Optional, rj::bind<&OAuthConfig::client_name>},
    {"clientUri", rj::Optional, rj::bind<&OAuthConfig::client_uri>},
    {"logoUri", rj::Optional, rj::bind<&OAuthConfig::logo_uri>},
    {"skipIssuerMetadataValidation", rj::Defaulted, rj::bind<&OAuthConfig::skip_issuer_metadata_validation>},
};

void read_entry_env(ServerEntry& e, const rj::Node& n) { e.env = read_string_map(n); }
void read_entry_headers(ServerEntry& e, const rj::Node& n) { e.headers = read_string_map(n); }
void read_entry_auth(ServerEntry& e, const rj::Node& n) { e.auth = read_auth(n); }
// An empty object still leaves e.oauth set, and its mere presence selects OAuth when no auth mode
// is given.
void read_entry_oauth(ServerEntry& e, const rj::Node& n) {
    OAuthConfig c;
    rj::read_fields(n, c, kOAuthFields, "struct OAuthConfig", keep_extra<OAuthConfig>);
    e.oauth = std::move(c);
}

// No member is Required, so `{}` reads as an entry; validate is what turns it down.
const rj::Field<ServerEntry> kEntryFields[] = {
    {"command", rj::Optional, rj::bind<&ServerEntry::command>},
    {"args", rj::Defaulted, rj::bind<&ServerEntry::args>},
    {"env", rj::Defaulted, read_entry_env},
    {"cwd", rj::Optional, rj::bind<&ServerEntry::cwd>},
    {"url", rj::Optional, rj::bind<&ServerEntry::url>},
    {"headers", rj::Defaulted, read_entry_headers},
    {"auth", rj::Optional, read_entry_auth},
    {"bearerToken", rj::Optional, rj::bind<&ServerEntry::bearer_token>},
    {"bearerTokenEnv", rj::Optional, rj::bind<&ServerEntry::bearer_token_env>},
    {"oauth", rj::Optional, read_entry_oauth},
    {"lifecycle", rj::Optional, rj::bind<&ServerEntry::lifecycle>},
    {"idleTimeout", rj::Optional, rj::bind<&ServerEntry::idle_timeout>},
    {"requestTimeoutMs", rj::Optional, rj::bind<&ServerEntry::request_timeout_ms>},
    {"includeTools", rj::Defaulted, rj::bind<&ServerEntry::include_tools>},
    {"excludeTools", rj::Defaulted, rj::bind<&ServerEntry::exclude_tools>},
    {"disabled", rj::Defaulted, rj::bind<&ServerEntry::disabled>},
};

bool is_auth_true(const std::optional<AuthSetting>& auth) {
    return auth && std::holds_alternative<bool>(*auth) && std::get<bool>(*auth);
}

bool empty_or_absent(const std::optional<std::string>& s) { return !s || s->empty(); }

// Folds ASCII letters only, independent of the locale, so `HTTPS` matches `https`.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string_view auth_mode_name(AuthMode mode) noexcept { return kAuthModes[static_cast<std::size_t>(mode)]; }
std::string_view grant_type_name(OAuthGrantType grant) noexcept { return kGrantTypes[static_cast<std::size_t>(grant)]; }

ServerEntry ServerEntry::read(const rj::Node& node) {
    ServerEntry e;
    rj::read_fields(node, e, kEntryFields, "struct ServerEntry", keep_extra<ServerEntry>);
    return e;
}

// An empty name fails from the start, and one disallowed byte keeps ok false to the end.
// `my-server.1` passes; `my server` does not, nor do non-ASCII letters, whose bytes lie outside
// the ranges.
void validate_server_name(std::string_view name) {
    bool ok = !name.empty();
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        ok = ok && allowed;
    }
    if (!ok) throw Error("MCP server name must use letters, numbers, dot, underscore, or hyphen");
}

// The name is checked first because the later messages quote it. An entry without a command is
// settled entirely inside the first block, which returns, so the checks after it deal with command
// entries alone.
void ServerEntry::validate(std::string_view name) const {
    validate_server_name(name);
    if (!command) {
        if (!url) throw Error(fmt::format("MCP server `{}` must define command or url", name));
        // Judged as it will be sent: with its environment references
        // expanded (a URL that is only "${SERVER_URL}" is a valid one).
        const std::string expanded = manager::expand_env(*url);
        // The result is a view into expanded, which must therefore outlive it. An absolute URI
        // needs a scheme and has no fragment, so `/mcp` fails here. `localhost:8080/mcp` does
        // parse, with `localhost` as its scheme, and is refused by the scheme check that follows.
        const auto parsed = boost::urls::parse_absolute_uri(expanded);
        if (!parsed) {
            throw Error(fmt::format("MCP server `{}` has an invalid URL", name), Error(parsed.error().message()));
        }
        const auto scheme = parsed->scheme();
        if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
            throw Error(fmt::format("MCP server `{}` URL must use http or https", name));
        }
        if (is_auth_true(auth)) {
            throw Error(fmt::format("MCP server `{}` uses invalid auth value true. Use false to disable auth", name));
        }
        // An empty string counts as missing. Both values are judged as written, without expanding
        // variables, and the other grant type does not need them.
        if (oauth && oauth->grant_type == OAuthGrantType::ClientCredentials &&
            (empty_or_absent(oauth->client_id) || empty_or_absent(oauth->client_secret))) {
            throw Error(fmt::format("MCP server `{}` client_credentials needs clientId and clientSecret", name));
        }
        return;
    }
    if (url) throw Error(fmt::format("MCP server `{}` must use either command or url, not both", name));
    // A blank command gets the same message as an entry with neither field.
    if (ralo_ai::unicode::is_blank(*command)) throw Error(fmt::format("MCP server `{}` must define command or url", name));
    // Comes before the general rule below, which would also catch `true` but with a less specific
    // message.
    if (is_auth_true(auth)) {
        throw Error(fmt::format("MCP server `{}` uses invalid auth value true. Use false to disable auth", name));
    }
    // Tests whether auth is present, not its value, so even `false` is refused beside a command.
    if (auth || oauth || bearer_token || bearer_token_env) {
        throw Error(fmt::format("MCP server `{}` can use HTTP authentication only with url", name));
    }
}

}  // namespace ralo_mcp::config
