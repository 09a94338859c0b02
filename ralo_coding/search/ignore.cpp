/*
 * Parses ignore files into ordered glob rules, asks those rules about a path, and finds where the
 * user's global excludes file should be. IgnoreFile::load reads a file and hands its text to
 * parse, which reduces a line to a glob and two flags; match then consults the rules.
 * global_excludes_path works apart from these: it reads git configuration through
 * excludes_from_config and returns a path without checking that it exists.
 */
#include "ralo_coding/search/ignore.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

#include <cctype>
#include <cstdlib>

namespace ralo_coding::ignore {

namespace stdfs = std::filesystem;

IgnoreFile IgnoreFile::parse(std::string_view text) {
    IgnoreFile f;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string line(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // Trailing blanks go unless escaped with a backslash.
        while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
            line.pop_back();
        bool negated = false;
        if (line.front() == '!') {
            negated = true;
            line.erase(0, 1);
        } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
            line.erase(0, 1);
        }
        bool dir_only = false;
        if (!line.empty() && line.back() == '/') {
            dir_only = true;
            line.pop_back();
        }
        if (line.empty()) continue;
        std::string glob_text;
        if (line.find('/') == std::string::npos) glob_text = "**/" + line;
        else glob_text = line.front() == '/' ? line.substr(1) : line;
        try {
            f.rules_.push_back(Rule{glob::Glob::compile(glob_text, {.literal_separator = true}), negated, dir_only});
        } catch (const ralo_runtime::Error&) {
        }
    }
    return f;
}

std::optional<IgnoreFile> IgnoreFile::load(const stdfs::path& path) {
    auto text = ralo_ai::read_file_text(path, kMaxFileBytes);
    if (!text) return std::nullopt;
    return parse(*text);
}

Verdict IgnoreFile::match(std::string_view rel, bool is_dir) const {
    // The first hit from the back is the last matching rule: with "*.log" then "!keep.log",
    // "keep.log" gives include and "a.log" gives ignore. Parent directories are not considered, so
    // "build/" gives none for the file "build/x.o"; a caller has to ask about the directory
    // itself.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->glob.matches(rel)) return it->negated ? Verdict::include : Verdict::ignore;
    }
    return Verdict::none;
}

namespace {

// core.excludesFile of one git configuration file, when it sets one.
std::optional<std::string> excludes_from_config(const stdfs::path& config) {
    auto text = ralo_ai::read_file_text(config, kMaxFileBytes);
    if (!text) return std::nullopt;
    std::optional<std::string> found;
    bool in_core = false;
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(pos, nl - pos);
        pos = nl + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line.erase(0, first);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        if (line.front() == '[') {
            // In "[core]" the "]" is at index 5, so four characters from index 1 give "core". A
            // header with a subsection, such as [core "x"], does not compare equal and turns
            // in_core off.
            std::string section = line.substr(1, line.find(']') == std::string::npos ? 0 : line.find(']') - 1);
            for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            in_core = section == "core";
            continue;
        }
        if (!in_core) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // Git ignores case in section and variable names, so both are lowered; the value keeps its
        // case.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "excludesfile") continue;
        std::string value = line.substr(eq + 1);
        const auto v = value.find_first_not_of(" \t");
        value = v == std::string::npos ? std::string() : value.substr(v);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The scan goes on, so a later assignment in the same file replaces an earlier one.
        found = value;
    }
    return found;
}

}  // namespace

std::optional<stdfs::path> global_excludes_path() {
    const auto home = ralo_runtime::home_dir();
    stdfs::path xdg;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) xdg = x;
    else if (home) xdg = *home / ".config";
    std::optional<std::string> value;
    // The user's own file wins over the XDG one, as git reads them.
    if (!xdg.empty()) value = excludes_from_config(xdg / "git" / "config");
    if (home)
        if (auto v = excludes_from_config(*home / ".gitconfig")) value = v;
    if (value && !value->empty()) {
        // Both characters of "~/" are skipped: a remainder starting with "/" would be an absolute
        // path and replace home when joined.
        if (value->starts_with("~/") && home) return *home / value->substr(2);
        return stdfs::path(*value);
    }
    if (!xdg.empty()) return xdg / "git" / "ignore";
    return std::nullopt;
}

}  // namespace ralo_coding::ignore
