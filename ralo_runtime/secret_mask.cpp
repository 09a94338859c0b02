#include "ralo_runtime/secret_mask.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ralo_runtime {

// An Aho-Corasick automaton over every spelling of every secret. Each state
// knows the longest spelling that ends where it stands, which is all the
// replacement needs: finds that overlap are replaced together.
struct SecretMask::Table {
    struct Entry {
        std::string secret;
        std::string shown;
    };
    struct State {
        std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
        std::uint32_t fail = 0;
        std::uint32_t longest = 0;  // bytes of the longest spelling ending here, 0 for none
        std::uint32_t entry = 0;    // its entry
    };

    std::vector<Entry> entries;  // one per spelling
    std::vector<State> states;

    std::uint32_t child(std::uint32_t s, unsigned char c) const {
        const auto& next = states[s].next;
        const auto it = std::lower_bound(next.begin(), next.end(), c,
                                         [](const auto& edge, unsigned char b) { return edge.first < b; });
        return it != next.end() && it->first == c ? it->second : 0;
    }

    std::uint32_t step(std::uint32_t s, unsigned char c) const {
        for (;;) {
            if (const auto n = child(s, c)) return n;
            if (s == 0) return 0;
            s = states[s].fail;
        }
    }

    void build() {
        states.assign(1, State{});
        for (std::uint32_t e = 0; e < entries.size(); ++e) {
            std::uint32_t s = 0;
            for (const char ch : entries[e].secret) {
                const auto c = static_cast<unsigned char>(ch);
                auto n = child(s, c);
                if (n == 0) {
                    n = static_cast<std::uint32_t>(states.size());
                    states.emplace_back();
                    auto& next = states[s].next;
                    next.insert(std::lower_bound(next.begin(), next.end(), c,
                                                 [](const auto& edge, unsigned char b) { return edge.first < b; }),
                                {c, n});
                }
                s = n;
            }
            const auto length = static_cast<std::uint32_t>(entries[e].secret.size());
            if (length > states[s].longest) {
                states[s].longest = length;
                states[s].entry = e;
            }
        }
        // Breadth first, so that a state's fail link is done before its children.
        std::vector<std::uint32_t> queue;
        for (const auto& [c, n] : states[0].next) queue.push_back(n);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const auto s = queue[q];
            for (const auto& [c, n] : states[s].next) {
                std::uint32_t f = states[s].fail;
                for (;;) {
                    if (const auto m = child(f, c); m != 0 && m != n) {
                        f = m;
                        break;
                    }
                    if (f == 0) break;
                    f = states[f].fail;
                }
                states[n].fail = f;
                if (states[n].longest == 0 && states[f].longest != 0) {
                    states[n].longest = states[f].longest;
                    states[n].entry = states[f].entry;
                }
                queue.push_back(n);
            }
        }
    }
};

namespace secret_mask_detail {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// The piece of `text` at `i` that an escape spells: "\/", "\\", "\"",
// "\uXXXX" (a surrogate pair as one) or "%XX"; its bytes go to `decoded`,
// its length is returned. Any other byte stands for itself.
std::size_t unit_at(std::string_view text, std::size_t i, std::string& decoded) {
    decoded.clear();
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
        const char e = text[i + 1];
        if (e == '/' || e == '\\' || e == '"') {
            decoded += e;
            return 2;
        }
        if (e == 'u') {
            if (const auto cp = hex4(text, i + 2)) {
                if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
                    text[i + 7] == 'u') {
                    if (const auto low = hex4(text, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        json::append_code_point(decoded, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                        return 12;
                    }
                }
                json::append_code_point(decoded, *cp);
                return 6;
            }
        }
    } else if (c == '%' && i + 2 < text.size()) {
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi >= 0 && lo >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            return 3;
        }
    }
    decoded += c;
    return 1;
}

struct Find {
    std::size_t start;
    std::size_t end;
    std::uint32_t entry;
};

}  // namespace
}  // namespace secret_mask_detail

void SecretMask::add(std::string_view secret, std::string_view shown) {
    if (secret.size() < kShortest) return;
    auto table = std::make_shared<Table>();
    if (table_) table->entries = table_->entries;
    const auto add_form = [&](std::string form) {
        for (const auto& e : table->entries) {
            if (e.secret == form) return;
        }
        table->entries.push_back({std::move(form), std::string(shown)});
    };
    add_form(std::string(secret));
    // A reader that replaced the bytes that are not UTF-8 may pass the
    // secret on so, and one that took the bytes beyond ASCII as Latin-1 (as
    // HTTP header bytes are often read) writes each as a character of its
    // own.
    if (!json::is_valid_utf8(secret)) add_form(json::utf8_lossy(secret));
    if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::string latin1;
        for (const char c : secret) json::append_code_point(latin1, static_cast<unsigned char>(c));
        add_form(std::move(latin1));
    }
    table->build();
    table_ = std::move(table);
}

void SecretMask::add_header_value(std::string_view value) {
    add(value);
    const auto space = value.find(' ');
    if (space == std::string_view::npos || space == 0) return;
    const auto scheme = value.substr(0, space);
    const bool word = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
    const auto credential = value.find_first_not_of(' ', space);
    if (word && credential != std::string_view::npos) add(value.substr(credential));
}

void SecretMask::add_header(std::string_view name, std::string_view value) {
    static constexpr std::string_view kPlain[] = {
        "accept",        "accept-charset", "accept-encoding", "accept-language", "cache-control", "connection",
        "content-type",  "origin",         "pragma",          "referer",         "user-agent",    "x-title",
        "http-referer",
    };
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::find(std::begin(kPlain), std::end(kPlain), lower) != std::end(kPlain)) return;
    add_header_value(value);
}

void SecretMask::add_basic(std::string_view user, std::string_view password) {
    std::string pair(user);
    pair += ':';
    pair += password;
    add(base64_encode(pair));
    add(password);
}

void SecretMask::add_url_login(std::string_view url) {
    using namespace secret_mask_detail;
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return;
    const auto authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return;
    const auto login = authority.substr(0, at);
    const auto colon = login.find(':');
    if (colon == std::string_view::npos) return;
    // The HTTP library sends the parts percent-decoded.
    const auto decoded = [](std::string_view part) {
        std::string out, piece;
        for (std::size_t i = 0; i < part.size();) {
            const std::size_t n = part[i] == '%' ? unit_at(part, i, piece) : 1;
            out += n == 3 ? piece : std::string(part.substr(i, n));
            i += n;
        }
        return out;
    };
    add(login.substr(colon + 1));
    add_basic(decoded(login.substr(0, colon)), decoded(login.substr(colon + 1)));
}

void SecretMask::add_all(const SecretMask& other) {
    if (!other.table_ || other.table_ == table_) return;
    if (!table_) {
        table_ = other.table_;
        return;
    }
    auto table = std::make_shared<Table>();
    table->entries = table_->entries;
    for (const auto& o : other.table_->entries) {
        const bool known = std::any_of(table->entries.begin(), table->entries.end(),
                                       [&](const auto& e) { return e.secret == o.secret; });
        if (!known) table->entries.push_back(o);
    }
    table->build();
    table_ = std::move(table);
}

bool SecretMask::empty() const noexcept { return !table_ || table_->entries.empty(); }

std::string SecretMask::apply(std::string_view text) const {
    using namespace secret_mask_detail;
    if (empty()) return std::string(text);
    const Table& t = *table_;
    std::vector<Find> finds;
    // Where each decoded byte's escape starts in `text`.
    std::vector<std::size_t> starts;
    std::string decoded;
    std::uint32_t raw = 0;
    std::uint32_t dec = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = unit_at(text, i, decoded);
        for (std::size_t k = 0; k < length; ++k) {
            raw = t.step(raw, static_cast<unsigned char>(text[i + k]));
            if (const auto n = t.states[raw].longest) finds.push_back({i + k + 1 - n, i + k + 1, t.states[raw].entry});
        }
        for (const char c : decoded) {
            starts.push_back(i);
            dec = t.step(dec, static_cast<unsigned char>(c));
            if (const auto n = t.states[dec].longest) {
                finds.push_back({starts[starts.size() - n], i + length, t.states[dec].entry});
            }
        }
        i += length;
    }
    if (finds.empty()) return std::string(text);
    // Widest first among finds that start together; a find inside another
    // is part of it, and finds that only overlap are replaced as one.
    std::sort(finds.begin(), finds.end(),
              [](const Find& a, const Find& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t f = 0; f < finds.size();) {
        std::size_t end = finds[f].end;
        std::string_view shown = t.entries[finds[f].entry].shown;
        std::size_t g = f + 1;
        for (; g < finds.size() && finds[g].start < end; ++g) {
            if (finds[g].end <= end) continue;
            end = finds[g].end;
            if (t.entries[finds[g].entry].shown != shown) shown = kRedacted;
        }
        out.append(text.substr(at, finds[f].start - at));
        out += shown;
        at = end;
        f = g;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace ralo_runtime
