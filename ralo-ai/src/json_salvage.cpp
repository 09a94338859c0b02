#include "ralo_ai/json_salvage.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <vector>

namespace ralo_ai::json_salvage {
namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point that starts at `s[i]` and its length; an invalid byte is
// read as itself (never white space beyond ASCII).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto c0 = static_cast<unsigned char>(s[i]);
    std::size_t n = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
    if (c0 >= 0x80 && c0 < 0xC0) n = 1;
    if (i + n > s.size()) n = 1;
    len = n;
    if (n == 1) return c0 < 0x80 ? c0 : 0xFFFD;
    char32_t cp = c0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if (!is_continuation(s[i + k])) {
            len = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return cp;
}

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void trim_trailing_space(std::string& s) {
    while (!s.empty() && is_json_space(s.back())) s.pop_back();
}

std::optional<ralo_runtime::json::Value> strict(std::string_view text) {
    ralo_runtime::json::ParseOptions o;
    o.positions = false;
    try {
        return ralo_runtime::json::parse_document(text, o).take();
    } catch (const ralo_runtime::json::ReadError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string_view trim_unicode(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 1;
        if (!is_white_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
        std::size_t len = 1;
        const char32_t cp = decode_at(text, start, len);
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<ralo_runtime::json::Value> parse_salvage(std::string_view text) {
    const std::string_view t = trim_unicode(text);
    if (t.empty()) return ralo_runtime::json::Value::object();
    if (auto v = strict(t)) return v;

    std::string out;
    out.reserve(t.size() + 8);
    std::vector<char> closers;
    bool in_string = false, escaped = false;
    for (const char c : t) {
        out += c;
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escaped = true;
            }
            continue;
        }
        switch (c) {
            case '{': closers.push_back('}'); break;
            case '[': closers.push_back(']'); break;
            case '}':
            case ']':
                if (closers.empty() || closers.back() != c) return std::nullopt;
                closers.pop_back();
                break;
            case '"': in_string = true; break;
            default: break;
        }
    }
    if (in_string) {
        if (escaped) out.pop_back();
        out += '"';
    }
    // Drop dangling separators: a trailing comma, or a colon with its key.
    while (true) {
        std::size_t last = out.size();
        while (last > 0 && is_json_space(out[last - 1])) --last;
        if (last == 0) break;
        const char c = out[last - 1];
        if (c == ',') {
            out.resize(last - 1);
            continue;
        }
        if (c != ':') break;
        out.resize(last - 1);
        std::string rest = out;
        trim_trailing_space(rest);
        if (rest.size() >= 2 && rest.back() == '"') {
            // The opening quote of that key: the nearest earlier quote not
            // escaped by an odd run of backslashes.
            for (std::size_t q = rest.size() - 1; q-- > 0;) {
                if (rest[q] != '"') continue;
                std::size_t slashes = 0;
                while (q >= slashes + 1 && rest[q - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) {
                    out.resize(q);
                    trim_trailing_space(out);
                    break;
                }
            }
        }
    }
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
    return strict(out);
}

}  // namespace ralo_ai::json_salvage

namespace ralo_ai {

std::string truncate_err(std::string_view text) {
    constexpr std::size_t kLimit = 600;
    const std::string_view t = json_salvage::trim_unicode(text);
    if (t.size() <= kLimit) return std::string(t);
    std::size_t end = kLimit;
    // Keep whole the character that begins before the limit.
    while (end < t.size() && end < kLimit + 3 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
    std::string out(t.substr(0, end));
    out += "\xE2\x80\xA6";
    return out;
}

}  // namespace ralo_ai
