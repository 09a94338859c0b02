#pragma once

// The search under SecretMask: an Aho-Corasick automaton over the byte
// patterns of every secret, and a scanner that reads a text once, as its
// bytes stand and at the same time as its escapes and base64 decode them,
// reporting each place a pattern is spelled there. The scanner takes its
// text in pieces and knows how far back a later find may still start, which
// is what a stream that shows text as it comes needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_runtime::secret_scan {

struct Pattern {
    std::string bytes;
    std::uint32_t shown = 0;  // what stands in for it, by index
};

// Built once; each state knows the longest pattern that ends where it
// stands and how deep it is (the bytes of the longest pattern head it
// matches, so how far back a match in progress began).
class Automaton {
public:
    explicit Automaton(const std::vector<Pattern>& patterns);

    std::uint32_t step(std::uint32_t state, unsigned char c) const noexcept;
    std::uint32_t longest(std::uint32_t state) const noexcept { return states_[state].longest; }
    std::uint32_t shown(std::uint32_t state) const noexcept { return states_[state].shown; }
    std::uint32_t depth(std::uint32_t state) const noexcept { return states_[state].depth; }
    std::size_t max_length() const noexcept { return max_length_; }
    std::size_t states() const noexcept { return states_.size(); }

private:
    struct State {
        std::uint32_t edges = 0;  // first edge in edges_
        std::uint32_t edge_count = 0;
        std::uint32_t fail = 0;
        std::uint32_t longest = 0;
        std::uint32_t shown = 0;
        std::uint32_t depth = 0;
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t to;
    };
    std::uint32_t child(std::uint32_t state, unsigned char c) const noexcept;

    std::vector<State> states_;
    std::vector<Edge> edges_;          // each state's edges, sorted by byte
    std::array<std::uint32_t, 256> root_{};  // the root's edges, by byte
    std::size_t max_length_ = 0;
};

// Where a find lies in the text, in bytes from the text's start, and what
// stands in for it.
struct Find {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t shown = 0;
};

struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

class Scanner {
public:
    // `size_hint` bounds the history kept when the whole text is that short.
    Scanner(const Automaton& automaton, std::size_t size_hint);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    ~Scanner();

    // Reads the next bytes of the text; finds go to finds().
    void feed(std::string_view bytes);
    // The text has ended: what waited for more bytes is read as it stands.
    void finish();
    // The earliest offset a find reported later may start at.
    std::uint64_t hold() const noexcept;
    std::uint64_t size() const noexcept { return fed_; }
    std::vector<Find>& finds() noexcept { return finds_; }

private:
    struct Layers;
    std::unique_ptr<Layers> layers_;
    std::vector<Find> finds_;
    std::uint64_t fed_ = 0;
};

// The text from `base` up to `cut` with each group of overlapping finds that
// ends by `cut` replaced by what stands in for it (a group of finds shown
// differently by `redacted`); the finds used are taken out of `finds`.
// `text` starts at offset `base`; no find may straddle `cut`.
std::string replaced(std::string_view text, std::uint64_t base, std::uint64_t cut, std::vector<Find>& finds,
                     const std::vector<std::string>& shown, std::uint32_t redacted);

// Where the finds allow a cut at or before `hold`: a group of overlapping
// finds that reaches past `hold` could still grow, so the cut comes before it.
std::uint64_t cut_before(std::vector<Find>& finds, std::uint64_t hold);

// The bytes an escape at `i` spells ("\/", "\"", "\\", "\n", "\uXXXX" with
// surrogate pairs, "%XX", "&#47;", "&#x2F;", "&quot;" and the like) go to
// `decoded`, and its length is returned; a byte that begins no escape stands
// for itself. With `more`, 0 when the text ends where an escape could still
// go on.
std::size_t unit_at(std::string_view text, std::size_t i, std::string& decoded, bool more);

}  // namespace ralo_runtime::secret_scan
