#pragma once

// The credential file `~/.ralo/agent/auth.json`: one stored credential per
// provider id, read through a process-wide cache keyed by path and file
// stamp, rewritten atomically with mode 0600 under an advisory lock on
// `.auth.json.lock` beside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/value.hpp"

namespace ralo_ai::auth {

// An OAuth token set; "expires" is in milliseconds since the Unix epoch.
struct OAuthCredential {
    std::string type = "oauth";
    std::string access;
    std::string refresh;
    int64_t expires = 0;
    std::string account_id;
    std::optional<std::string> client_id;
    std::optional<std::vector<std::string>> available_model_ids;

    bool operator==(const OAuthCredential&) const = default;

    // Counted as expired from 60 seconds before "expires".
    bool is_expired() const;
    bool is_expired_at(int64_t now_ms) const { return expires <= now_ms + 60000; }
};

// One stored credential.
struct AuthEntry {
    // A plain key (a JSON string).
    struct ApiKey {
        std::string key;
        bool operator==(const ApiKey&) const = default;
    };
    // A key with provider settings given as environment-variable values.
    struct Detailed {
        std::string key;
        std::map<std::string, std::string> env;
        bool operator==(const Detailed&) const = default;
    };
    using OAuth = OAuthCredential;

    std::variant<ApiKey, Detailed, OAuth> value;

    bool operator==(const AuthEntry&) const = default;
};

// The whole credential file, sorted by provider id.
using AuthFile = std::map<std::string, AuthEntry>;

// Larger credential and account pool files are not read (a warning names
// them): a real one holds a few credentials.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 20;

namespace accounts {
// `~/.ralo/agent/auth.json`; throws "no home directory".
std::filesystem::path auth_path();
}  // namespace accounts

// JSON forms (the file layout). `auth_entry_from_json` throws on a value that
// reads as none of the three forms.
ralo_runtime::json::Value to_json(const OAuthCredential& credential);
ralo_runtime::json::Value to_json(const AuthEntry& entry);
ralo_runtime::json::Value to_json(const AuthFile& file);

// The home directory's credential file through the process-wide cache; an
// empty map on any problem (one that is not a regular file, or larger than
// kMaxFileBytes, with a warning naming it on stderr).
AuthFile read_auth_file();

// The file at `path`, bypassing the cache; an empty map on any problem.
AuthFile read_auth_file_at(const std::filesystem::path& path);

// Writes `value` pretty-printed, followed by a line feed, to a 0600 temporary
// file beside `path` and renames it over `path`. Missing directories are
// created with mode 0700.
void write_json_at(const std::filesystem::path& path, const ralo_runtime::json::Value& value);

// `write_json_at` for a credential file, then the cache holds `file`. Refuses
// (with an error naming the path) to replace an existing file that cannot be
// read as a credential file, so that stored credentials are never lost to a
// read that came back empty.
void write_auth_file_at(const std::filesystem::path& path, const AuthFile& file);

namespace detail {
void with_auth_file_lock(const std::function<void()>& step);
// The lock on `.auth.json.lock` beside the credential file at `path`.
void with_auth_file_lock_at(const std::filesystem::path& path, const std::function<void()>& step);
// One stored credential in any of its three forms; throws a read error
// ("data did not match any variant of untagged enum AuthEntry") otherwise.
AuthEntry read_auth_entry(const ralo_runtime::json::Node& node);
// Whether replacing the file at `path` loses nothing: it is absent, blank,
// or reads with `readable`.
bool replaceable(const std::filesystem::path& path, bool (*readable)(std::string_view text));
}  // namespace detail

// Runs `step` (a read-modify-write of the credential file) while this process
// holds the exclusive lock on `.auth.json.lock` beside the credential file,
// waiting, and blocking the thread, as long as needed. Errors: "no home
// directory", "create auth directory {dir}", "open auth lock {lock}", "lock
// auth file {path}", "unlock auth file {path}", or the step's own.
template <class F>
auto with_auth_file_lock(F&& step) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        detail::with_auth_file_lock([&] { step(); });
    } else {
        std::optional<R> result;
        detail::with_auth_file_lock([&] { result.emplace(step()); });
        return std::move(*result);
    }
}

}  // namespace ralo_ai::auth
