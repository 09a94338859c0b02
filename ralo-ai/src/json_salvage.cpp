/*
 * Parses JSON text that may have been cut off before its end. parse_salvage trims the text and
 * tries a strict parse first, so complete input is never altered. Only when that fails does it
 * copy the text while tracking open strings and brackets, close what is open, drop dangling
 * separators and parse strictly once more. The repair only guesses at structure; the second strict
 * parse decides whether the result is accepted.
 */
#include "ralo_ai/json_salvage.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <vector>

namespace ralo_ai::json_salvage {
namespace {

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The code point of the well-formed sequence that starts at `s[i]` and its
// length; an ill-formed byte reads as U+FFFD of length 1 (so overlong forms
// of a blank are never taken for white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    len = ralo_runtime::json::utf8_sequence_length(s, i);
    if (len == 0) {
        len = 1;
        return 0xFFFD;
    }
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return c0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 83 this gives 2, then 0x80, then 0x2003, which is a blank.
    char32_t cp = c0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// The length of `text` once trailing white space (from `begin` on) is cut.
std::size_t trimmed_end(std::string_view text, std::size_t begin = 0) noexcept {
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start]) && end - start < 4) --start;
        std::size_t len = 1;
        const char32_t cp = decode_at(text, start, len);
        // The sequence must end exactly at `end`; a stray continuation byte or a truncated
        // sequence fails this test and is kept as content.
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return end;
}

void trim_trailing_space(std::string& s) { s.resize(trimmed_end(s)); }

std::optional<ralo_runtime::json::Value> strict(std::string_view text) {
    ralo_runtime::json::ParseOptions o;
    o.positions = false;
    o.max_depth = kMaxArgumentDepth;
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
    return text.substr(begin, trimmed_end(text, begin) - begin);
}

std::optional<ralo_runtime::json::Value> parse_salvage(std::string_view text) {
    // This removes more than the four blanks JSON itself allows around a value, such as a no-break
    // space.
    const std::string_view t = trim_unicode(text);
    // Blank input counts as an empty object, not as a failure.
    if (t.empty()) return ralo_runtime::json::Value::object();
    if (auto v = strict(t)) return v;

    std::string out;
    out.reserve(t.size() + 8);
    // The closing brackets still owed, innermost last.
    std::vector<char> closers;
    bool in_string = false, escaped = false;
    for (const char c : t) {
        out += c;
        // Brackets and commas inside a string are plain text, so only its end and its escapes
        // matter here.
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
                // A closer that does not match cannot come from a cut-off end, so no repair is
                // tried.
                if (closers.empty() || closers.back() != c) return std::nullopt;
                closers.pop_back();
                break;
            case '"': in_string = true; break;
            default: break;
        }
    }
    if (in_string) {
        // A lone backslash at the cut would escape the quote added next and leave the string open.
        if (escaped) out.pop_back();
        out += '"';
    }
    // Drop dangling separators: a trailing comma, or a colon with its key.
    while (true) {
        // Each pass removes one separator, since one removal can expose another. From {"a":1,"b":
        // the first pass takes the colon and the key "b", the second takes the comma, and {"a":1
        // remains to be closed.
        const std::size_t last = trimmed_end(out);
        if (last == 0) break;
        const char c = out[last - 1];
        if (c == ',') {
            out.resize(last - 1);
            continue;
        }
        if (c != ':') break;
        out.resize(last - 1);
        const std::string_view rest(out.data(), trimmed_end(out));
        if (rest.size() >= 2 && rest.back() == '"') {
            // The opening quote of that key: the nearest earlier quote not
            // escaped by an odd run of backslashes.
            for (std::size_t q = rest.size() - 1; q-- > 0;) {
                if (rest[q] != '"') continue;
                std::size_t slashes = 0;
                while (q >= slashes + 1 && rest[q - slashes - 1] == '\\') ++slashes;
                // An even run of backslashes escapes only itself, so the quote after it is a real
                // one.
                if (slashes % 2 == 0) {
                    out.resize(q);
                    trim_trailing_space(out);
                    break;
                }
            }
        }
    }
    // Innermost first: text ending inside [{ receives }].
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
    // A literal cut short, such as tru, or a key without its colon is not completed above and
    // still gives none here.
    return strict(out);
}

}  // namespace ralo_ai::json_salvage
