/*
 * Compiles a glob to a cheap string comparison where its shape allows, otherwise to a regular
 * expression, and tests paths against the result. Glob::compile first runs a Translator over the
 * whole text, which yields regex source or throws a Problem that compile rethrows as
 * ralo_runtime::Error. It then looks for a shape that needs no regex and records the choice in an
 * Impl, on which Glob::matches switches. Copies of a Glob share that Impl, which stays unchanged
 * after compile. A default-constructed Glob has none, so matches needs one that came from compile.
 */
#include "ralo_coding/search/glob.hpp"

#include "ralo_coding/search/regex.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace ralo_coding::glob {

namespace {

// The fast forms most globs take; anything else goes to the regex engine.
enum class Kind {
    literal,          // the whole path equals `lit`
    basename_literal, // "**/lit": the last component equals `lit`
    suffix,           // "*lit" (lit without "/")
    basename_suffix,  // "**/*lit": the last component ends with `lit`
    regex,
};

struct Problem {
    std::string text;
};

// One code point of valid UTF-8 at `i` (the glob text comes from JSON).
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text falls back to one byte, which keeps the loop below
    // inside s. For the bytes C3 A9, len is 2: C3 & 1F gives 3, and 3 << 6 | 29 gives the code
    // point E9.
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return c;
}

// Literal characters are written as hex escapes, so "." becomes \x{2e} and cannot act as a regex
// operator. The doubled braces print one brace each, and the inner pair is the format field.
std::string escaped(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Glob text to a regular expression (anchored by the caller).
class Translator {
public:
    Translator(std::string_view g, bool literal_sep) : g_(g), sep_(literal_sep) {}

    std::string run() {
        std::string out;
        translate(out, false);
        return out;
    }

private:
    bool at_component_start(std::size_t star) const { return star == 0 || g_[star - 1] == '/'; }
    bool component_ends(std::size_t after) const {
        return after == g_.size() || g_[after] == '/' || (in_alt_ && (g_[after] == ',' || g_[after] == '}'));
    }

    // Translates until the end, or inside braces until "," or "}".
    void translate(std::string& out, bool in_alt) {
        // i_ is shared with char_class and with the nested call for a brace group, so each resumes
        // where the other stopped. A "," outside braces is an ordinary character.
        while (i_ < g_.size()) {
            const char c = g_[i_];
            if (in_alt && (c == ',' || c == '}')) return;
            if (c == '*') {
                const std::size_t start = i_;
                std::size_t n = 0;
                while (i_ < g_.size() && g_[i_] == '*') ++i_, ++n;
                // Stars that do not fill a whole component act as a single one: "a**b" translates
                // like "a*b".
                if (n >= 2 && at_component_start(start) && component_ends(i_)) {
                    const bool slash_after = i_ < g_.size() && g_[i_] == '/';
                    if (start == 0 && slash_after) {
                        out += "(?:/?|.*/)";  // "**/" at the front: any leading directories
                        ++i_;
                    } else if (start > 0 && g_[start - 1] == '/' && slash_after) {
                        // "/**/" in the middle: the slash before was written already.
                        out += "(?:.*/)?";
                        ++i_;
                    } else {
                        out += ".*";  // "**" alone or "/**" at the end
                    }
                } else {
                    out += sep_ ? "[^/]*" : ".*";
                }
                continue;
            }
            if (c == '?') {
                out += sep_ ? "[^/]" : ".";
                ++i_;
                continue;
            }
            if (c == '[') {
                out += char_class();
                continue;
            }
            if (c == '{') {
                if (in_alt_) throw Problem{"nested alternate groups are not allowed"};
                ++i_;
                in_alt_ = true;
                std::vector<std::string> alts;
                for (;;) {
                    std::string alt;
                    translate(alt, true);
                    if (i_ >= g_.size()) throw Problem{"unclosed alternate group; missing '}'"};
                    if (!alt.empty()) alts.push_back(std::move(alt));
                    // Consumes the delimiter translate stopped on: "," starts another round, "}"
                    // closes the group.
                    if (g_[i_++] == '}') break;
                }
                in_alt_ = false;
                out += "(?:";
                for (std::size_t k = 0; k < alts.size(); ++k) {
                    if (k) out += '|';
                    out += alts[k];
                }
                out += ')';
                continue;
            }
            if (c == '}') throw Problem{"unopened alternate group; missing '{'"};
            if (c == '\\') {
                // Steps over the backslash so that the next character, even "*" or "{", is written
                // as a literal below.
                if (++i_ >= g_.size()) throw Problem{"dangling '\\'"};
            }
            out += escaped(next_char(g_, i_));
        }
    }

    std::string char_class() {
        ++i_;  // "["
        bool negated = false;
        if (i_ < g_.size() && (g_[i_] == '!' || g_[i_] == '^')) {
            negated = true;
            ++i_;
        }
        std::string body;
        bool first = true;
        for (;;) {
            if (i_ >= g_.size()) throw Problem{"unclosed character class; missing ']'"};
            // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
            if (g_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            const char32_t lo = next_char(g_, i_);
            // A "-" right before the closing "]" is literal: "[a-]" holds "a" and "-", whereas
            // "[a-c]" is a range.
            if (i_ + 1 < g_.size() && g_[i_] == '-' && g_[i_ + 1] != ']') {
                ++i_;
                const char32_t hi = next_char(g_, i_);
                if (lo > hi)
                    throw Problem{fmt::format("invalid range; '{}' > '{}'", utf8_of(lo), utf8_of(hi))};
                body += escaped(lo) + "-" + escaped(hi);
            } else {
                body += escaped(lo);
            }
        }
        // A range can span "/", as "[.-0]" does (2E to 30, with 2F between), so the positive form
        // needs a lookahead to reject it. The negated form only has to add "/" to the excluded
        // characters.
        if (negated) return "[^" + body + (sep_ ? "/]" : "]");
        if (sep_) return "(?:(?!/)[" + body + "])";
        return "[" + body + "]";
    }

    std::string_view g_;
    bool sep_;
    std::size_t i_ = 0;
    bool in_alt_ = false;
};

bool plain(std::string_view s) { return s.find_first_of("*?[]{}\\") == std::string_view::npos; }

std::string_view basename(std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

struct Glob::Impl {
    // Stays regex unless compile finds a simpler shape. re is filled in just that case, and
    // matches dereferences it on the strength of this.
    Kind kind = Kind::regex;
    std::string lit;
    std::optional<regex::Regex> re;
};

Glob Glob::compile(std::string_view text, Options options) {
    Glob g;
    g.text_ = std::string(text);
    auto impl = std::make_shared<Impl>();
    std::string re;
    try {
        re = Translator(text, options.literal_separator).run();
    } catch (const Problem& p) {
        throw ralo_runtime::Error(fmt::format("error parsing glob '{}': {}", text, p.text));
    }
    // The common shapes skip the regex engine; the full translation above
    // still ran, so their errors are the same.
    std::string_view rest = text;
    const bool any_dir = rest.starts_with("**/");
    if (any_dir) rest.remove_prefix(3);
    const bool star = rest.starts_with('*') && !rest.starts_with("**");
    std::string_view lit = star ? rest.substr(1) : rest;
    if (plain(lit) && lit.find('/') == std::string_view::npos && !(star && lit.empty() && !any_dir)) {
        impl->lit = std::string(lit);
        if (!any_dir && !star) impl->kind = Kind::literal;
        else if (any_dir && !star) impl->kind = Kind::basename_literal;
        else if (any_dir) impl->kind = Kind::basename_suffix;
        else impl->kind = options.literal_separator ? Kind::basename_suffix : Kind::suffix;
        // "*x" with the literal separator: only a path without "/" matches.
        if (star && !any_dir && options.literal_separator) impl->kind = Kind::regex;
    }
    if (impl->kind == Kind::regex) {
        try {
            // (?s) lets "." match a newline, which a file name may contain. The translated source
            // has no anchors of its own, so anchored_full is what rules out a match on part of a
            // path.
            impl->re = regex::Regex::compile("(?s)" + re, regex::Flags{.anchored_full = true});
        } catch (const ralo_runtime::Error& e) {
            throw ralo_runtime::Error(fmt::format("error parsing glob '{}': {}", text, e.what()));
        }
    }
    g.impl_ = std::move(impl);
    return g;
}

bool Glob::matches(std::string_view path) const {
    const Impl& m = *impl_;
    switch (m.kind) {
        case Kind::literal:
            return path == m.lit;
        case Kind::basename_literal:
            return basename(path) == m.lit;
        case Kind::suffix:
            return path.ends_with(m.lit);
        case Kind::basename_suffix:
            return basename(path).ends_with(m.lit);
        case Kind::regex:
            break;
    }
    return m.re->is_match(path);
}

}  // namespace ralo_coding::glob
