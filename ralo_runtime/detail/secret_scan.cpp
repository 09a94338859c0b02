#include "ralo_runtime/detail/secret_scan.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <utility>

namespace ralo_runtime::secret_scan {

// ---- the automaton --------------------------------------------------------

Automaton::Automaton(const std::vector<Pattern>& patterns) {
    // The trie first, each state's edges a list in one pool (most states
    // have one edge, and a build allocates no list per state), the root's
    // by byte; then the fail links breadth first; then every state's edges,
    // sorted, in one array.
    struct Link {
        unsigned char byte;
        std::uint32_t to;
        std::uint32_t next;  // the state's next edge in the pool, 0 for none
    };
    std::vector<Link> pool(1);
    std::vector<std::uint32_t> first(1, 0);  // each state's first edge in the pool
    std::size_t total = 0;
    for (const auto& p : patterns) total += p.bytes.size();
    states_.reserve(total + 1);
    pool.reserve(total + 1);
    first.reserve(total + 1);
    states_.emplace_back();
    const auto find_child = [&](std::uint32_t s, unsigned char c) -> std::uint32_t {
        if (s == 0) return root_[c];
        for (auto e = first[s]; e != 0; e = pool[e].next) {
            if (pool[e].byte == c) return pool[e].to;
        }
        return 0;
    };
    for (const auto& p : patterns) {
        std::uint32_t s = 0;
        for (const char ch : p.bytes) {
            const auto c = static_cast<unsigned char>(ch);
            auto n = find_child(s, c);
            if (n == 0) {
                n = static_cast<std::uint32_t>(states_.size());
                State st;
                st.depth = states_[s].depth + 1;
                states_.push_back(st);
                first.push_back(0);
                if (s == 0) {
                    root_[c] = n;
                } else {
                    pool.push_back(Link{c, n, first[s]});
                    first[s] = static_cast<std::uint32_t>(pool.size() - 1);
                }
            }
            s = n;
        }
        const auto length = static_cast<std::uint32_t>(p.bytes.size());
        max_length_ = std::max<std::size_t>(max_length_, length);
        // The first pattern of a length keeps its place (a secret added
        // earlier keeps what stands in for it).
        if (length > states_[s].longest) {
            states_[s].longest = length;
            states_[s].shown = p.shown;
        }
    }
    // Each state's edges, sorted by byte, in one array.
    edges_.reserve(pool.size() + 256);
    std::vector<Edge> one;
    for (std::uint32_t s = 0; s < states_.size(); ++s) {
        one.clear();
        if (s == 0) {
            for (unsigned c = 0; c < 256; ++c) {
                if (root_[c] != 0) one.push_back(Edge{static_cast<unsigned char>(c), root_[c]});
            }
        } else {
            for (auto e = first[s]; e != 0; e = pool[e].next) one.push_back(Edge{pool[e].byte, pool[e].to});
            std::sort(one.begin(), one.end(), [](const Edge& x, const Edge& y) { return x.byte < y.byte; });
        }
        states_[s].edges = static_cast<std::uint32_t>(edges_.size());
        states_[s].edge_count = static_cast<std::uint32_t>(one.size());
        edges_.insert(edges_.end(), one.begin(), one.end());
    }
    std::vector<std::uint32_t> queue;
    queue.reserve(states_.size());
    for (unsigned c = 0; c < 256; ++c) {
        if (root_[c] != 0) queue.push_back(root_[c]);
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const auto s = queue[q];
        const State& from = states_[s];
        for (std::uint32_t k = 0; k < from.edge_count; ++k) {
            const auto [c, n] = edges_[from.edges + k];
            std::uint32_t f = states_[s].fail;
            for (;;) {
                if (const auto m = child(f, c); m != 0 && m != n) {
                    f = m;
                    break;
                }
                if (f == 0) break;
                f = states_[f].fail;
            }
            State& st = states_[n];
            st.fail = f;
            if (st.longest == 0 && states_[f].longest != 0) {
                st.longest = states_[f].longest;
                st.shown = states_[f].shown;
            }
            queue.push_back(n);
        }
    }
}

std::uint32_t Automaton::child(std::uint32_t state, unsigned char c) const noexcept {
    if (state == 0) return root_[c];
    const State& st = states_[state];
    const Edge* begin = edges_.data() + st.edges;
    const Edge* end = begin + st.edge_count;
    const Edge* it = std::lower_bound(begin, end, c, [](const Edge& e, unsigned char b) { return e.byte < b; });
    return it != end && it->byte == c ? it->to : 0;
}

std::uint32_t Automaton::step(std::uint32_t state, unsigned char c) const noexcept {
    for (;;) {
        if (const auto n = child(state, c)) return n;
        if (state == 0) return 0;
        state = states_[state].fail;
    }
}

// ---- escapes --------------------------------------------------------------

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Read : std::uint8_t { Whole, Short, Bad };

// `count` hexadecimal digits at `at`: all there, cut off by the text's end,
// or not digits.
Read hex_digits(std::string_view text, std::size_t at, std::size_t count, std::uint32_t& value) {
    value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (at + k >= text.size()) return Read::Short;
        const int d = hex_digit(text[at + k]);
        if (d < 0) return Read::Bad;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return Read::Whole;
}

// The named character references that spell the bytes of a key, of a URL
// or of JSON.
struct Named {
    std::string_view name;
    char value;
};
constexpr Named kNamed[] = {
    {"amp", '&'},  {"quot", '"'},  {"apos", '\''},   {"lt", '<'},     {"gt", '>'},    {"sol", '/'}, {"bsol", '\\'},
    {"plus", '+'}, {"equals", '='}, {"percnt", '%'}, {"lowbar", '_'}, {"colon", ':'}, {"num", '#'},
};
constexpr std::size_t kLongestName = 6;
constexpr std::size_t kLongestNumber = 7;

constexpr std::size_t kUndecided = 0;
constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();

// The length of the character reference at `i`, 0 for none, kOpen when the
// text ends inside what could still be one.
std::size_t entity_at(std::string_view text, std::size_t i, std::string& decoded) {
    const auto cut = [] { return kOpen; };
    std::size_t j = i + 1;
    if (j >= text.size()) return cut();
    if (text[j] == '#') {
        ++j;
        bool hexadecimal = false;
        if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
            hexadecimal = true;
            ++j;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        for (;; ++j) {
            if (j >= text.size()) return cut();
            const char ch = text[j];
            if (ch == ';') break;
            const int d = hexadecimal ? hex_digit(ch) : (ch >= '0' && ch <= '9' ? ch - '0' : -1);
            if (d < 0 || ++digits > kLongestNumber) return 0;
            value = value * (hexadecimal ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (digits == 0 || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
        json::append_code_point(decoded, value);
        return j + 1 - i;
    }
    for (;; ++j) {
        if (j >= text.size()) return cut();
        const char ch = text[j];
        if (ch == ';') break;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) || j - i > kLongestName) return 0;
    }
    const auto name = text.substr(i + 1, j - i - 1);
    for (const auto& n : kNamed) {
        if (n.name == name) {
            decoded += n.value;
            return j + 1 - i;
        }
    }
    return 0;
}

}  // namespace

std::size_t unit_at(std::string_view text, std::size_t i, std::string& decoded, bool more) {
    decoded.clear();
    const char c = text[i];
    const auto plain = [&] {
        decoded += c;
        return std::size_t{1};
    };
    // The text ends inside what may still be an escape.
    const auto short_of = [&] { return more ? kUndecided : plain(); };
    if (c == '\\') {
        if (i + 1 >= text.size()) return short_of();
        const char e = text[i + 1];
        switch (e) {
        case '/':
        case '\\':
        case '"':
            decoded += e;
            return 2;
        case 'n':
            decoded += '\n';
            return 2;
        case 'r':
            decoded += '\r';
            return 2;
        case 't':
            decoded += '\t';
            return 2;
        case 'u':
            break;
        default:
            return plain();
        }
        std::uint32_t cp = 0;
        switch (hex_digits(text, i + 2, 4, cp)) {
        case Read::Short:
            return short_of();
        case Read::Bad:
            return plain();
        case Read::Whole:
            break;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A low half may follow; until it is seen or ruled out the
            // escape is not decided.
            const std::size_t j = i + 6;
            if (j >= text.size() || (text[j] == '\\' && j + 1 >= text.size())) {
                if (more) return kUndecided;
            } else if (text[j] == '\\' && text[j + 1] == 'u') {
                std::uint32_t low = 0;
                const Read r = hex_digits(text, j + 2, 4, low);
                if (r == Read::Short && more) return kUndecided;
                if (r == Read::Whole && low >= 0xDC00 && low <= 0xDFFF) {
                    json::append_code_point(decoded, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                    return 12;
                }
            }
        }
        json::append_code_point(decoded, cp);
        return 6;
    }
    if (c == '%') {
        std::uint32_t v = 0;
        switch (hex_digits(text, i + 1, 2, v)) {
        case Read::Short:
            return short_of();
        case Read::Bad:
            return plain();
        case Read::Whole:
            decoded += static_cast<char>(v);
            return 3;
        }
    }
    if (c == '&') {
        const std::size_t n = entity_at(text, i, decoded);
        if (n == kOpen) return short_of();
        if (n != 0) return n;
        return plain();
    }
    return plain();
}

// ---- the scanner ----------------------------------------------------------

namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// One reading of the text (as it stands, or as a layer decodes it) run
// through the automaton. Each byte comes with the span of the text it was
// read from; the starts of the last bytes are kept, as far back as a
// pattern reaches.
class Matcher {
public:
    Matcher(const Automaton& a, std::size_t history) : a_(&a) {
        std::size_t capacity = 1;
        while (capacity < history + 1) capacity *= 2;
        starts_.assign(capacity, 0);
        mask_ = capacity - 1;
    }

    void push(unsigned char c, Span span, std::vector<Find>& finds) {
        plain_ = 0;
        step(c, span, finds);
    }

    // The byte `leader` read last, passed on as it was. Where this reading
    // stood where the leader stood before it, over bytes that all came
    // through unchanged as far back as its match goes, it stands where the
    // leader stands now and its find is the leader's: it takes the leader's
    // state instead of stepping (most text has no escape, and every layer
    // reads it as the text stands).
    void follow(const Matcher& leader, unsigned char c, Span span, std::vector<Find>& finds) {
        if (state_ == leader.prev_ && plain_ >= a_->depth(state_)) {
            assert(a_->step(state_, c) == leader.state_);
            prev_ = state_;
            state_ = leader.state_;
            starts_[count_ & mask_] = span.start;
            ++count_;
        } else {
            step(c, span, finds);
        }
        ++plain_;
    }

    // What came before does not run on into what comes next.
    void break_off() noexcept {
        state_ = 0;
        plain_ = 0;
    }

    std::uint64_t hold() const noexcept {
        const auto d = a_->depth(state_);
        return d == 0 ? kNone : starts_[(count_ - d) & mask_];
    }

private:
    void step(unsigned char c, Span span, std::vector<Find>& finds) {
        prev_ = state_;
        state_ = a_->step(state_, c);
        starts_[count_ & mask_] = span.start;
        ++count_;
        if (const auto n = a_->longest(state_)) finds.push_back({starts_[(count_ - n) & mask_], span.end, a_->shown(state_)});
    }

    const Automaton* a_;
    std::vector<std::uint64_t> starts_;
    std::uint64_t mask_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t plain_ = 0;  // the last bytes that came through unchanged
    std::uint32_t state_ = 0;
    std::uint32_t prev_ = 0;   // the state before the last byte
};

// Decodes one level of escapes as bytes arrive; an escape the bytes so far
// leave open waits for the next ones.
class Unescape {
public:
    template <class Out>
    void push(char c, Span span, Out&& out) {
        if (pending_.empty() && c != '\\' && c != '%' && c != '&') {
            out(c, span, true);
            return;
        }
        pending_ += c;
        spans_.push_back(span);
        drain(true, out);
    }

    template <class Out>
    void finish(Out&& out) {
        drain(false, out);
    }

    std::uint64_t hold() const noexcept { return spans_.empty() ? kNone : spans_.front().start; }

private:
    template <class Out>
    void drain(bool more, Out& out) {
        std::size_t i = 0;
        while (i < pending_.size()) {
            const std::size_t n = unit_at(pending_, i, decoded_, more);
            if (n == 0) break;
            const Span unit{spans_[i].start, spans_[i + n - 1].end};
            i += n;
            for (const char d : decoded_) out(d, unit, false);
        }
        pending_.erase(0, i);
        spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    std::string pending_;
    std::vector<Span> spans_;
    std::string decoded_;
};

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads runs of base64 characters as the bytes they encode, taking groups
// of four from `phase` characters into each run, so that the four decoders
// together read every way a run can be cut into groups. Each byte stands
// where the character that completes it stands: a find covers the
// characters from the one that completes its first byte to the one that
// completes its last, and the character before it, which holds no more
// than six bits of the secret, is never held back for it.
class Base64 {
public:
    explicit Base64(int phase) : phase_(phase) {}

    template <class Out>
    void push(char c, Span span, Out&& out) {
        const int v = base64_value(c);
        if (v < 0) {
            seen_ = 0;
            in_group_ = 0;
            return;
        }
        if (seen_ < phase_) {
            ++seen_;
            return;
        }
        bits_ = (bits_ << 6) | static_cast<std::uint32_t>(v);
        ++in_group_;
        switch (in_group_) {
        case 2:
            out(static_cast<char>((bits_ >> 4) & 0xFF), span);
            break;
        case 3:
            out(static_cast<char>((bits_ >> 2) & 0xFF), span);
            break;
        case 4:
            out(static_cast<char>(bits_ & 0xFF), span);
            in_group_ = 0;
            bits_ = 0;
            break;
        default:
            break;
        }
    }

private:
    int phase_;
    int seen_ = 0;
    int in_group_ = 0;
    std::uint32_t bits_ = 0;
};

}  // namespace

// The text as it stands, with one and with two levels of escapes decoded,
// and the base64 of the twice-decoded text decoded, each run through the
// automaton.
struct Scanner::Layers {
    Layers(const Automaton& a, std::size_t history)
        : raw(a, history), once(a, history), twice(a, history),
          base64_matchers{Matcher(a, history), Matcher(a, history), Matcher(a, history), Matcher(a, history)} {}

    Matcher raw;
    Unescape first;
    Matcher once;
    Unescape second;
    Matcher twice;
    std::array<Base64, 4> base64{Base64(0), Base64(1), Base64(2), Base64(3)};
    std::array<Matcher, 4> base64_matchers;

    void decoded_twice(char c, Span span, bool plain, std::vector<Find>& finds) {
        if (plain) {
            twice.follow(once, static_cast<unsigned char>(c), span, finds);
        } else {
            twice.push(static_cast<unsigned char>(c), span, finds);
        }
        // The bytes of one run of base64 are not joined to the next's.
        if (base64_value(c) < 0) {
            for (auto& m : base64_matchers) m.break_off();
        }
        for (std::size_t k = 0; k < base64.size(); ++k) {
            base64[k].push(c, span, [&](char b, Span s) { base64_matchers[k].push(static_cast<unsigned char>(b), s, finds); });
        }
    }

    void decoded_once(char c, Span span, bool plain, std::vector<Find>& finds) {
        if (plain) {
            once.follow(raw, static_cast<unsigned char>(c), span, finds);
        } else {
            once.push(static_cast<unsigned char>(c), span, finds);
        }
        second.push(c, span, [&](char d, Span s, bool same) { decoded_twice(d, s, same, finds); });
    }
};

Scanner::Scanner(const Automaton& automaton, std::size_t size_hint)
    : layers_(std::make_unique<Layers>(automaton, std::min(automaton.max_length(), size_hint))) {}

Scanner::~Scanner() = default;

void Scanner::feed(std::string_view bytes) {
    Layers& l = *layers_;
    for (const char c : bytes) {
        const Span span{fed_, fed_ + 1};
        ++fed_;
        l.raw.push(static_cast<unsigned char>(c), span, finds_);
        l.first.push(c, span, [&](char d, Span s, bool plain) { l.decoded_once(d, s, plain, finds_); });
    }
}

void Scanner::finish() {
    Layers& l = *layers_;
    l.first.finish([&](char d, Span s, bool plain) { l.decoded_once(d, s, plain, finds_); });
    l.second.finish([&](char d, Span s, bool plain) { l.decoded_twice(d, s, plain, finds_); });
}

std::uint64_t Scanner::hold() const noexcept {
    const Layers& l = *layers_;
    std::uint64_t h = fed_;
    for (const auto v : {l.raw.hold(), l.first.hold(), l.once.hold(), l.second.hold(), l.twice.hold()}) h = std::min(h, v);
    for (const auto& m : l.base64_matchers) h = std::min(h, m.hold());
    return h;
}

namespace {

void sort_finds(std::vector<Find>& finds) {
    // Widest first among finds that start together.
    std::sort(finds.begin(), finds.end(),
              [](const Find& a, const Find& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
}

}  // namespace

std::uint64_t cut_before(std::vector<Find>& finds, std::uint64_t hold) {
    sort_finds(finds);
    std::uint64_t end = 0;
    for (std::size_t f = 0; f < finds.size();) {
        const std::uint64_t start = finds[f].start;
        if (start >= hold) break;
        end = finds[f].end;
        std::size_t g = f + 1;
        for (; g < finds.size() && finds[g].start < end; ++g) end = std::max(end, finds[g].end);
        if (end > hold) return start;
        f = g;
    }
    return hold;
}

std::string replaced(std::string_view text, std::uint64_t base, std::uint64_t cut, std::vector<Find>& finds,
                     const std::vector<std::string>& shown, std::uint32_t redacted) {
    sort_finds(finds);
    std::string out;
    out.reserve(static_cast<std::size_t>(cut - base));
    std::uint64_t at = base;
    std::size_t f = 0;
    while (f < finds.size() && finds[f].start < cut) {
        std::uint64_t end = finds[f].end;
        std::uint32_t show = finds[f].shown;
        std::size_t g = f + 1;
        for (; g < finds.size() && finds[g].start < end; ++g) {
            if (finds[g].end <= end) continue;
            end = finds[g].end;
            if (shown[finds[g].shown] != shown[show]) show = redacted;
        }
        assert(end <= cut);
        out.append(text.substr(static_cast<std::size_t>(at - base), static_cast<std::size_t>(finds[f].start - at)));
        out += shown[show];
        at = end;
        f = g;
    }
    finds.erase(finds.begin(), finds.begin() + static_cast<std::ptrdiff_t>(f));
    out.append(text.substr(static_cast<std::size_t>(at - base), static_cast<std::size_t>(cut - at)));
    return out;
}

}  // namespace ralo_runtime::secret_scan
