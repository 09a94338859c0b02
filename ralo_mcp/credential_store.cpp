/*
 * Converts the OAuth credential file between JSON text and structs, and gives one server access to
 * its own record in it. Reading runs through nested field tables, from the file to its envelopes,
 * their credentials and the token response; the to_json overloads build the same shape for
 * writing. Loading, saving and clearing each start from a fresh read of the whole file, and the
 * two that change it hand the altered whole to write, so other servers' entries are carried along.
 */
#include "ralo_mcp/credential_store.hpp"

#include <fmt/format.h>

#include "ralo_mcp/file_text.hpp"
#include "ralo_mcp/read_error.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_lock.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_mcp::oauth {

namespace credential_read {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

// The lower-case copy serves for the comparison and for the two known types: `Bearer` becomes
// `bearer`, while an unknown type such as `DPoP` keeps its spelling.
std::string normalised_token_type(std::string_view type) {
    std::string lower(type);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "bearer" || lower == "mac") return lower;
    return std::string(type);
}

// Runs of spaces yield no empty scopes. For `read  write`, with two spaces, the ends found are 4,
// 5 and 11: the first gives `read`, the second equals i and is skipped, the third is npos capped
// to the length and gives `write`. Empty text gives an empty list.
std::vector<std::string> split_scopes(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto end = std::min(text.find(' ', i), text.size());
        if (end > i) out.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

void read_token_type(TokenResponse& t, const rj::Node& n) { t.token_type = normalised_token_type(n.string_view()); }
void read_scope(TokenResponse& t, const rj::Node& n) { t.scopes = split_scopes(n.string_view()); }
void keep_token_extra(TokenResponse& t, std::size_t, std::string_view key, const rj::Node& value) {
    t.extra.insert_or_assign(std::string(key), value.any());
}

// Serves both the stored file and a token endpoint's reply, so these names belong to the file
// format as well. Members not listed go to keep_token_extra, which lets to_json write them back.
const rj::Field<TokenResponse> kTokenFields[] = {
    {"access_token", rj::Required, rj::bind<&TokenResponse::access_token>},
    {"token_type", rj::Required, read_token_type},
    {"expires_in", rj::Optional, rj::bind<&TokenResponse::expires_in>},
    {"refresh_token", rj::Optional, rj::bind<&TokenResponse::refresh_token>},
    {"scope", rj::Optional, read_scope},
};

TokenResponse read_token_node(const rj::Node& n) {
    TokenResponse t;
    rj::read_fields(n, t, kTokenFields, "struct TokenResponse", keep_token_extra);
    return t;
}

void read_token_member(StoredCredentials& c, const rj::Node& n) { c.token_response = read_token_node(n); }

// The Optional members are those to_json writes as null when unset. No handler for further members
// is passed, and StoredCredentials has no place for them, so they do not survive a rewrite.
const rj::Field<StoredCredentials> kCredentialFields[] = {
    {"client_id", rj::Required, rj::bind<&StoredCredentials::client_id>},
    {"token_response", rj::Optional, read_token_member},
    {"granted_scopes", rj::Defaulted, rj::bind<&StoredCredentials::granted_scopes>},
    {"token_received_at", rj::Optional, rj::bind<&StoredCredentials::token_received_at>},
    {"issuer", rj::Optional, rj::bind<&StoredCredentials::issuer>},
};

void read_envelope_credentials(CredentialEnvelope& e, const rj::Node& n) {
    rj::read_fields(n, e.credentials, kCredentialFields, "struct StoredCredentials");
}

const rj::Field<CredentialEnvelope> kEnvelopeFields[] = {
    {"serverUrl", rj::Required, rj::bind<&CredentialEnvelope::server_url>},
    {"credentials", rj::Required, read_envelope_credentials},
};

// Each envelope is read into a fresh object, so nothing leaks from one server to the next. A
// malformed entry throws and fails the read of the whole file; of two members with the same name,
// the later one stands.
void read_file_servers(CredentialFile& f, const rj::Node& n) {
    if (!n.is_object()) n.fail_type("a map");
    n.for_each_member([&](std::size_t, std::string_view name, const rj::Node& value) {
        CredentialEnvelope e;
        rj::read_fields(value, e, kEnvelopeFields, "struct CredentialEnvelope");
        f.servers.insert_or_assign(std::string(name), std::move(e));
    });
}

const rj::Field<CredentialFile> kFileFields[] = {
    {"servers", rj::Defaulted, read_file_servers},
};

rj::Value optional_text(const std::optional<std::string>& s) { return s ? rj::Value(*s) : rj::Value(nullptr); }

}  // namespace credential_read

using namespace credential_read;

// Leaves unset optionals out, unlike the StoredCredentials overload, which writes null for them.
// Scopes are joined with single spaces, the form split_scopes takes apart again.
rj::Value to_json(const TokenResponse& t) {
    rj::Value out = rj::Value::object();
    out["access_token"] = t.access_token;
    out["token_type"] = t.token_type;
    if (t.expires_in) out["expires_in"] = *t.expires_in;
    if (t.refresh_token) out["refresh_token"] = *t.refresh_token;
    if (t.scopes) {
        std::string joined;
        for (const auto& s : *t.scopes) {
            if (!joined.empty()) joined += ' ';
            joined += s;
        }
        out["scope"] = joined;
    }
    rj::reserve_members(out, out.size() + t.extra.size());
    for (const auto& [k, v] : t.extra) {
        // The fields written above win over an extra member of the same name, so a stray `scope`
        // in extra cannot replace the real one.
        if (!out.contains(k)) out[k] = rj::deep_copy(v);
    }
    return out;
}

rj::Value to_json(const StoredCredentials& c) {
    rj::Value out = rj::Value::object();
    rj::reserve_members(out, 5);
    out["client_id"] = c.client_id;
    out["token_response"] = c.token_response ? to_json(*c.token_response) : rj::Value(nullptr);
    rj::Value scopes = rj::Value::array();
    for (const auto& s : c.granted_scopes) scopes.push_back(s);
    out["granted_scopes"] = std::move(scopes);
    out["token_received_at"] = c.token_received_at ? rj::Value(*c.token_received_at) : rj::Value(nullptr);
    out["issuer"] = optional_text(c.issuer);
    return out;
}

rj::Value to_json(const CredentialFile& file) {
    rj::Value servers = rj::Value::object();
    rj::reserve_members(servers, file.servers.size());
    for (const auto& [name, e] : file.servers) {
        rj::Value entry = rj::Value::object();
        rj::reserve_members(entry, 2);
        entry["serverUrl"] = e.server_url;
        entry["credentials"] = to_json(e.credentials);
        servers[name] = std::move(entry);
    }
    rj::Value out = rj::Value::object();
    out["servers"] = std::move(servers);
    return out;
}

CredentialFile read_credential_text(std::string_view text) {
    try {
        return rj::read_text(text, [](const rj::Node& root) {
            CredentialFile f;
            rj::read_fields(root, f, kFileFields, "struct CredentialFile");
            return f;
        });
    } catch (const rj::ReadError& e) {
        throw without_string_values(e);
    }
}

// Uses the same table as the stored file and strips string values from errors in the same way,
// since a reply carries tokens.
TokenResponse read_token_response(const rj::Value& value) {
    try {
        return read_token_node(rj::Node(value));
    } catch (const rj::ReadError& e) {
        throw without_string_values(e);
    }
}

FileCredentialStore::FileCredentialStore(std::filesystem::path path, std::string server_name, std::string server_url)
    : path_(std::move(path)), server_name_(std::move(server_name)), server_url_(std::move(server_url)) {}

FileCredentialStore FileCredentialStore::discover(std::string server_name, std::string server_url) {
    auto home = ralo_runtime::home_dir();
    if (!home) throw Error("no home directory");
    return FileCredentialStore(*home / ".ralo/agent/mcp-oauth.json", std::move(server_name), std::move(server_url));
}

// A missing file reads as empty, which lets the first save create it. An unreadable or malformed
// file throws instead, so save and clear stop before write and do not replace it with a nearly
// empty one.
CredentialFile FileCredentialStore::read() const {
    std::optional<std::string> text;
    try {
        text = read_utf8_file(path_);
    } catch (const Error& e) {
        throw Error(fmt::format("read {}", ralo_runtime::path_text(path_)), e);
    }
    if (!text) return {};
    try {
        return read_credential_text(*text);
    } catch (const Error& e) {
        throw Error(fmt::format("parse {}", ralo_runtime::path_text(path_)), e);
    }
}

// The directory has to exist before the lock file can be created in it, hence the order. A bare
// file name has no parent path and is refused.
void FileCredentialStore::write(const CredentialFile& file) const {
    if (!path_.has_parent_path()) throw Error("credential path has no parent");
    const auto dir = path_.parent_path();
    ralo_runtime::create_dir_all(dir, 0700);
    // The lock sits on a neighbouring file because the credential file itself is replaced by the
    // write, and a lock on it would stay with the old file.
    ralo_runtime::FileLock lock = ralo_runtime::lock_exclusive_blocking(with_extension_replaced(path_, "json.lock"));
    std::string text = rj::to_pretty(to_json(file));
    text += '\n';
    ralo_runtime::write_file_atomic(path_, text, 0600);
    // The new file is already in place here, so a failing unlock must not be reported as a failed
    // write.
    try {
        lock.unlock();
    } catch (const std::exception&) {
        // Closing the descriptor has released the lock anyway.
    }
}

// URLs are compared as exact strings, so a mere trailing slash makes a different URL and yields no
// credentials.
std::optional<StoredCredentials> FileCredentialStore::load() const {
    CredentialFile file = read();
    const auto it = file.servers.find(server_name_);
    if (it == file.servers.end()) return std::nullopt;
    // Credentials saved for another URL are never offered to this one. The
    // entry stays: the URL in the configuration may come from a project
    // file, which must not be able to throw the user's login away.
    if (it->second.server_url != server_url_) return std::nullopt;
    return std::move(it->second.credentials);
}

// Replaces the entry of this name even if it was saved for another URL; that older login is then
// gone.
void FileCredentialStore::save(StoredCredentials credentials) const {
    CredentialFile file = read();
    file.servers.insert_or_assign(server_name_, CredentialEnvelope{server_url_, std::move(credentials)});
    write(file);
}

void FileCredentialStore::clear() const {
    CredentialFile file = read();
    if (file.servers.erase(server_name_) == 0) return;
    write(file);
}

}  // namespace ralo_mcp::oauth
