/*
 * Keeps several accounts per provider and moves on to another when the active one hits a rate
 * limit. rate_limit_retry_after turns an error text into a delay, which mark_limited_and_rotate
 * takes along with the secret that was in use. The active credential is held twice, in
 * accounts.json and in auth.json; the auth.json copy wins and is put back into the pool before a
 * rotation changes anything. Reading gives an empty map for a missing and for a malformed pools
 * file alike, so a write first asks detail::replaceable, which tells the two apart. A rotation
 * updates both files under one lock.
 */
#include "ralo_ai/auth/accounts.hpp"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth::accounts {
namespace {

namespace stdfs = std::filesystem;
namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

// Fifteen minutes, used when the caller has no delay to pass on.
constexpr uint64_t kDefaultDelaySecs = 900;

void read_credential(Account& a, const rj::Node& n) { a.credential = detail::read_auth_entry(n); }
void read_limited(Account& a, const rj::Node& n) { a.limited_until = n.as_i64(); }

// The array form of an account carries no names, so the order of this table decides which element
// is which value. The two required fields come first, which is why two elements are enough.
const rj::Field<Account> kAccountFields[] = {
    {"label", rj::Required, rj::bind<&Account::label>},
    {"credential", rj::Required, read_credential},
    {"limitedUntil", rj::Optional, read_limited},
    {"addedAt", rj::Defaulted, rj::bind<&Account::added_at>},
};

Account read_account(const rj::Node& node) {
    Account account;
    if (node.is_array()) {
        if (node.size() < 2 || node.size() > 4) node.fail("invalid length, expected struct Account");
        rj::read_sequence_fields(node, 0, account, kAccountFields, "struct Account");
    } else {
        rj::read_fields(node, account, kAccountFields, "struct Account");
    }
    return account;
}

// One element that does not read fails the whole list, and with it the whole file; no account is
// silently dropped.
void read_accounts_list(Pool& p, const rj::Node& n) {
    if (!n.is_array()) n.fail_type("a sequence");
    n.for_each_element([&](std::size_t, const rj::Node& e) { p.accounts.push_back(read_account(e)); });
}

const rj::Field<Pool> kPoolFields[] = {
    {"active", rj::Required, rj::bind<&Pool::active>},
    {"accounts", rj::Required, read_accounts_list},
};

// Both fields are required, so the array form has exactly two elements, as in [0, [...]]. The
// active index is not compared with the list here; the rotation clamps it later.
Pool read_pool(const rj::Node& node) {
    Pool pool;
    if (node.is_array()) {
        if (node.size() != 2) node.fail("invalid length, expected struct Pool");
        rj::read_sequence_fields(node, 0, pool, kPoolFields, "struct Pool");
    } else {
        rj::read_fields(node, pool, kPoolFields, "struct Pool");
    }
    return pool;
}

// All or nothing: a single bad pool makes the result none, which lets accounts_text_readable
// protect a file that could only be kept in part. An empty object is a valid file without pools.
std::optional<AccountsFile> parse_accounts_text(std::string_view text) {
    if (!rj::is_valid_utf8(text)) return std::nullopt;
    try {
        rj::ParseOptions options;
        options.positions = false;
        const rj::Document doc = rj::parse_document(text, options);
        const rj::Node root = doc.root();
        if (!root.is_object()) return std::nullopt;
        AccountsFile file;
        root.for_each_member([&](std::size_t, std::string_view provider, const rj::Node& value) {
            file.insert_or_assign(std::string(provider), read_pool(value));
        });
        return file;
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
}

bool accounts_text_readable(std::string_view text) { return parse_accounts_text(text).has_value(); }

// ASCII letters lowered, everything else kept.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `text` without the characters of the Unicode White_Space property; bytes
// that are not UTF-8 are kept.
std::string without_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = unicode::white_space_at(text, i);
        if (n == 0) out += text[i++];
        i += n;
    }
    return out;
}

// Looks for an HTTP status in both spellings an error text may have: prose such as "status code
// 429" in `lower`, and JSON such as "status": 429 in `compact`, where the blank after the colon is
// already gone. Both arguments must be lower-cased beforehand.
bool status_test(const std::string& lower, const std::string& compact, int code) {
    const std::string c = std::to_string(code);
    for (const auto& form : {"http " + c, "status " + c, "status: " + c, "status code " + c, c + " too many requests"}) {
        if (lower.find(form) != std::string::npos) return true;
    }
    for (const auto& form : {"\"status\":" + c, "\"code\":" + c}) {
        if (compact.find(form) != std::string::npos) return true;
    }
    return false;
}

// Compared with lowered text, so an entry with a capital letter would never match.
constexpr std::string_view kRateLimitPhrases[] = {
    "usage_limit_reached",        "usage_not_included",          "rate_limit_exceeded",
    "rate_limit_error",           "resource_exhausted",          "error_rate_limited",
    "insufficient_quota",         "quota_exceeded",              "exceeded your current quota",
    "used all available credits", "monthly spending limit",      "usage limit",
    "rate limit exceeded",        "subscription_sharing_usage_limit_exceeded",
};

// Rounds up, so that a wait of 1.2 seconds becomes 2 and does not end early. Zero, negative, NaN
// and infinite values give none; NaN is caught because the test is written as !(x > 0).
std::optional<uint64_t> whole_seconds(double x) {
    if (!(x > 0) || !std::isfinite(x)) return std::nullopt;
    const double up = std::ceil(x);
    // The literal rounds to 2^64 as a double, the first value a uint64_t cannot hold; casting it
    // would be undefined, so it is clamped.
    if (up >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(up);
}

// The end is exclusive: an account whose limit equals `now` is usable again.
bool is_limited(const Account& account, int64_t now) { return account.limited_until && *account.limited_until > now; }

}  // namespace

// The result refers into `entry` and is valid only as long as that entry is neither changed nor
// destroyed.
const std::string& entry_secret(const AuthEntry& entry) {
    if (const auto* key = std::get_if<AuthEntry::ApiKey>(&entry.value)) return key->key;
    if (const auto* detailed = std::get_if<AuthEntry::Detailed>(&entry.value)) return detailed->key;
    return std::get<AuthEntry::OAuth>(entry.value).access;
}

stdfs::path accounts_path_for(const stdfs::path& auth_json) { return auth_json.parent_path() / "accounts.json"; }

AccountsFile read_accounts_at(const stdfs::path& path) {
    const auto text = read_file_text(path, kMaxFileBytes);
    if (!text) return {};
    return parse_accounts_text(*text).value_or(AccountsFile{});
}

// An account without a limit gets no "limitedUntil" member, which the reader accepts as absent;
// the other members are written even when empty or zero.
ralo_runtime::json::Value to_json(const AccountsFile& file) {
    Json out = Json::object();
    for (const auto& [provider, p] : file) {
        Json pool_json = Json::object();
        pool_json["active"] = p.active;
        Json list = Json::array();
        for (const auto& account : p.accounts) {
            Json a = Json::object();
            a["label"] = account.label;
            a["credential"] = auth::to_json(account.credential);
            if (account.limited_until) a["limitedUntil"] = *account.limited_until;
            a["addedAt"] = account.added_at;
            list.push_back(std::move(a));
        }
        pool_json["accounts"] = std::move(list);
        out[provider] = std::move(pool_json);
    }
    return out;
}

// Takes no lock itself. A caller that writes back what it read earlier needs the credential-file
// lock around both steps, as the rotation has.
void write_accounts_at(const stdfs::path& path, const AccountsFile& file) {
    if (!detail::replaceable(path, accounts_text_readable))
        throw Error(fmt::format("refusing to overwrite account pools file {}: it cannot be read", path.string()));
    write_json_at(path, to_json(file));
}

// Reads without the lock and changes nothing. Limits that have run out are still listed with their
// old time, and an active index past the end leaves no row marked active.
std::optional<std::pair<std::string, std::vector<AccountInfo>>> pool(std::string_view provider) {
    stdfs::path auth_json;
    try {
        auth_json = auth_path();
    } catch (const Error&) {
        return std::nullopt;
    }
    const AccountsFile file = read_accounts_at(accounts_path_for(auth_json));
    const auto it = file.find(std::string(provider));
    if (it == file.end() || it->second.accounts.empty()) return std::nullopt;
    std::vector<AccountInfo> rows;
    for (std::size_t i = 0; i < it->second.accounts.size(); ++i) {
        const auto& account = it->second.accounts[i];
        rows.push_back(AccountInfo{account.label, i, it->second.active == i, account.limited_until});
    }
    return std::pair{it->first, std::move(rows)};
}

// `marker` is matched exactly, so its case and spacing must suit the text passed in. With marker
// "retrydelay" in quotes, the text "retrydelay":"34.5s" gives 34.5: the colon and quote are
// skipped and the scan stops at the s.
std::optional<double> number_after(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + marker.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == ':')) ++i;
    std::size_t end = i;
    int dots = 0;
    int digits = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
        if (text[end] == '.') ++dots;
        else ++digits;
        ++end;
    }
    // Rejects a match without digits, such as a word or a minus sign after the marker, and dotted
    // runs such as 1.2.3.
    if (digits == 0 || dots > 1) return std::nullopt;
    return std::strtod(std::string(text.substr(i, end - i)).c_str(), nullptr);
}

// The outer optional answers whether this is a rate limit, the inner one whether a usable delay
// was found. Server trouble is ruled out first, so a text with "status 503" and "rate limit
// exceeded" gives none and does not cost the account its turn.
std::optional<std::optional<uint64_t>> rate_limit_retry_after(std::string_view text) {
    const std::string lower = ascii_lower(text);
    const std::string compact = without_white_space(lower);
    if (lower.find("overloaded") != std::string::npos) return std::nullopt;
    for (const int code : {500, 502, 503, 504, 520, 529}) {
        if (status_test(lower, compact, code)) return std::nullopt;
    }
    bool limited = status_test(lower, compact, 429);
    for (const auto phrase : kRateLimitPhrases) {
        if (limited) break;
        limited = lower.find(phrase) != std::string::npos;
    }
    if (!limited) return std::nullopt;
    // The first source that yields a number wins, even if whole_seconds then turns it down. JSON
    // keys are searched in the compact text, prose in the lowered one, because "retry in " needs
    // its blanks.
    std::optional<double> x = number_after(lower, "retry-after:");
    if (!x) x = number_after(compact, "\"resets_in_seconds\"");
    if (!x) x = number_after(compact, "\"retrydelay\"");
    if (!x) x = number_after(lower, "retry in ");
    if (!x) {
        // This one is a point in time in seconds, not a duration: 1700000600 read at 1700000000
        // leaves 600. A time already past turns negative and ends as a rate limit without a delay.
        if (auto at = number_after(compact, "\"resets_at\"")) x = *at - static_cast<double>(now_ms() / 1000);
    }
    // An empty inner value, not nullopt, which would mean that there is no rate limit.
    if (!x) return std::optional<uint64_t>{};
    return whole_seconds(*x);
}

std::optional<AccountSwitch> mark_limited_and_rotate(std::string_view provider, std::string_view secret,
                                                     std::optional<uint64_t> delay) {
    const stdfs::path auth_json = auth_path();
    return mark_limited_and_rotate_at(auth_json, accounts_path_for(auth_json), provider, secret, delay);
}

// Works in four steps under the lock: check the pools file, bring the pools in line with
// auth.json, mark the limited account and perhaps choose another, then write both files. A secret
// found in no account marks nothing, but the aligned files are still written.
std::optional<AccountSwitch> mark_limited_and_rotate_at(const stdfs::path& auth_json, const stdfs::path& accounts_json,
                                                        std::string_view provider, std::string_view secret,
                                                        std::optional<uint64_t> delay) {
    std::optional<AccountSwitch> outcome;
    detail::with_auth_file_lock_at(auth_json, [&] {
        // Neither file is replaced when either cannot be read: a rotation
        // must never lose stored credentials.
        if (!detail::replaceable(accounts_json, accounts_text_readable))
            throw Error(fmt::format("refusing to overwrite account pools file {}: it cannot be read",
                                    accounts_json.string()));
        AuthFile auth = read_auth_file_at(auth_json);
        AccountsFile pools = read_accounts_at(accounts_json);
        for (auto it = pools.begin(); it != pools.end();) {
            Pool& p = it->second;
            // Brings the index into range before it is used below: 5 with two accounts becomes 1.
            p.active = p.accounts.empty() ? 0 : std::min<uint64_t>(p.active, p.accounts.size() - 1);
            if (!p.accounts.empty()) {
                // auth.json may hold newer tokens than the pool. Without this copy the search by
                // secret could miss the active account, and switching away would leave its old
                // tokens in the pool.
                if (const auto entry = auth.find(it->first); entry != auth.end())
                    p.accounts[p.active].credential = entry->second;
            }
            it = p.accounts.empty() ? pools.erase(it) : std::next(it);
        }
        if (const auto it = pools.find(std::string(provider)); it != pools.end()) {
            Pool& p = it->second;
            const std::size_t n = p.accounts.size();
            std::size_t s = 0;
            while (s < n && entry_secret(p.accounts[s].credential) != secret) ++s;
            if (s < n) {
                const uint64_t d = delay.value_or(kDefaultDelaySecs);
                const int64_t now = now_ms();
                const int64_t d64 = d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                        ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(d);
                // Saturating steps keep a huge delay at the largest time; a wrapped, negative one
                // would make the account look usable at once.
                p.accounts[s].limited_until = saturating_add(now, saturating_mul(d64, 1000));
                // The limited account is no longer the active one, so a switch has already taken
                // place. Nothing is rotated again; the report names the account that is active
                // now.
                if (s != p.active) {
                    outcome = AccountSwitch{std::string(provider), p.accounts[s].label, p.accounts[p.active].label,
                                            static_cast<std::size_t>(p.active), n, d};
                } else if (n >= 2) {
                    // Visits the others once, starting after the limited one and wrapping around:
                    // with n = 3 and s = 2 it tries 0, then 1. If all of them are limited, the
                    // active account stays and no switch is reported, though the new limit is
                    // still saved.
                    for (std::size_t k = 1; k < n; ++k) {
                        const std::size_t f = (s + k) % n;
                        if (is_limited(p.accounts[f], now)) continue;
                        p.active = f;
                        auth.insert_or_assign(std::string(provider), p.accounts[f].credential);
                        outcome = AccountSwitch{std::string(provider), p.accounts[s].label, p.accounts[f].label, f, n, d};
                        break;
                    }
                }
            }
        }
        // Goes first because it makes its own check of auth.json and throws if that cannot be
        // read, before accounts.json is touched.
        write_auth_file_at(auth_json, auth);
        // Avoids creating a pools file for users who have none; an existing one is rewritten even
        // when its last pool was just erased.
        struct stat st {};
        if (::stat(accounts_json.c_str(), &st) == 0 || !pools.empty()) write_accounts_at(accounts_json, pools);
    });
    return outcome;
}

}  // namespace ralo_ai::auth::accounts
