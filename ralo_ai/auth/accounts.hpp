#pragma once

// Account pools (`accounts.json` beside the credential file): several
// accounts per provider, one of them active and mirrored into `auth.json`;
// rate-limit detection from an error text, and the rotation to the next
// usable account.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ralo_ai/auth/auth_file.hpp"

namespace ralo_ai::auth::accounts {

struct Account {
    std::string label;
    AuthEntry credential;
    // Limited while the current time in milliseconds is below this.
    std::optional<int64_t> limited_until;
    int64_t added_at = 0;

    bool operator==(const Account&) const = default;
};

struct Pool {
    uint64_t active = 0;
    std::vector<Account> accounts;

    bool operator==(const Pool&) const = default;
};

// Provider id to its pool, sorted by id.
using AccountsFile = std::map<std::string, Pool>;

// One row of a pool listing.
struct AccountInfo {
    std::string label;
    std::size_t index = 0;
    bool active = false;
    std::optional<int64_t> limited_until;

    bool operator==(const AccountInfo&) const = default;
};

// The report of one rotation.
struct AccountSwitch {
    std::string provider;
    std::string from;
    std::string to;
    std::size_t index = 0;
    std::size_t total = 0;
    uint64_t retry_after_secs = 0;

    bool operator==(const AccountSwitch&) const = default;
};

// `auth.json`'s path with its file name replaced by "accounts.json".
std::filesystem::path accounts_path_for(const std::filesystem::path& auth_json);

// The pools file at `path`; an empty map on any problem.
AccountsFile read_accounts_at(const std::filesystem::path& path);

ralo_runtime::json::Value to_json(const AccountsFile& file);

// Writes the pools file atomically. Refuses, with an error naming the path,
// to replace an existing file that cannot be read as a pools file.
void write_accounts_at(const std::filesystem::path& path, const AccountsFile& file);

// The provider's pool as rows, or none (no home directory, no pool, no
// accounts).
std::optional<std::pair<std::string, std::vector<AccountInfo>>> pool(std::string_view provider);

// Whether an error text tells of a rate limit or exhausted quota. None: not
// a rate limit. A value: a rate limit, with the delay in whole seconds that
// the text asks for, when it gives a usable one.
std::optional<std::optional<uint64_t>> rate_limit_retry_after(std::string_view text);

// The number written after the first `marker` in `text` (spaces, quotes and
// colons skipped), or none.
std::optional<double> number_after(std::string_view text, std::string_view marker);

// Marks the account whose secret is `secret` as limited (for `delay`
// seconds, 900 without one) and, when it was active, makes the next usable
// account active and copies its credential into `auth.json`. Runs under the
// credential-file lock. None: no switch.
std::optional<AccountSwitch> mark_limited_and_rotate(std::string_view provider, std::string_view secret,
                                                     std::optional<uint64_t> delay);
std::optional<AccountSwitch> mark_limited_and_rotate_at(const std::filesystem::path& auth_json,
                                                        const std::filesystem::path& accounts_json,
                                                        std::string_view provider, std::string_view secret,
                                                        std::optional<uint64_t> delay);

// The secret an account's credential stands for: the key, or the OAuth
// access token.
const std::string& entry_secret(const AuthEntry& entry);

}  // namespace ralo_ai::auth::accounts
