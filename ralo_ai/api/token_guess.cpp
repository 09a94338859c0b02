#include "ralo_ai/api/token_guess.hpp"

namespace ralo_ai::api {

namespace {

constexpr std::size_t kDenseRun = 16;

bool is_letter(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool in_run(unsigned char c) noexcept { return is_letter(c) || is_digit(c) || c == '+' || c == '/' || c == '='; }

// The length of a UTF-8 sequence led by `c`, 1 for a stray byte.
std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (c >= 0xF0 && c < 0xF8) {
        n = 4;
    } else if (c >= 0xE0) {
        n = 3;
    } else if (c >= 0xC0) {
        n = 2;
    }
    if (n == 1 || i + n > text.size()) return 1;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

std::uint64_t ascii_quarters(unsigned char c) noexcept {
    if (is_letter(c) || c == ' ' || c == '\n') return 1;
    if (is_digit(c)) return 2;
    return 4;
}

// Calls `each(begin, end, quarters)` for every character of `text` in
// order; stops when it returns false.
template <class F>
void each_character(std::string_view text, F&& each) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t n = sequence_length(text, i);
            const std::uint64_t q = n == 4 ? 10 : n == 3 ? 5 : 4;
            if (!each(i, i + n, q)) return;
            i += n;
            continue;
        }
        if (!in_run(c)) {
            if (!each(i, i + 1, ascii_quarters(c))) return;
            ++i;
            continue;
        }
        // A run of letters, digits and base64 signs: dense when long and
        // not made of letters alone.
        // Random text (base64, hex, keys) changes between lower case, upper
        // case, digits and signs every two characters or so; words and
        // names, digits after letters ("abc...xyz0123"), seldom.
        std::size_t end = i;
        bool mixed = false;
        std::size_t changes = 0;
        int last = -1;
        while (end < text.size() && in_run(static_cast<unsigned char>(text[end]))) {
            const auto r = static_cast<unsigned char>(text[end]);
            mixed = mixed || is_digit(r) || r == '+' || r == '/';
            const int kind = is_digit(r) ? 0 : (r >= 'a' && r <= 'z') ? 1 : (r >= 'A' && r <= 'Z') ? 2 : 3;
            if (last >= 0 && kind != last) ++changes;
            last = kind;
            ++end;
        }
        const bool dense = mixed && end - i >= kDenseRun && changes * 4 >= end - i;
        // A lone letter (a name in code, "a" in prose) is a token of its own.
        if (end - i == 1) {
            if (!each(i, end, 4)) return;
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            const auto r = static_cast<unsigned char>(text[i]);
            if (!each(i, i + 1, dense ? 3 : ascii_quarters(r))) return;
        }
    }
}

}  // namespace

std::uint64_t text_token_quarters(std::string_view text) noexcept {
    std::uint64_t total = 0;
    each_character(text, [&](std::size_t, std::size_t, std::uint64_t q) {
        total += q;
        return true;
    });
    return total;
}

std::size_t prefix_within_quarters(std::string_view text, std::uint64_t quarters) noexcept {
    std::size_t out = 0;
    std::uint64_t total = 0;
    each_character(text, [&](std::size_t, std::size_t end, std::uint64_t q) {
        if (total + q > quarters) return false;
        total += q;
        out = end;
        return true;
    });
    return out;
}

}  // namespace ralo_ai::api
