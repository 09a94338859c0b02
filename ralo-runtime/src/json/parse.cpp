/*
 * Reads JSON text into a Document in a single recursive-descent pass. run() skips whitespace and
 * hands the root to value(), which picks a reader by the first byte; arrays and objects call
 * value() again one level deeper. The readers share the cursor i_ and the line bookkeeping, from
 * which the positions in a ReadError are worked out. Repeated object keys are not an error: every
 * member is kept and repeats_ is set, and Document::take() collapses them later.
 */
#include "ralo_runtime/json/parse.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace ralo_runtime::json {

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : s_(text), o_(options) {}

    Document run() {
        Document doc;
        doc.positions_ = o_.positions;
        doc.source_->text = s_;
        doc.source_->root = doc.root_.get();
        ws();
        // The root counts as depth 1, which is also the depth at which object() reports members to
        // on_top_member.
        value(*doc.root_, 1);
        ws();
        if (i_ < s_.size()) fail_at("trailing characters", i_);
        doc.repeats_ = repeats_;
        return doc;
    }

private:
    using ObjectVector = std::vector<Value::object_t::value_type, Value::object_t::allocator_type>;

    // Columns count bytes from 1, and `off` must lie on the current line: with line_start_ 10,
    // offset 12 is column 3.
    Position at(std::size_t off) const { return {line_, off - line_start_ + 1}; }
    // The last byte read so far.
    Position last() const { return {line_, i_ - line_start_}; }

    [[noreturn]] void fail_at(const char* msg, std::size_t off) const { throw ReadError(msg, at(off)); }
    // Points at the last byte of the text: "[1," fails at column 3. When the text ends in a
    // newline the column is 0 on the new line.
    [[noreturn]] void fail_eof(const char* msg) const { throw ReadError(msg, Position{line_, s_.size() - line_start_}); }

    bool eof() const { return i_ >= s_.size(); }
    // Needs !eof(); callers test that first.
    char peek() const { return s_[i_]; }

    // The one place where lines are counted. That is enough, because a raw newline inside a string
    // is rejected as a control character and no other token can contain one.
    void ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else {
                break;
            }
        }
    }

    // Expects leading whitespace to be skipped already and leaves i_ just after the value, so the
    // caller deals with whatever follows. `depth` matters only to arrays and objects.
    void value(Value& out, int depth) {
        if (eof()) fail_eof("EOF while parsing a value");
        const char c = peek();
        switch (c) {
            case '{':
                object(out, depth);
                break;
            case '[':
                array(out, depth);
                break;
            case '"': {
                std::string str;
                string(str);
                out = std::move(str);
                break;
            }
            case 't':
                literal("true");
                out = true;
                break;
            case 'f':
                literal("false");
                out = false;
                break;
            case 'n':
                literal("null");
                out = nullptr;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    number(out);
                } else {
                    fail_at("expected value", i_);
                }
        }
    }

    // Compares byte by byte so the error lands on the first wrong one: "trux" fails at the x,
    // "tru" as end of input. What follows the word is left to the caller, so "truex" at the root
    // fails as trailing characters.
    void literal(std::string_view word) {
        for (char w : word) {
            if (eof()) fail_eof("EOF while parsing a value");
            if (peek() != w) fail_at("expected ident", i_);
            ++i_;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Whether the magnitude of a well-formed number token is below 1, judged
    // from its first significant digit and its exponent (so "0.5e400" and a
    // long run of zeros before "e-1" are large, "100e-500" is small). Only
    // asked for a token out of the double range, which is never zero.
    static bool below_one(std::string_view tok) {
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
            // Until here `lead` is the digit's index from the left; now it becomes its power of
            // ten. For "100e-500" that is 3 - 1 - 0 = 2, and 2 - 500 is negative, so the number is
            // below 1.
            lead = int_digits - 1 - lead;
        } else if (k < tok.size() && tok[k] == '.') {
            // Places after the point count down from -1: "0.5e400" gives lead -1, and -1 + 400 =
            // 399 means large.
            std::int64_t place = 0;
            for (++k; k < tok.size() && digit(tok[k]); ++k) {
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
            // The cap applies at every step, so the next exponent * 10 plus a digit still fits in
            // 64 bits however many digits the exponent has.
            for (; k < tok.size(); ++k) exponent = std::min(kCap, exponent * 10 + (tok[k] - '0'));
            if (negative) exponent = -exponent;
        }
        // The number is one nonzero leading digit times ten to this sum, so it is below 1 exactly
        // when the sum is negative.
        return lead + exponent < 0;
    }

    // Walks the JSON grammar first and converts afterwards, since from_chars alone would accept
    // forms JSON forbids, such as "01" or "1.". Without a fraction or exponent, a token with a
    // minus sign is read as int64 and any other as uint64; the rest become doubles. Hence "-0" is
    // the integer 0 while "-0.0" keeps its sign as a double.
    void number(Value& out) {
        const std::size_t begin = i_;
        if (peek() == '-') ++i_;
        if (eof()) fail_eof("EOF while parsing a value");
        if (!digit(peek())) fail_at("invalid number", i_);
        if (peek() == '0') {
            ++i_;
            // A leading zero must stand alone, so "01" fails at the 1.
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
        const char* first = s_.data() + begin;
        const char* last_ = s_.data() + i_;
        if (!is_float) {
            if (*first == '-') {
                std::int64_t v = 0;
                const auto r = std::from_chars(first, last_, v);
                if (r.ec == std::errc() && r.ptr == last_) {
                    out = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(first, last_, v);
                // Fails only when the value does not fit: 18446744073709551615 stays an integer,
                // one more falls through to the double below.
                if (r.ec == std::errc() && r.ptr == last_) {
                    out = v;
                    return;
                }
            }
            // Beyond 64 bits: kept as the nearest float.
        }
        double d = 0;
        const auto r = std::from_chars(first, last_, d);
        // from_chars gives this same code for too large and too small, so below_one() tells them
        // apart: 1e400 throws, 1e-400 reads as 0.0 and -1e-400 as -0.0.
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow has no value.
            if (!below_one(std::string_view(first, static_cast<std::size_t>(last_ - first)))) {
                throw ReadError("number out of range", last());
            }
            d = *first == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last_ || !std::isfinite(d)) {
            throw ReadError("number out of range", last());
        }
        out = d;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Starts at the first of four hex digits and leaves i_ after the last, shifting in four bits
    // per digit: "00e9" gives 0xE9.
    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) fail_eof("EOF while parsing a string");
            const int h = hex(peek());
            if (h < 0) fail_at("invalid escape", i_);
            v = (v << 4) | static_cast<unsigned>(h);
            ++i_;
        }
        return v;
    }

    // `cp` is never a surrogate and at most 0x10FFFF, as string() rejects lone halves and joins
    // pairs first. Example: 0xE9 becomes the bytes C3 A9.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // At the opening quote; leaves i_ after the closing one.
    void string(std::string& out) {
        ++i_;
        // `run` is the start of the stretch not yet copied. Plain bytes only move i_; the stretch
        // is appended in one go at the closing quote or at a backslash.
        std::size_t run = i_;
        while (true) {
            if (eof()) fail_eof("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                out.append(s_.substr(run, i_ - run));
                ++i_;
                return;
            }
            if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
            if (c >= 0x80) {
                // A length of 0 marks an invalid sequence. Otherwise the whole sequence is stepped
                // over, so the loop resumes at the start of the next character.
                const std::size_t n = utf8_sequence_length(s_, i_);
                if (n == 0) fail_at("invalid unicode code point", i_);
                i_ += n;
                continue;
            }
            if (c != '\\') {
                ++i_;
                continue;
            }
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
                    // A low surrogate may only come second in a pair, so one met here has no
                    // partner. The error points at its last hex digit.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", i_ - 1);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            if (eof()) fail_eof("EOF while parsing a string");
                            fail_at("unexpected end of hex escape", i_);
                        }
                        i_ += 2;
                        const unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", i_ - 1);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    fail_at("invalid escape", i_ - 1);
            }
            // The next stretch begins after the escape, whose decoded form is already in `out`.
            run = i_;
        }
    }

    // Called before any child is read, which bounds the recursion on deeply nested input. With
    // max_depth 2, "[[1]]" passes and "[[[1]]]" fails at the third bracket; scalars do not count.
    void enter(int depth) const {
        if (depth > o_.max_depth) throw ReadError("recursion limit exceeded", at(i_));
    }

    // After an element of a list or an object: true once its closing bracket
    // is read, false after the comma that leads to the next element.
    bool after_element(char close, const char* eof_msg, const char* expected) {
        ws();
        if (eof()) fail_eof(eof_msg);
        const char c = peek();
        ++i_;
        if (c == close) return true;
        if (c != ',') fail_at(expected, i_ - 1);
        ws();
        // "[1,]" fails at the bracket. If the text ends after the comma, false is returned and the
        // caller's next read reports the end of input.
        if (!eof() && peek() == close) fail_at("trailing comma", i_);
        return false;
    }

    void array(Value& out, int depth) {
        enter(depth);
        ++i_;
        Value::array_t items;
        ws();
        if (!eof() && peek() == ']') {
            ++i_;
            out = Value::array();
            return;
        }
        while (true) {
            items.emplace_back();
            // The reference stays good because `items` grows only after this element is complete.
            value(items.back(), depth + 1);
            if (after_element(']', "EOF while parsing a list", "expected `,` or `]`")) break;
        }
        out = Value::array();
        out.get_ref<Value::array_t&>() = std::move(items);
    }

    void object(Value& out, int depth) {
        enter(depth);
        ++i_;
        // Members are collected with movable keys and handed to the object
        // once complete (the object's own vector copies on growth).
        std::vector<std::pair<std::string, Value>> members;
        std::unordered_set<std::string> big_index;  // used once an object grows large
        ws();
        if (!eof() && peek() == '}') {
            ++i_;
            out = Value::object();
            return;
        }
        while (true) {
            if (eof()) fail_eof("EOF while parsing an object");
            if (peek() != '"') fail_at("key must be a string", i_);
            std::string key;
            string(key);
            ws();
            if (eof()) fail_eof("EOF while parsing an object");
            if (peek() != ':') fail_at("expected `:`", i_);
            ++i_;
            ws();
            bool repeated = false;
            if (members.size() < 16) {
                for (const auto& m : members) {
                    if (m.first == key) {
                        repeated = true;
                        break;
                    }
                }
            } else {
                // The first 16 members are compared one by one, which needs no set. When the 17th
                // key arrives, the set is filled with those before it, and from then on a failed
                // insert means the key is a repeat.
                if (big_index.empty()) {
                    for (const auto& m : members) big_index.insert(m.first);
                }
                repeated = !big_index.insert(key).second;
            }
            if (repeated) repeats_ = true;
            // A repeated key gets its own entry too: {"a":1,"a":2} yields two members.
            members.emplace_back(std::move(key), Value());
            value(members.back().second, depth + 1);
            if (depth == 1 && o_.on_top_member) {
                // `member` is a local, and the value it points to moves when `members` grows or is
                // handed over, so the Node is good only during the callback. The value is complete
                // by now, and repeats_ covers everything read up to its end.
                const Source member{s_, &members.back().second, members.size() - 1};
                o_.on_top_member(members.size() - 1, members.back().first,
                                 Node(members.back().second, o_.positions ? &member : nullptr, o_.read_options,
                                      repeats_));
            }
            if (after_element('}', "EOF while parsing an object", "expected `,` or `}`")) break;
        }
        out = Value::object();
        // Appending through the vector type adds each member at the end without looking for an
        // equal key, so repeats survive in their order. Reserving first means no growth, and so no
        // copying, while the members move in.
        auto& dst = static_cast<ObjectVector&>(out.get_ref<Value::object_t&>());
        dst.reserve(members.size());
        for (auto& m : members) dst.emplace_back(std::move(m.first), std::move(m.second));
    }

    std::string_view s_;
    // Held by reference, so the options must outlive the parser.
    const ParseOptions& o_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    // Offset of the current line's first byte; columns are measured from it.
    std::size_t line_start_ = 0;
    // Set by an object at any depth and never cleared, so it speaks for the whole text read so
    // far.
    bool repeats_ = false;
};

// Moves the tree out, so the Document is spent afterwards. The collapsing step runs only if some
// object repeated a key.
Value Document::take() && {
    if (repeats_) return collapse_repeats(std::move(*root_));
    return std::move(*root_);
}

Document parse_document(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

Value parse(std::string_view text) {
    ParseOptions o;
    // The Document is dropped as soon as its value is taken, so positions would serve nobody.
    o.positions = false;
    return parse_document(text, o).take();
}

}  // namespace ralo_runtime::json
