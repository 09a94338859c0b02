/*
 * Converts the server cache between its structs and JSON, and decides at load which entries still
 * apply. Reading goes from the text through field tables and `Decode` specialisations into a
 * `CacheFile`; writing goes back through the `to_json` overloads. Each table and its `to_json`
 * overload describe the same record, so they must change together. `load_cache` recomputes the
 * fingerprint of each configured server it finds in the cache and compares it with the stored one,
 * so whoever fills a `ServerCache` must set its fingerprint from the same configuration entry.
 */
#include "ralo_mcp/cache.hpp"

#include <openssl/evp.h>

#include "ralo_mcp/file_text.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/hex.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_mcp::manager {

namespace cache_read {

namespace rj = ralo_runtime::json;

// Unset and empty stay distinct: an unset string gives null, an empty one gives "", so switching
// between them also changes a fingerprint.
rj::Value optional_text(const std::optional<std::string>& s) { return s ? rj::Value(*s) : rj::Value(nullptr); }

// Order is kept, so in a fingerprint ["a","b"] and ["b","a"] count as different configurations.
rj::Value string_list(const std::vector<std::string>& items) {
    rj::Value out = rj::Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

rj::Value string_map(const config::StringMap& items) {
    rj::Value out = rj::Value::object();
    for (const auto& [k, v] : items) out[k] = v;
    return out;
}

template <class R>
rj::Value list_json(const std::vector<R>& items) {
    rj::Value out = rj::Value::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Records read from objects or from arrays of their values.
template <class T, std::size_t N>
void read_record(const rj::Node& n, T& record, const rj::Field<T> (&fields)[N], std::string_view expected) {
    // In the array form values are matched by position, so the order of a field table is part of
    // the file format: ["srv","read",null,null,{}] gives a tool with server "srv" and name "read".
    // Reordering a table would silently assign such values to other fields.
    if (n.is_array()) {
        rj::read_sequence_fields(n, 0, record, fields, expected);
    } else {
        rj::read_fields(n, record, fields, expected);
    }
}

const rj::Field<CachedTool> kToolFields[] = {
    {"server", rj::Required, rj::bind<&CachedTool::server>},
    {"name", rj::Required, rj::bind<&CachedTool::name>},
    {"title", rj::Optional, rj::bind<&CachedTool::title>},
    {"description", rj::Optional, rj::bind<&CachedTool::description>},
    {"inputSchema", rj::Required, rj::bind<&CachedTool::input_schema>},
};
const rj::Field<CachedPrompt> kPromptFields[] = {
    {"server", rj::Required, rj::bind<&CachedPrompt::server>},
    {"name", rj::Required, rj::bind<&CachedPrompt::name>},
    {"title", rj::Optional, rj::bind<&CachedPrompt::title>},
    {"description", rj::Optional, rj::bind<&CachedPrompt::description>},
    {"arguments", rj::Required, rj::bind<&CachedPrompt::arguments>},
};
const rj::Field<CachedResource> kResourceFields[] = {
    {"server", rj::Required, rj::bind<&CachedResource::server>},
    {"uri", rj::Required, rj::bind<&CachedResource::uri>},
    {"name", rj::Required, rj::bind<&CachedResource::name>},
    {"description", rj::Optional, rj::bind<&CachedResource::description>},
    {"mimeType", rj::Optional, rj::bind<&CachedResource::mime_type>},
};

}  // namespace cache_read
}  // namespace ralo_mcp::manager

namespace ralo_runtime::json {
// The specialisations must be declared before `kServerCacheFields` binds vectors of these records,
// because a template may not be specialised after its first implicit instantiation. They also
// belong to the JSON library's namespace, which is why `cache_read` is closed here and reopened
// below.
template <>
struct Decode<ralo_mcp::manager::CachedTool> {
    static ralo_mcp::manager::CachedTool read(const Node& n) {
        ralo_mcp::manager::CachedTool t;
        ralo_mcp::manager::cache_read::read_record(n, t, ralo_mcp::manager::cache_read::kToolFields, "struct CachedTool");
        return t;
    }
};
template <>
struct Decode<ralo_mcp::manager::CachedPrompt> {
    static ralo_mcp::manager::CachedPrompt read(const Node& n) {
        ralo_mcp::manager::CachedPrompt p;
        ralo_mcp::manager::cache_read::read_record(n, p, ralo_mcp::manager::cache_read::kPromptFields, "struct CachedPrompt");
        return p;
    }
};
template <>
struct Decode<ralo_mcp::manager::CachedResource> {
    static ralo_mcp::manager::CachedResource read(const Node& n) {
        ralo_mcp::manager::CachedResource r;
        ralo_mcp::manager::cache_read::read_record(n, r, ralo_mcp::manager::cache_read::kResourceFields, "struct CachedResource");
        return r;
    }
};
}  // namespace ralo_runtime::json

namespace ralo_mcp::manager {

namespace cache_read {

// An entry left with the default fingerprint can't match a 64-digit digest, so `load_cache` drops
// it instead of trusting its lists.
const rj::Field<ServerCache> kServerCacheFields[] = {
    {"fingerprint", rj::Defaulted, rj::bind<&ServerCache::fingerprint>},
    {"tools", rj::Defaulted, rj::bind<&ServerCache::tools>},
    {"resources", rj::Defaulted, rj::bind<&ServerCache::resources>},
    {"prompts", rj::Defaulted, rj::bind<&ServerCache::prompts>},
};

// Unlike the records, the server map has no array form, since its keys are the server names. If a
// name comes up twice, the later entry replaces the earlier one. An error in one entry ends the
// whole read.
void read_cache_servers(CacheFile& c, const rj::Node& n) {
    if (!n.is_object()) n.fail_type("a map");
    c.servers.clear();
    n.for_each_member([&](std::size_t, std::string_view name, const rj::Node& value) {
        ServerCache entry;
        read_record(value, entry, kServerCacheFields, "struct ServerCache");
        c.servers.insert_or_assign(std::string(name), std::move(entry));
    });
}

// A version left at its default is 0, which `load_cache` rejects because it accepts only 1.
const rj::Field<CacheFile> kCacheFileFields[] = {
    {"version", rj::Defaulted, rj::bind<&CacheFile::version>},
    {"servers", rj::Defaulted, read_cache_servers},
};

rj::Value oauth_json(const config::OAuthConfig& o) {
    rj::Value out = rj::Value::object();
    out["grantType"] = std::string(config::grant_type_name(o.grant_type));
    out["clientId"] = optional_text(o.client_id);
    out["clientSecret"] = optional_text(o.client_secret);
    out["scope"] = optional_text(o.scope);
    out["authorizationParams"] = string_map(o.authorization_params);
    out["redirectUri"] = optional_text(o.redirect_uri);
    out["clientName"] = optional_text(o.client_name);
    out["clientUri"] = optional_text(o.client_uri);
    out["logoUri"] = optional_text(o.logo_uri);
    out["skipIssuerMetadataValidation"] = o.skip_issuer_metadata_validation;
    // Extra settings go in last, so a key that repeats one of the fixed names would replace the
    // value set above.
    for (const auto& [k, v] : o.extra) out[k] = rj::deep_copy(v);
    return out;
}

// Null means unset and 0 is a real setting, so the two give different fingerprints.
rj::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? rj::Value(*v) : rj::Value(nullptr); }

}  // namespace cache_read

using namespace cache_read;
using config::ServerEntry;

rj::Value to_json(const CachedTool& tool) {
    rj::Value out = rj::Value::object();
    out["server"] = tool.server;
    out["name"] = tool.name;
    out["title"] = optional_text(tool.title);
    out["description"] = optional_text(tool.description);
    out["inputSchema"] = rj::deep_copy(tool.input_schema);
    return out;
}

rj::Value to_json(const CachedPrompt& prompt) {
    rj::Value out = rj::Value::object();
    out["server"] = prompt.server;
    out["name"] = prompt.name;
    out["title"] = optional_text(prompt.title);
    out["description"] = optional_text(prompt.description);
    out["arguments"] = rj::deep_copy(prompt.arguments);
    return out;
}

rj::Value to_json(const CachedResource& resource) {
    rj::Value out = rj::Value::object();
    out["server"] = resource.server;
    out["uri"] = resource.uri;
    out["name"] = resource.name;
    out["description"] = optional_text(resource.description);
    out["mimeType"] = optional_text(resource.mime_type);
    return out;
}

rj::Value to_json(const ServerCache& entry) {
    rj::Value out = rj::Value::object();
    rj::reserve_members(out, 4);
    out["fingerprint"] = entry.fingerprint;
    out["tools"] = list_json(entry.tools);
    out["resources"] = list_json(entry.resources);
    out["prompts"] = list_json(entry.prompts);
    return out;
}

rj::Value to_json(const CacheFile& cache) {
    rj::Value servers = rj::Value::object();
    rj::reserve_members(servers, cache.servers.size());
    // The map iterates in name order, so the file lists servers the same way whatever order they
    // were added in.
    for (const auto& [name, entry] : cache.servers) servers[name] = to_json(entry);
    rj::Value out = rj::Value::object();
    rj::reserve_members(out, 2);
    out["version"] = cache.version;
    out["servers"] = std::move(servers);
    return out;
}

// Checks only the shape, not the version: a file with version 2 that fits the tables is returned
// as it is, and `load_cache` does the rejecting.
CacheFile read_cache_text(std::string_view text) {
    return rj::read_text(text, [](const rj::Node& root) {
        CacheFile file;
        read_record(root, file, kCacheFileFields, "struct CacheFile");
        return file;
    });
}

// Adding, renaming or removing a key here changes the fingerprint of every server, so the next
// load drops all stored entries. The text contains tokens, environment values and the OAuth client
// secret in clear, so it shouldn't be logged or stored; the cache file has a field only for the
// digest.
std::string fingerprint_text(const ServerEntry& e) {
    rj::Value out = rj::Value::object();
    // There are 16 fixed keys below; with two extra settings this reserves 18.
    rj::reserve_members(out, 16 + e.extra.size());
    out["command"] = optional_text(e.command);
    out["args"] = string_list(e.args);
    out["env"] = string_map(e.env);
    out["cwd"] = optional_text(e.cwd);
    out["url"] = optional_text(e.url);
    out["headers"] = string_map(e.headers);
    // Three cases stay apart: unset gives null, a boolean gives true or false, and a mode gives
    // its name as a string. Moving from unset to false therefore counts as a change.
    if (!e.auth) {
        out["auth"] = nullptr;
    } else if (const bool* b = std::get_if<bool>(&*e.auth)) {
        out["auth"] = *b;
    } else {
        out["auth"] = std::string(config::auth_mode_name(std::get<config::AuthMode>(*e.auth)));
    }
    out["bearerToken"] = optional_text(e.bearer_token);
    // The configured text itself is hashed and no variable is looked up here.
    out["bearerTokenEnv"] = optional_text(e.bearer_token_env);
    out["oauth"] = e.oauth ? oauth_json(*e.oauth) : rj::Value(nullptr);
    out["lifecycle"] = optional_text(e.lifecycle);
    out["idleTimeout"] = optional_u64(e.idle_timeout);
    out["requestTimeoutMs"] = optional_u64(e.request_timeout_ms);
    out["includeTools"] = string_list(e.include_tools);
    out["excludeTools"] = string_list(e.exclude_tools);
    // Because this flag is part of the text, enabling or disabling a server also invalidates its
    // cached entry.
    out["disabled"] = e.disabled;
    for (const auto& [k, v] : e.extra) out[k] = rj::deep_copy(v);
    return rj::to_compact(out);
}

std::string fingerprint(const ServerEntry& entry) {
    const std::string text = fingerprint_text(entry);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    return ralo_runtime::hex_lower(digest, len);
}

CacheFile load_cache(const std::filesystem::path& path, const std::map<std::string, ServerEntry>& servers) {
    CacheFile cache;
    try {
        const auto text = read_utf8_file(path);
        if (!text) return {};
        cache = read_cache_text(*text);
    } catch (const std::exception&) {
        return {};
    }
    if (cache.version != 1) return {};
    // With a and b configured, b edited since the last save, and a, b and c cached, only a
    // survives. `erase` returns the next iterator, so the loop advances by itself only when it
    // keeps an entry.
    for (auto it = cache.servers.begin(); it != cache.servers.end();) {
        const auto configured = servers.find(it->first);
        // The lookup must be tested first, as `configured` can't be dereferenced when the server
        // is gone.
        if (configured == servers.end() || fingerprint(configured->second) != it->second.fingerprint) {
            it = cache.servers.erase(it);
        } else {
            ++it;
        }
    }
    return cache;
}

// Writes `cache` as given, without filtering it or setting its version. The caller must set the
// version to 1, since a new `CacheFile` starts at 0 and the next load would discard it whole.
void save_cache(const std::filesystem::path& path, const CacheFile& cache) {
    // A bare file name has an empty parent path, so there is no directory to create.
    if (path.has_parent_path()) ralo_runtime::create_dir_all(path.parent_path());
    // The full text is built before the file is touched, so an error while serialising leaves the
    // old cache in place.
    std::string text = rj::to_pretty(to_json(cache));
    text += '\n';
    ralo_runtime::write_file_atomic(path, text, 0600);
}

}  // namespace ralo_mcp::manager
