#pragma once

// Regular expressions on PCRE2: UTF with Unicode properties, subjects that
// are not valid UTF-8 matched as they are, JIT compiled, with match limits so
// that a hostile pattern fails instead of running without end. A compiled
// Regex is immutable and may be used from any number of threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_coding::regex {

struct Flags {
    bool caseless = false;
    bool literal = false;       // every character stands for itself
    bool multiline = false;     // "^" and "$" also at inner line starts and ends
    bool anchored_full = false; // the whole subject must match
};

// A match attempt that stopped at a limit instead of deciding.
struct MatchLimitError {};

class Regex {
public:
    // Throws ralo_runtime::Error with the engine's description and the
    // offset of the problem.
    static Regex compile(std::string_view pattern, Flags flags = {});

    // Whether the pattern matches somewhere in `subject`; a limit counts as
    // no match.
    bool is_match(std::string_view subject) const;

    // The start of the leftmost match at or after `start`, none when there is
    // none. Throws MatchLimitError when a limit stopped the search.
    std::optional<std::size_t> find(std::string_view subject, std::size_t start) const;

    struct Code;

private:
    std::shared_ptr<const Code> code_;
};

}  // namespace ralo_coding::regex
