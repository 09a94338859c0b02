// Readers of single credentials in other agents' stores.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/external.hpp"
#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/auth/openai_codex.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/auth/subprocess.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/civil_days.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth::external {
namespace {

namespace stdfs = std::filesystem;
using ralo_runtime::Error;

using unicode::trim;

bool blank(std::string_view text) { return unicode::is_blank(text); }

std::optional<int64_t> parse_i64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || (text.size() == 1 && text[0] == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    if (text[0] == '-' && text.size() > 1 && text[1] == '+') return std::nullopt;
    return value;
}

// An RFC 3339 date-time with offset, in whole milliseconds.
std::optional<int64_t> rfc3339_millis(std::string_view s) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        if (at + n > s.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return v;
    };
    if (s.size() < 20) return std::nullopt;
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month == 2 && *day == 29 && !leap) return std::nullopt;
    std::size_t i = 19;
    int64_t nanos = 0;
    if (s[i] == '.') {
        ++i;
        const std::size_t start = i;
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            nanos += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
        if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (s[i] == '-' ? -1 : 1) * static_cast<int64_t>(*oh * 3600 + *om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const int64_t seconds = ralo_runtime::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                            *minute * 60 + *second - offset;
    return seconds * 1000 + nanos / 1000000;
}

using ralo_runtime::path_text;

std::string bare(SourceFormat format) {
    switch (format) {
        case SourceFormat::OpenCode: return "OpenCode";
        case SourceFormat::Vesk: return "Vesk";
        case SourceFormat::OpenClaw: return "OpenClaw";
        case SourceFormat::Hermes: return "Hermes";
        default: return "";
    }
}

// Closes a descriptor when it goes out of scope.
struct StoreFd {
    int fd;
    ~StoreFd() { ::close(fd); }
};

// Reads the file at `path`, whose metadata `st` was just taken without
// following a link.
Json read_json_file(const stdfs::path& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode))
        throw Error(fmt::format("external credential source is not a regular file: {}", path_text(path)));
    // Not waiting in the open: a FIFO put in place since the look above
    // would hold the thread until a writer came. Reads of a regular file
    // never wait, whatever the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw Error(fmt::format("read external credentials at {}", path_text(path)), ralo_runtime::os_error(errno));
    const StoreFd closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        throw Error(fmt::format("external credential source is not a regular file: {}", path_text(path)));
    if (opened.st_uid != ::geteuid())
        throw Error(fmt::format("external credential source is not owned by the current user: {}", path_text(path)));
    std::string text;
    try {
        read_rest(fd, text, kMaxStoreBytes);
    } catch (const FileTooLarge&) {
        throw Error(fmt::format("read external credentials at {}", path_text(path)), Error("file too large"));
    } catch (const Error& e) {
        throw Error(fmt::format("read external credentials at {}", path_text(path)), e);
    }
    try {
        return ralo_runtime::json::parse(text);
    } catch (const Error& e) {
        throw Error(fmt::format("parse external credentials at {}", path_text(path)), e);
    }
}

Error metadata_error(const stdfs::path& path, int err) {
    return Error(fmt::format("read external credential metadata at {}", path_text(path)), ralo_runtime::os_error(err));
}

}  // namespace

Json read_json(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw metadata_error(path, errno);
    return read_json_file(path, st);
}

std::optional<Json> read_json_if_present(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw metadata_error(path, errno);
    }
    return read_json_file(path, st);
}

OAuthCredential read_codex(const stdfs::path& path) { return codex_credential(read_json(path)); }

OAuthCredential codex_credential(const Json& value) {
    const Json* tokens = member(value, "tokens");
    const Json empty = Json::object();
    if (!tokens) tokens = &empty;
    auto access = string_member(*tokens, "access_token");
    if (!access) throw Error("Codex auth has no access token");
    auto refresh = string_member(*tokens, "refresh_token");
    if (!refresh) throw Error("Codex auth has no refresh token");
    if (blank(*access) || blank(*refresh)) throw Error("Codex auth has an empty token");
    auto account = string_member(*tokens, "account_id");
    if (!account) account = openai_codex::decode_jwt_account_id(*access);
    if (!account) throw Error("Codex auth has no ChatGPT account ID");
    OAuthCredential credential;
    credential.expires = 0;
    if (const auto exp = jwt_expiry_seconds(*access, true)) credential.expires = saturating_mul(*exp, 1000);
    credential.access = std::move(*access);
    credential.refresh = std::move(*refresh);
    credential.account_id = std::move(*account);
    return credential;
}

OAuthCredential parse_claude_value(const Json& value) {
    const Json* inner = member(value, "claudeAiOauth");
    if (!inner) inner = &value;
    auto access = string_member(*inner, "accessToken");
    if (!access) throw Error("Claude Code auth has no access token");
    auto refresh = string_member(*inner, "refreshToken");
    if (!refresh) throw Error("Claude Code auth has no refresh token");
    if (blank(*access) || blank(*refresh)) throw Error("Claude Code auth has an empty token");
    OAuthCredential credential;
    credential.access = std::move(*access);
    credential.refresh = std::move(*refresh);
    credential.expires = expiry_millis(member(*inner, "expiresAt"));
    return credential;
}

int64_t expiry_millis(const Json* value) {
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<uint64_t>();
        return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<int64_t>();
    if (!value->is_string()) return 0;
    const auto& text = value->get_ref<const std::string&>();
    if (const auto n = parse_i64(text)) return *n;
    return rfc3339_millis(text).value_or(0);
}

std::optional<std::string> claude_keychain_secret(bool with_secret) {
    const std::string program = keychain_program();
    if (program.empty()) return std::nullopt;
    std::vector<std::string> args{"find-generic-password", "-s", "Claude Code-credentials"};
    if (with_secret) args.emplace_back("-w");
    const auto output = run_program_blocking(program, args);
    if (!output || !output->status.success()) return std::nullopt;
    if (!with_secret) return std::string();
    if (!ralo_runtime::json::is_valid_utf8(output->out)) return std::nullopt;
    return std::string(trim(output->out));
}

std::map<std::string, Json> read_shared_map(const stdfs::path& path, SourceFormat format) {
    if (bare(format).empty()) throw Error("not a shared credential store");
    return shared_map(read_json(path), format);
}

std::map<std::string, Json> shared_map(const Json& value, SourceFormat format) {
    std::map<std::string, Json> out;
    if (!value.is_object()) return out;
    switch (format) {
        case SourceFormat::OpenClaw: {
            const Json* profiles = member(value, "profiles");
            if (profiles && profiles->is_object()) {
                for (const auto& [name, entry] : profiles->items()) {
                    const auto colon = name.find(':');
                    std::string provider = string_member(entry, "provider").value_or(name.substr(0, colon));
                    const bool preferred = colon == std::string::npos || name.ends_with(":default");
                    if (preferred) out.insert_or_assign(provider, entry);
                    else out.emplace(provider, entry);
                }
                return out;
            }
            [[fallthrough]];
        }
        case SourceFormat::OpenCode:
        case SourceFormat::Vesk:
            for (const auto& [name, entry] : value.items()) out.insert_or_assign(name, entry);
            return out;
        case SourceFormat::Hermes: {
            if (const Json* providers = member(value, "providers"); providers && providers->is_object()) {
                for (const auto& [name, entry] : providers->items()) out.insert_or_assign(name, entry);
            }
            if (const Json* pool = member(value, "credential_pool"); pool && pool->is_object()) {
                for (const auto& [name, entry] : pool->items()) {
                    if (entry.is_array() && !entry.empty()) out.insert_or_assign(name, entry.front());
                }
            }
            return out;
        }
        default: throw Error("not a shared credential store");
    }
}

std::optional<OAuthCredential> shared_oauth(SourceFormat format, const Json& value) {
    if (!value.is_object()) return std::nullopt;
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    int64_t expires = 0;
    switch (format) {
        case SourceFormat::OpenCode:
        case SourceFormat::Vesk:
        case SourceFormat::OpenClaw: {
            if (const auto type = string_member(value, "type"); type && *type != "oauth") return std::nullopt;
            access = string_member(value, "access");
            refresh = string_member(value, "refresh");
            const auto e = i64_member(value, "expires");
            if (!access || !refresh || !e) return std::nullopt;
            expires = *e;
            break;
        }
        case SourceFormat::Hermes: {
            if (const auto type = string_member(value, "auth_type"); type && !type->starts_with("oauth"))
                return std::nullopt;
            if (const auto ms = i64_member(value, "expires_at_ms")) expires = *ms;
            else expires = expiry_millis(member(value, "expires_at"));
            access = string_member(value, "access_token");
            refresh = string_member(value, "refresh_token");
            if (!access || !refresh) return std::nullopt;
            break;
        }
        default: return std::nullopt;
    }
    if (blank(*access) || blank(*refresh)) return std::nullopt;
    OAuthCredential credential;
    credential.access = std::move(*access);
    credential.refresh = std::move(*refresh);
    credential.expires = expires;
    credential.account_id = string_member(value, "enterpriseUrl").value_or("");
    if (const Json* ids = member(value, "availableModelIds"); ids && ids->is_array()) {
        std::vector<std::string> list;
        for (const auto& id : *ids) {
            if (id.is_string()) list.push_back(id.get<std::string>());
        }
        credential.available_model_ids = std::move(list);
    }
    return credential;
}

std::optional<std::string> shared_api_key(SourceFormat format, const Json& value, std::string_view provider) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return std::nullopt;
    std::string_view marker_key = "type";
    std::string_view marker;
    std::string_view key_member = "key";
    switch (format) {
        case SourceFormat::OpenCode: marker = "api"; break;
        case SourceFormat::Vesk:
        case SourceFormat::OpenClaw: marker = "api_key"; break;
        case SourceFormat::Hermes:
            marker_key = "auth_type";
            marker = "api_key";
            key_member = "access_token";
            break;
        default: return std::nullopt;
    }
    if (string_member(value, marker_key) != marker) return std::nullopt;
    const auto key = string_member(value, key_member);
    if (!key) return std::nullopt;
    const std::string trimmed(trim(*key));
    if (trimmed.empty() || trimmed.starts_with('!')) return std::nullopt;
    const auto names = env_var_names(provider);
    if (std::find(names.begin(), names.end(), trimmed) != names.end()) {
        if (auto env = env_var(trimmed); env && !blank(*env)) return env;
    }
    return trimmed;
}

}  // namespace ralo_ai::auth::external
