/*
 * Supplies the steps from which a token refresh is put together. A flow encodes its form, posts it
 * through cancellable_send, takes the answer with read_body and picks typed values out of the
 * JSON, while expiry times go through the saturating arithmetic so that an absurd lifetime cannot
 * wrap. within_refresh_deadline goes round a whole flow and limits its total time. The settings
 * that tests may replace sit in one process-wide Seams object; its mutex guards them, and readers
 * get copies, so a value stays usable after the lock is released.
 */
#include "ralo_ai/auth/oauth_http.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ralo_ai/auth/testing.hpp"
#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::auth {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// The Keychain exists only on macOS; elsewhere there is never a Keychain
// source.
std::string default_keychain_program() {
#ifdef __APPLE__
    return "/usr/bin/security";
#else
    return "";
#endif
}

struct Seams {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> client_ids;
    std::chrono::milliseconds deadline = 30s;
    std::chrono::milliseconds pause_unit = 1000ms;
    std::string keychain_program = default_keychain_program();
};

// Lives to the end of the process: pool threads may still read it while
// static objects are destroyed at exit.
Seams& seams() {
    static Seams* s = new Seams();
    return *s;
}

}  // namespace

namespace testing {
void override_client_id(std::string_view name, std::string value) {
    std::lock_guard lock(seams().mutex);
    seams().client_ids.insert_or_assign(std::string(name), std::move(value));
}
void set_refresh_deadline(std::chrono::milliseconds deadline) {
    std::lock_guard lock(seams().mutex);
    seams().deadline = deadline;
}
void set_pause_unit(std::chrono::milliseconds unit) {
    std::lock_guard lock(seams().mutex);
    seams().pause_unit = unit;
}
void set_keychain_program(std::string path) {
    std::lock_guard lock(seams().mutex);
    seams().keychain_program = std::move(path);
}
// The values here must match the initialisers in Seams, or code running after a reset would see
// other settings than a fresh process has.
void reset() {
    std::lock_guard lock(seams().mutex);
    seams().client_ids.clear();
    seams().deadline = 30s;
    seams().pause_unit = 1000ms;
    seams().keychain_program = default_keychain_program();
}
}  // namespace testing

std::string keychain_program() {
    std::lock_guard lock(seams().mutex);
    return seams().keychain_program;
}

// Reads the wall clock, whose epoch is fixed, so the result can be stored and compared by another
// process; it may jump when the system time is changed.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which limit was
// passed.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return out;
}

// An overflowing product has no zero factor, so differing signs mean it fell below the minimum and
// equal signs that it rose above the maximum.
int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                                                      : std::numeric_limits<int64_t>::max();
    return out;
}

std::string form_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the cast a byte above 0x7F could be negative where char is signed, and the shift
        // below would index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first: '/' is 0x2F, which gives kHex[2] and kHex[15], so
            // "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string form_encode(const FormFields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // After the first field, out holds at least its '=', so the separator goes in even when
        // that key and value were empty.
        if (!out.empty()) out += '&';
        out += form_encode_component(key);
        out += '=';
        out += form_encode_component(value);
    }
    return out;
}

ralo_runtime::SecretMask form_secrets(const FormFields& fields) {
    static constexpr std::string_view kSecret[] = {"refresh_token", "code",     "code_verifier",
                                                   "client_secret", "password", "device_code"};
    ralo_runtime::SecretMask mask;
    for (const auto& [name, value] : fields) {
        if (std::find(std::begin(kSecret), std::end(kSecret), name) != std::end(kSecret)) mask.add(value);
    }
    return mask;
}

std::string trim_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

ralo_runtime::Task<ralo_runtime::Response> cancellable_send(ralo_runtime::Request request,
                                                            ralo_runtime::CancellationToken cancel) {
    auto response = co_await ralo_runtime::http_client().send(std::move(request), cancel);
    // token_request in quarle.cpp compares this exact text to recognise a cancellation, so both
    // places have to change together.
    if (!response) throw ralo_runtime::Error("login cancelled");
    co_return std::move(*response);
}

ralo_runtime::Task<std::string> read_body(ralo_runtime::Response& response) {
    auto body = co_await response.read_all({}, kBodyLimit);
    co_return body ? std::move(*body) : std::string();
}

std::optional<Json> parse_json(std::string_view text) {
    try {
        return ralo_runtime::json::parse(text);
    } catch (const ralo_runtime::Error&) {
        return std::nullopt;
    }
}

// The pointer leads into value, so it must not be used after value is destroyed or changed.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::string> nonempty_string_member(const Json& value, std::string_view key) {
    auto s = string_member(value, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::optional<int64_t> i64_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) {
        const auto u = m->get<uint64_t>();
        // The cast below is exact only up to 9223372036854775807; a larger number counts as
        // missing.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    return std::nullopt;
}

std::chrono::milliseconds refresh_deadline() {
    std::lock_guard lock(seams().mutex);
    return seams().deadline;
}

std::chrono::milliseconds pause_unit() {
    std::lock_guard lock(seams().mutex);
    return seams().pause_unit;
}

ralo_runtime::Task<OAuthCredential> within_refresh_deadline(std::string what, ralo_runtime::Task<OAuthCredential> flow) {
    // Read once, so the limit that is enforced and the one named in the message agree even if a
    // test changes it meanwhile.
    const auto limit = refresh_deadline();
    auto result = co_await ralo_runtime::with_timeout(limit, std::move(flow));
    if (!result) {
        // A floating-point count keeps fractions: 50 ms is reported as 0.05, where whole seconds
        // would show 0.
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
        throw ralo_runtime::Error(fmt::format("{} timed out after {} seconds", what, seconds));
    }
    co_return std::move(*result);
}

std::string builtin_client_id(std::string_view name, std::string_view builtin, std::string_view label) {
    std::string value(builtin);
    {
        std::lock_guard lock(seams().mutex);
        if (const auto it = seams().client_ids.find(name); it != seams().client_ids.end()) value = it->second;
    }
    if (value.starts_with("UNSET_"))
        throw ralo_runtime::Error(fmt::format("{} OAuth client ID is not configured in this build", label));
    return value;
}

}  // namespace ralo_ai::auth
