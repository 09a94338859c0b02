#pragma once

// Ignore files in the .gitignore syntax: blank lines and "#" comments
// skipped, "!" re-includes, a trailing "/" limits a pattern to directories, a
// pattern with an inner or leading "/" is anchored to the file's directory,
// any other pattern matches a name at any depth. The last matching pattern
// of a file decides. Matching is case-sensitive.

#include "ralo_coding/search/glob.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::ignore {

enum class Verdict { none, ignore, include };

// Ignore files, and the git configuration files that may name one, are
// kilobytes even in large repositories; one over this bound is skipped with
// a warning naming it, instead of being held and matched against every path.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{4} << 20;

class IgnoreFile {
public:
    // Lines that are not valid globs are dropped.
    static IgnoreFile parse(std::string_view text);
    // The file's rules, or none when it cannot be read (missing included) or
    // is over kMaxFileBytes.
    static std::optional<IgnoreFile> load(const std::filesystem::path& path);

    // `rel` is the path relative to the ignore file's directory.
    Verdict match(std::string_view rel, bool is_dir) const;
    bool empty() const noexcept { return rules_.empty(); }

private:
    struct Rule {
        glob::Glob glob;
        bool negated;
        bool dir_only;
    };
    std::vector<Rule> rules_;
};

// The user's global excludes file: core.excludesFile from the git
// configuration, else $XDG_CONFIG_HOME/git/ignore (or ~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_path();

}  // namespace ralo_coding::ignore
