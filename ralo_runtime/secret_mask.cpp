#include "ralo_runtime/secret_mask.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/detail/secret_scan.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace ralo_runtime {

// The secrets as added; the automaton over their spellings is built the
// first time a text is read, so that adding many secrets one by one builds
// it once.
struct SecretMask::Table {
    struct Secret {
        std::string bytes;
        std::string shown;
    };
    struct Built {
        std::vector<std::string> shown;  // [0] is kRedacted
        secret_scan::Automaton automaton;
    };

    std::vector<Secret> secrets;

    const Built& built() const {
        std::call_once(once_, [this] { built_ = std::make_unique<const Built>(build(secrets)); });
        return *built_;
    }

private:
    static Built build(const std::vector<Secret>& secrets);

    mutable std::once_flag once_;
    mutable std::unique_ptr<const Built> built_;
};

namespace secret_mask_detail {
namespace {

// The heads every key of one provider starts with; what lies inside them
// tells nothing of a key. The longest a key starts with is its head.
constexpr std::string_view kSharedHeads[] = {
    "sk-ant-admin01-", "sk-ant-api03-", "sk-ant-oat01-", "sk-ant-ort01-", "sk-svcacct-", "sk-admin-",
    "sk-proj-",        "sk-or-v1-",     "sk-",           "github_pat_",   "ghp_",        "gho_",
    "ghu_",            "ghs_",          "ghr_",          "glpat-",        "xai-",        "gsk_",
    "hf_",             "AIza",          "AKIA",          "ASIA",          "ya29.",       "xoxb-",
    "xoxp-",           "IQoJb3JpZ2luX2Vj", "eyJhbGciOiJ",
    // How a stored Vertex access token is marked.
    "vertex-oauth:",
};

bool scheme_word(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

// The bytes at the start of `secret` that many others share: the scheme of
// a header value ("Bearer "), then a provider's key head.
std::size_t shared_head(std::string_view secret) {
    std::size_t h = 0;
    if (const auto space = secret.find(' '); space != std::string_view::npos && scheme_word(secret.substr(0, space))) {
        h = secret.find_first_not_of(' ', space);
        if (h == std::string_view::npos) return secret.size();
    }
    std::size_t longest = 0;
    for (const auto head : kSharedHeads) {
        if (secret.substr(h).starts_with(head)) longest = std::max(longest, head.size());
    }
    return h + longest;
}

// Each spelling of a secret a reader may pass on as its own bytes: as it
// stands; with the bytes that are not UTF-8 replaced; with the bytes beyond
// ASCII taken as Latin-1 (as HTTP header bytes are often read), each written
// as a character of its own.
std::vector<std::string> spellings(std::string_view secret) {
    std::vector<std::string> out{std::string(secret)};
    if (!json::is_valid_utf8(secret)) out.push_back(json::utf8_lossy(secret));
    if (std::any_of(secret.begin(), secret.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::string latin1;
        for (const char c : secret) json::append_code_point(latin1, static_cast<unsigned char>(c));
        out.push_back(std::move(latin1));
    }
    return out;
}

}  // namespace
}  // namespace secret_mask_detail

SecretMask::Table::Built SecretMask::Table::build(const std::vector<Secret>& secrets) {
    std::vector<std::string> shown{std::string(kRedacted)};
    std::vector<secret_scan::Pattern> patterns;
    using namespace secret_mask_detail;
    for (const auto& s : secrets) {
        std::uint32_t index = 0;
        if (s.shown != kRedacted) {
            const auto it = std::find(shown.begin(), shown.end(), s.shown);
            index = static_cast<std::uint32_t>(it - shown.begin());
            if (it == shown.end()) shown.push_back(s.shown);
        }
        const std::size_t head = shared_head(s.bytes);
        for (auto& spelling : spellings(s.bytes)) {
            // Every run of kPiece bytes past the head, then the whole: a run
            // inside the whole is part of it, and the whole shows as the
            // secret does.
            const std::size_t from = std::min(head, spelling.size());
            if (spelling.size() - from >= kPiece) {
                for (std::size_t at = from; at + kPiece <= spelling.size(); ++at) {
                    patterns.push_back({spelling.substr(at, kPiece), 0});
                }
            }
            patterns.push_back({std::move(spelling), index});
        }
    }
    return Built{std::move(shown), secret_scan::Automaton(patterns)};
}

void SecretMask::add(std::string_view secret, std::string_view shown) {
    if (secret.size() < kShortest) return;
    if (table_ && std::any_of(table_->secrets.begin(), table_->secrets.end(),
                              [&](const auto& s) { return s.bytes == secret; })) {
        return;
    }
    auto table = std::make_shared<Table>();
    if (table_) table->secrets = table_->secrets;
    table->secrets.push_back({std::string(secret), std::string(shown)});
    table_ = std::move(table);
}

void SecretMask::add_header_value(std::string_view value) {
    add(value);
    const auto space = value.find(' ');
    if (space == std::string_view::npos || space == 0) return;
    const auto credential = value.find_first_not_of(' ', space);
    if (secret_mask_detail::scheme_word(value.substr(0, space)) && credential != std::string_view::npos) add(value.substr(credential));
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
            const std::size_t n = part[i] == '%' ? secret_scan::unit_at(part, i, piece, false) : 1;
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
    table->secrets = table_->secrets;
    for (const auto& o : other.table_->secrets) {
        const bool known = std::any_of(table->secrets.begin(), table->secrets.end(),
                                       [&](const auto& e) { return e.bytes == o.bytes; });
        if (!known) table->secrets.push_back(o);
    }
    table_ = std::move(table);
}

bool SecretMask::empty() const noexcept { return !table_ || table_->secrets.empty(); }

std::string SecretMask::apply(std::string_view text) const {
    if (empty()) return std::string(text);
    const Table::Built& built = table_->built();
    secret_scan::Scanner scanner(built.automaton, text.size());
    scanner.feed(text);
    scanner.finish();
    if (scanner.finds().empty()) return std::string(text);
    return secret_scan::replaced(text, 0, text.size(), scanner.finds(), built.shown, 0);
}

struct SecretStream::State {
    struct Part {
        std::uint64_t start;
        std::size_t part;
    };

    std::shared_ptr<const SecretMask::Table> table;  // keeps the automaton alive
    const SecretMask::Table::Built* built;
    secret_scan::Scanner scanner;
    std::string held;          // the text not given back yet
    std::uint64_t held_at = 0;  // its offset in the whole text
    // The parts the held text is of, from the one it begins in; each part
    // runs to the next one's start.
    std::vector<Part> parts{Part{0, 0}};

    explicit State(std::shared_ptr<const SecretMask::Table> t)
        : table(std::move(t)), built(&table->built()),
          scanner(built->automaton, std::numeric_limits<std::size_t>::max()) {}

    Pieces give(std::uint64_t hold) {
        auto& finds = scanner.finds();
        assert(std::all_of(finds.begin(), finds.end(), [&](const auto& f) { return f.start >= held_at; }));
        const std::uint64_t cut = finds.empty() ? hold : secret_scan::cut_before(finds, hold);
        Pieces out;
        if (cut == held_at) return out;
        // Each part's bytes up to the cut, with the finds that touch it cut
        // to the part: a find running over a boundary is hidden on each side.
        for (std::uint64_t at = held_at; at < cut;) {
            while (parts.size() > 1 && parts[1].start <= at) parts.erase(parts.begin());
            const std::uint64_t end = parts.size() > 1 ? std::min(parts[1].start, cut) : cut;
            const auto text = std::string_view(held).substr(static_cast<std::size_t>(at - held_at),
                                                            static_cast<std::size_t>(end - at));
            std::vector<secret_scan::Find> own;
            for (const auto& f : finds) {
                if (f.start < end && f.end > at) own.push_back({std::max(f.start, at), std::min(f.end, end), f.shown});
            }
            out.push_back(Piece{parts[0].part, at,
                                own.empty() ? std::string(text)
                                            : secret_scan::replaced(text, at, end, own, built->shown, 0)});
            at = end;
        }
        // Every find that starts before the cut ends by it (none straddles).
        std::erase_if(finds, [&](const secret_scan::Find& f) { return f.start < cut; });
        held.erase(0, static_cast<std::size_t>(cut - held_at));
        held_at = cut;
        while (parts.size() > 1 && parts[1].start <= cut) parts.erase(parts.begin());
        return out;
    }
};

namespace {

std::string joined(SecretStream::Pieces pieces) {
    if (pieces.size() == 1) return std::move(pieces.front().text);
    std::string out;
    for (const auto& p : pieces) out += p.text;
    return out;
}

}  // namespace

SecretStream::SecretStream(const SecretMask& mask) {
    if (!mask.empty()) state_ = std::make_unique<State>(mask.table_);
}
SecretStream::SecretStream(SecretStream&&) noexcept = default;
SecretStream& SecretStream::operator=(SecretStream&&) noexcept = default;
SecretStream::~SecretStream() = default;

void SecretStream::begin_part(std::size_t part) {
    part_ = part;
    if (!state_) return;
    auto& parts = state_->parts;
    if (parts.back().start == fed_) {
        parts.back().part = part;
    } else {
        parts.push_back(State::Part{fed_, part});
    }
}

SecretStream::Pieces SecretStream::feed_parts(std::string_view text) {
    const std::uint64_t at = fed_;
    fed_ += text.size();
    if (!state_) {
        Pieces out;
        if (!text.empty()) out.push_back(Piece{part_, at, std::string(text)});
        return out;
    }
    state_->held += text;
    state_->scanner.feed(text);
    return state_->give(state_->scanner.hold());
}

SecretStream::Pieces SecretStream::finish_parts() {
    if (!state_) return {};
    state_->scanner.finish();
    return state_->give(state_->scanner.size());
}

SecretStream::PartsJunction SecretStream::finish_parts_before(std::string_view next) {
    if (!state_) return {};
    State& s = *state_;
    const std::uint64_t junction = s.scanner.size();
    s.scanner.feed(next);
    s.scanner.finish();
    // A find that begins past the junction lies in `next` alone: its own
    // mask hides it there. One that begins here and runs on is cut at the
    // junction; what it covers of `next` is counted for the caller.
    auto& finds = s.scanner.finds();
    std::erase_if(finds, [&](const secret_scan::Find& f) { return f.start >= junction; });
    std::uint64_t reach = junction;
    for (auto& f : finds) {
        if (f.end <= junction) continue;
        reach = std::max(reach, f.end);
        f.end = junction;
    }
    PartsJunction out{s.give(junction), static_cast<std::size_t>(reach - junction)};
    state_.reset();
    return out;
}

std::uint64_t SecretStream::shown() const noexcept { return state_ ? state_->held_at : fed_; }

std::string SecretStream::feed(std::string_view text) { return joined(feed_parts(text)); }

std::string SecretStream::finish() { return joined(finish_parts()); }

SecretStream::Junction SecretStream::finish_before(std::string_view next) {
    auto parts = finish_parts_before(next);
    return Junction{joined(std::move(parts.rest)), parts.hidden_of_next};
}

}  // namespace ralo_runtime
