/*
 * Reads and writes the credential file and guards it against lost updates. Text passes through
 * parse_auth_text, which tries the entry forms in turn and gives up on the whole file if one entry
 * fits none. read_auth_file answers from a process-wide cache as long as the file's time and size
 * are unchanged, and write_auth_file_at refreshes that cache. A change based on earlier content
 * belongs inside with_auth_file_lock_at, since neither reading nor writing takes the file lock.
 * Readers treat an unreadable file as empty, so writers ask detail::replaceable before they
 * overwrite one.
 */
#include "ralo_ai/auth/auth_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_lock.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_ai::auth {
namespace {

namespace stdfs = std::filesystem;
using json = ralo_runtime::json::Value;
using ralo_runtime::Error;

// The state directory is private: it holds credentials.
constexpr mode_t kDirMode = 0700;
// Owner only, for the credential files and the lock file alike.
constexpr mode_t kFileMode = 0600;

// Modification time and size of a file; none when its metadata is unreadable.
struct Stamp {
    // Nanoseconds and size are compared too, so that two writes within one second can still be
    // told apart.
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    int64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

// Follows symbolic links, so the stamp belongs to the file whose content is read.
std::optional<Stamp> stamp_of(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                 static_cast<int64_t>(st.st_size)};
}

// The mutex guards all the other members, which are replaced together. An unset path means that
// nothing has been cached yet; an unset stamp is a valid state for a file that was missing.
struct AuthCache {
    std::mutex mutex;
    std::optional<stdfs::path> path;
    std::optional<Stamp> stamp;
    AuthFile file;
};

// Lives to the end of the process: pool threads, never stopped, may still
// read it while static objects are destroyed at exit.
AuthCache& auth_cache() {
    static AuthCache* cache = new AuthCache();
    return *cache;
}

// The same failure under another outer message: keeps the OS error beneath
// and drops the helper's own context.
Error with_context(const Error& e, std::string message) {
    if (const Error* cause = e.cause()) return Error(std::move(message), *cause);
    return Error(std::move(message), e);
}

void create_private_dir(const stdfs::path& dir, std::string_view context) {
    try {
        ralo_runtime::create_dir_all(dir, kDirMode);
    } catch (const Error& e) {
        throw with_context(e, fmt::format("{} {}", context, dir.string()));
    }
}

std::string render(const json& value) {
    std::string text = ralo_runtime::json::to_pretty(value);
    text += '\n';
    return text;
}

namespace rj = ralo_runtime::json;

// A value that is not a string fails the read, and with it the form being tried.
std::map<std::string, std::string> read_string_map(const rj::Node& node) {
    if (!node.is_object()) node.fail_type("a map");
    std::map<std::string, std::string> out;
    node.for_each_member([&](std::size_t, std::string_view key, const rj::Node& value) {
        out.insert_or_assign(std::string(key), value.as_string());
    });
    return out;
}

// "env" may be absent and is then an empty map, which matches to_json leaving an empty one out.
AuthEntry::Detailed read_detailed(const rj::Node& node) {
    static const rj::Field<AuthEntry::Detailed> kFields[] = {
        {"key", rj::Required, rj::bind<&AuthEntry::Detailed::key>},
        {"env", rj::Defaulted, [](AuthEntry::Detailed& d, const rj::Node& v) { d.env = read_string_map(v); }},
    };
    AuthEntry::Detailed detailed;
    rj::read_fields(node, detailed, kFields, "struct variant AuthEntry::Detailed");
    return detailed;
}

// The array form holds the members in declaration order, the last three
// optional.
OAuthCredential read_oauth_array(const rj::Node& node) {
    if (node.size() < 4 || node.size() > 7) node.fail("invalid length, expected struct OAuthCredential");
    OAuthCredential c;
    c.type = node.element(0).as_string();
    c.access = node.element(1).as_string();
    c.refresh = node.element(2).as_string();
    c.expires = node.element(3).as_i64();
    // The size tests let the array end after any optional member, but none can be skipped in the
    // middle: a client id needs an account id before it.
    if (node.size() > 4) c.account_id = node.element(4).as_string();
    if (node.size() > 5) c.client_id = rj::read<std::optional<std::string>>(node.element(5));
    if (node.size() > 6) c.available_model_ids = rj::read<std::optional<std::vector<std::string>>>(node.element(6));
    return c;
}

OAuthCredential read_oauth(const rj::Node& node) {
    if (node.is_array()) return read_oauth_array(node);
    static const rj::Field<OAuthCredential> kFields[] = {
        {"type", rj::Required, rj::bind<&OAuthCredential::type>},
        {"access", rj::Required, rj::bind<&OAuthCredential::access>},
        {"refresh", rj::Required, rj::bind<&OAuthCredential::refresh>},
        {"expires", rj::Required, rj::bind<&OAuthCredential::expires>},
        {"accountId", rj::Defaulted, rj::bind<&OAuthCredential::account_id>},
        {"clientId", rj::Optional, rj::bind<&OAuthCredential::client_id>},
        {"availableModelIds", rj::Optional, rj::bind<&OAuthCredential::available_model_ids>},
    };
    OAuthCredential c;
    c.type.clear();
    rj::read_fields(node, c, kFields, "struct OAuthCredential");
    return c;
}

// The three forms are tried in declaration order; the first that reads wins.
std::optional<AuthEntry> read_entry(const rj::Node& node) {
    // A bare string is settled here, whatever it contains, and never reaches the other forms.
    if (node.is_string()) return AuthEntry{AuthEntry::ApiKey{node.as_string()}};
    // An object with "key" is taken as Detailed. One without it fails there and goes on to the
    // OAuth form, while an array goes straight to that form.
    if (node.is_object()) {
        try {
            return AuthEntry{read_detailed(node)};
        } catch (const rj::ReadError&) {
        }
    }
    try {
        return AuthEntry{read_oauth(node)};
    } catch (const rj::ReadError&) {
    }
    return std::nullopt;
}

// The credential file's text; none when it is not valid JSON of that form.
std::optional<AuthFile> parse_auth_text(std::string_view text) {
    if (!rj::is_valid_utf8(text)) return std::nullopt;
    try {
        rj::ParseOptions options;
        options.positions = false;
        const rj::Document doc = rj::parse_document(text, options);
        const rj::Node root = doc.root();
        if (!root.is_object()) return std::nullopt;
        AuthFile file;
        // The visit runs over all members, so the flag makes the callback skip those that follow a
        // bad one.
        bool ok = true;
        root.for_each_member([&](std::size_t, std::string_view provider, const rj::Node& value) {
            if (!ok) return;
            auto entry = read_entry(value);
            if (!entry) {
                ok = false;
                return;
            }
            file.insert_or_assign(std::string(provider), std::move(*entry));
        });
        if (!ok) return std::nullopt;
        return file;
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
}

bool auth_text_readable(std::string_view text) { return parse_auth_text(text).has_value(); }

}  // namespace

bool OAuthCredential::is_expired() const {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return is_expired_at(static_cast<int64_t>(now));
}

// Throws without a home directory, whereas read_auth_file answers that case with an empty file.
stdfs::path accounts::auth_path() {
    const auto home = ralo_runtime::home_dir();
    if (!home) throw Error("no home directory");
    return *home / ".ralo" / "agent" / "auth.json";
}

// The account id is written even when empty; the two optional members appear only when set.
json to_json(const OAuthCredential& c) {
    json out = json::object();
    out["type"] = c.type;
    out["access"] = c.access;
    out["refresh"] = c.refresh;
    out["expires"] = c.expires;
    out["accountId"] = c.account_id;
    if (c.client_id) out["clientId"] = *c.client_id;
    if (c.available_model_ids) out["availableModelIds"] = *c.available_model_ids;
    return out;
}

// Each form is written back in the shape it was read from, so a plain key stays a bare string and
// does not become an object.
json to_json(const AuthEntry& entry) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AuthEntry::ApiKey>) {
                return json(v.key);
            } else if constexpr (std::is_same_v<T, AuthEntry::Detailed>) {
                json out = json::object();
                out["key"] = v.key;
                if (!v.env.empty()) {
                    json env = json::object();
                    for (const auto& [name, value] : v.env) env[name] = value;
                    out["env"] = std::move(env);
                }
                return out;
            } else {
                return to_json(v);
            }
        },
        entry.value);
}

json to_json(const AuthFile& file) {
    json out = json::object();
    for (const auto& [provider, entry] : file) out[provider] = to_json(entry);
    return out;
}

// Overwrites without looking at what is there, so callers check detail::replaceable first. The
// directory is created beforehand because the atomic write needs a place for its file.
void write_json_at(const stdfs::path& path, const json& value) {
    if (!path.has_parent_path()) throw Error("credential path has no parent");
    create_private_dir(path.parent_path(), "create credential directory");
    ralo_runtime::write_file_atomic(path, render(value), kFileMode);
}

// The cache is updated only after the write has succeeded; if it throws, the cached content still
// matches the old stamp.
void write_auth_file_at(const stdfs::path& path, const AuthFile& file) {
    if (!detail::replaceable(path, auth_text_readable)) {
        throw Error(fmt::format("refusing to overwrite credential file {}: it cannot be read", path.string()));
    }
    write_json_at(path, to_json(file));
    auto& cache = auth_cache();
    std::lock_guard lock(cache.mutex);
    cache.path = path;
    // Taken after the write, so that the next read_auth_file finds the stamp unchanged and skips
    // parsing.
    cache.stamp = stamp_of(path);
    cache.file = file;
}

// Bypasses the cache, which the rotation relies on to see what is on disk once it holds the lock.
AuthFile read_auth_file_at(const stdfs::path& path) {
    const auto text = read_file_text(path, kMaxFileBytes);
    if (!text) return {};
    return parse_auth_text(*text).value_or(AuthFile{});
}

AuthFile read_auth_file() {
    const auto home = ralo_runtime::home_dir();
    if (!home) return {};
    const stdfs::path path = *home / ".ralo" / "agent" / "auth.json";
    // Taken before the content is read. If the file changes in between, new content is kept under
    // the old stamp and the next call reads again; the other order could keep old content under
    // the new stamp.
    const auto stamp = stamp_of(path);
    auto& cache = auth_cache();
    std::lock_guard lock(cache.mutex);
    // Two unset stamps compare equal, so a file that is still missing is answered from the cache
    // as well.
    if (cache.path && *cache.path == path && cache.stamp == stamp) return cache.file;
    AuthFile file = read_auth_file_at(path);
    cache.path = path;
    cache.stamp = stamp;
    cache.file = file;
    return file;
}

// Tells whether overwriting `path` would destroy content this program cannot read; `readable`
// decides for the format in question.
bool detail::replaceable(const stdfs::path& path, bool (*readable)(std::string_view text)) {
    struct stat st {};
    // lstat does not follow links, so a link to a missing target counts as existing, and the
    // failed read below then refuses it. Errors other than a missing path, such as denied access,
    // also refuse.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    const auto text = read_file_text(path, kMaxFileBytes);
    if (!text) return false;
    // A file of nothing but blanks holds no credentials, so it may be replaced although it is not
    // valid JSON.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return true;
    return readable(*text);
}

// For use inside a larger read: it raises a read error on the node where read_entry just returns
// none.
AuthEntry detail::read_auth_entry(const rj::Node& node) {
    auto entry = read_entry(node);
    if (!entry) node.fail("data did not match any variant of untagged enum AuthEntry");
    return std::move(*entry);
}

void detail::with_auth_file_lock(const std::function<void()>& step) {
    with_auth_file_lock_at(accounts::auth_path(), step);
}

// Runs `step` while holding an exclusive lock, waiting as long as another holder has it. An
// exception from `step` passes through unchanged.
void detail::with_auth_file_lock_at(const stdfs::path& path, const std::function<void()>& step) {
    if (!path.has_parent_path()) throw Error("auth path has no parent");
    const stdfs::path dir = path.parent_path();
    create_private_dir(dir, "create auth directory");
    // A separate file, because an atomic write puts a new file in the place of auth.json and a
    // lock on the old one would no longer keep others out. Credential files in one directory share
    // this lock.
    const stdfs::path lock_path = dir / ".auth.json.lock";
    ralo_runtime::FileLock lock = [&] {
        try {
            return ralo_runtime::lock_exclusive_blocking(lock_path, kFileMode);
        } catch (const Error& e) {
            // Relies on the helper's message starting with "open " to tell a lock file that cannot
            // be opened from a lock that cannot be taken.
            const bool opening = e.message().starts_with("open ");
            throw with_context(e, opening ? fmt::format("open auth lock {}", lock_path.string())
                                          : fmt::format("lock auth file {}", path.string()));
        }
    }();
    step();  // on failure the guard closes the lock file, which releases it
    // Released explicitly so that a failure is reported; whatever `step` wrote stays in place even
    // then.
    try {
        lock.unlock();
    } catch (const Error& e) {
        throw with_context(e, fmt::format("unlock auth file {}", path.string()));
    }
}

}  // namespace ralo_ai::auth
