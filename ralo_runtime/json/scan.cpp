/*
 * Checks and converts the tokens of JSON text: literals, numbers and strings. They share one
 * cursor, left just past the token on success, and faults throw with a position. Numbers take two
 * steps: a grammar check that finds the token's end, then a conversion of exactly those bytes.
 * Strings alternate between skipping plain runs and handling the byte that stopped the run; the
 * view form copies only when an escape forces it.
 */
#include "ralo_runtime/json/scan.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ralo_runtime::json {
namespace scan {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether the magnitude of a well-formed number token is below 1, judged
// from its first significant digit and its exponent (so "0.5e400" and a
// long run of zeros before "e-1" are large, "100e-500" is small). Only
// asked for a token out of the double range, which is never zero.
bool below_one(std::string_view tok) {
    std::size_t k = tok[0] == '-' ? 1 : 0;
    // The power of ten of the first significant digit, before the exponent.
    std::int64_t lead = 0;
    bool found = false;
    std::int64_t int_digits = 0;
    for (; k < tok.size() && digit(tok[k]); ++k) {
        if (!found && tok[k] != '0') {
            found = true;
            lead = int_digits;
        }
        ++int_digits;
    }
    if (found) {
        // Turns the digit's index from the left into its power of ten: "100" has 3 digits and the
        // index is 0, so 3 - 1 - 0 = 2.
        lead = int_digits - 1 - lead;
    } else if (k < tok.size() && tok[k] == '.') {
        std::int64_t place = 0;
        for (++k; k < tok.size() && digit(tok[k]); ++k) {
            // The first digit after the point counts as -1, so "0.05" gives -2.
            --place;
            if (!found && tok[k] != '0') {
                found = true;
                lead = place;
            }
        }
    }
    if (!found) return true;
    while (k < tok.size() && tok[k] != 'e' && tok[k] != 'E') ++k;
    std::int64_t exponent = 0;
    if (k < tok.size()) {
        ++k;
        bool negative = false;
        if (tok[k] == '+' || tok[k] == '-') negative = tok[k++] == '-';
        // Saturates: any exponent this large decides the matter alone.
        constexpr std::int64_t kCap = std::int64_t{1} << 50;
        // Capping at each digit keeps the product near 10 * 2^50, well inside 64 bits, however
        // long the exponent is.
        for (; k < tok.size(); ++k) exponent = std::min(kCap, exponent * 10 + (tok[k] - '0'));
        if (negative) exponent = -exponent;
    }
    // The leading digit is not zero, so the value is below 1 exactly when its power is negative:
    // "0.5e400" gives -1 + 400 = 399, "100e-500" gives 2 - 500 = -498.
    return lead + exponent < 0;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace scan

void Scanner::literal_fault(std::string_view word) {
    for (char w : word) {
        // Text that ends inside the word gets its own error: "tru" fails as end of input, "trux"
        // at the x.
        if (eof()) fail_eof("EOF while parsing a value");
        if (peek() != w) fail_at("expected ident", i_);
        ++i_;
    }
    fail_at("expected ident", i_);  // not reached: the caller saw a difference
}

bool Scanner::number_token() {
    using scan::digit;
    if (peek() == '-') ++i_;
    if (eof()) fail_eof("EOF while parsing a value");
    if (!digit(peek())) fail_at("invalid number", i_);
    if (peek() == '0') {
        ++i_;
        // A leading zero must stand alone: "01" fails at the 1, while "0.5" and "0e1" go on.
        if (!eof() && digit(peek())) fail_at("invalid number", i_);
    } else {
        while (!eof() && digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
        is_float = true;
        ++i_;
        if (eof()) fail_eof("EOF while parsing a value");
        if (!digit(peek())) fail_at("invalid number", i_);
        while (!eof() && digit(peek())) ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++i_;
        if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
        if (eof()) fail_eof("EOF while parsing a value");
        if (!digit(peek())) fail_at("invalid number", i_);
        while (!eof() && digit(peek())) ++i_;
    }
    // The cursor rests on the first byte that cannot extend the number, and the caller judges
    // whether it may follow: "1.2.3" stops at the second point.
    return is_float;
}

Number Scanner::number_value(std::size_t begin, bool is_float) const {
    const char* first = s_.data() + begin;
    const char* last_ = s_.data() + i_;
    Number n;
    if (!is_float) {
        // "-0" becomes the signed integer 0 and loses its sign, whereas "-0.0" is converted as a
        // float and keeps it.
        if (*first == '-') {
            const auto r = std::from_chars(first, last_, n.i);
            if (r.ec == std::errc() && r.ptr == last_) {
                n.kind = Number::Kind::Signed;
                return n;
            }
        } else {
            const auto r = std::from_chars(first, last_, n.u);
            if (r.ec == std::errc() && r.ptr == last_) {
                n.kind = Number::Kind::Unsigned;
                return n;
            }
        }
        // Beyond 64 bits: kept as the nearest float.
    }
    n.kind = Number::Kind::Float;
    const auto r = std::from_chars(first, last_, n.f);
    // from_chars reports overflow and underflow alike and leaves n.f untouched, so the token's
    // text must tell them apart: "1e-400" becomes 0.0, "-1e-400" becomes -0.0 and "1e400" throws.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no value.
        if (!scan::below_one(std::string_view(first, static_cast<std::size_t>(last_ - first)))) {
            throw ReadError("number out of range", last());
        }
        n.f = *first == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last_ || !std::isfinite(n.f)) {
        throw ReadError("number out of range", last());
    }
    return n;
}

namespace {
constexpr unsigned kReplacementCodePoint = 0xFFFD;
}  // namespace

unsigned Scanner::hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        if (eof()) fail_eof("EOF while parsing a string");
        const int h = scan::hex(peek());
        if (h < 0) fail_at("invalid escape", i_);
        // The first digit is the most significant: "00e9" builds 0xE9.
        v = (v << 4) | static_cast<unsigned>(h);
        ++i_;
    }
    return v;
}

bool Scanner::step_sequence() {
    const auto c = static_cast<unsigned char>(peek());
    if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
    if (c < 0x80) return false;
    const std::size_t n = utf8_sequence_length(s_, i_);
    if (n == 0) fail_at("invalid unicode code point", i_);
    i_ += n;
    return true;
}

void Scanner::string(std::string& out) {
    ++i_;
    // Marks the first byte not yet copied; plain text and checked multi-byte sequences gather
    // behind it and are appended in one go at an escape or the closing quote.
    std::size_t run = i_;
    while (true) {
        i_ = plain_run(s_, i_);
        if (eof()) fail_eof("EOF while parsing a string");
        if (peek() == '"') {
            out.append(s_.substr(run, i_ - run));
            ++i_;
            return;
        }
        // The quote was handled above and control characters throw, so false here means a
        // backslash.
        if (step_sequence()) continue;
        out.append(s_.substr(run, i_ - run));
        ++i_;
        if (eof()) fail_eof("EOF while parsing a string");
        const char e = peek();
        ++i_;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    if (!replace_lone_surrogates_) fail_at("lone leading surrogate in hex escape", i_ - 1);
                    cp = kReplacementCodePoint;
                } else if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const std::size_t after_high = i_;
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        if (replace_lone_surrogates_) {
                            // The cursor stays just past the high half, so what follows is read as
                            // ordinary string content.
                            append_code_point(out, kReplacementCodePoint);
                            break;
                        }
                        if (eof()) fail_eof("EOF while parsing a string");
                        fail_at("unexpected end of hex escape", i_);
                    }
                    i_ += 2;
                    const unsigned lo = hex4();
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        if (!replace_lone_surrogates_) fail_at("lone leading surrogate in hex escape", i_ - 1);
                        // Only the high half goes; the escape after it is
                        // read on its own.
                        i_ = after_high;
                        cp = kReplacementCodePoint;
                    } else {
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                }
                append_code_point(out, cp);
                break;
            }
            default:
                fail_at("invalid escape", i_ - 1);
        }
        run = i_;
    }
}

std::string_view Scanner::string_view(std::string& scratch) {
    const std::size_t open = i_;
    ++i_;
    while (true) {
        i_ = plain_run(s_, i_);
        if (eof()) fail_eof("EOF while parsing a string");
        if (peek() == '"') {
            ++i_;
            // Both quotes come off the length: for two letters with the opening quote at 0, the
            // cursor stands at 4, and 4 - 0 - 2 = 2.
            return s_.substr(open + 1, i_ - open - 2);
        }
        if (step_sequence()) continue;
        // An escape: the string is decoded from its start (the checks of
        // the bytes before it are repeated and pass again).
        i_ = open;
        // `string` appends, so bytes of an earlier string must go first. Going back needs no line
        // bookkeeping, as a raw newline fails inside a string.
        scratch.clear();
        string(scratch);
        return scratch;
    }
}

}  // namespace ralo_runtime::json
