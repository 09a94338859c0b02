/*
 * Looks headers up by name and refuses those that cannot be sent as they are. Comparison folds
 * ASCII letters by hand, without the locale, so a byte above 0x7f matches only itself. Validation
 * settles the name before the value, so the error about a value can quote a name already known to
 * be a token.
 */
#include "ralo_runtime/http_headers.hpp"

#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

namespace ralo_runtime {
namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters.
bool is_token_char(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 maps A-Z onto a-z ('A' 0x41 becomes 0x61). The neighbours '@' and '['
    // become '`' and '{', which fall outside the range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// The parameter must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would count as
// below 0x20.
bool is_forbidden_value_char(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (header_name_equals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

void validate_header(const Header& header) {
    bool name_ok = !header.name.empty();
    for (unsigned char c : header.name) name_ok = name_ok && is_token_char(c);
    // The name is not echoed when invalid: it may carry injected text.
    if (!name_ok) throw Error("invalid HTTP header name");
    for (unsigned char c : header.value) {
        if (is_forbidden_value_char(c)) {
            throw Error(fmt::format("invalid HTTP header value for `{}`", header.name));
        }
    }
}

}  // namespace ralo_runtime
