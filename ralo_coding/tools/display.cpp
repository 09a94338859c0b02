/*
 * Turns paths and result lists into the text that search tools show. Paths are split into
 * components, so that stripping a base folder and sorting work on whole names rather than on raw
 * characters. For lists, the end offset of each joined entry is kept, which lets a later cut of
 * the text be turned back into a count of complete entries for the notice.
 */
#include "ralo_coding/tools/display.hpp"

#include "ralo_runtime/json/utf8.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace ralo_coding::tools::display {

namespace {

// The components of `p` with their end offsets; a leading "/" is a
// component of its own.
std::vector<std::pair<std::string_view, std::size_t>> components(std::string_view p) {
    // The views point into `p`, so they last as long as its text. "/a//b/." gives ("/", 1), ("a",
    // 2), ("b", 5). A ".." is kept as an ordinary name and not resolved.
    std::vector<std::pair<std::string_view, std::size_t>> out;
    std::size_t i = 0;
    if (!p.empty() && p.front() == '/') {
        out.emplace_back("/", 1);
        i = 1;
    }
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") out.emplace_back(c, j);
        i = j + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> strip_base(std::string_view path, std::string_view base) {
    const auto pc = components(path);
    const auto bc = components(base);
    // A path equal to the base passes this check and gives an empty string, which differs from
    // none, the answer for a path outside the base.
    if (bc.size() > pc.size()) return std::nullopt;
    for (std::size_t k = 0; k < bc.size(); ++k)
        if (pc[k].first != bc[k].first) return std::nullopt;
    std::string rest;
    for (std::size_t k = bc.size(); k < pc.size(); ++k) {
        if (!rest.empty()) rest += '/';
        rest += pc[k].first;
    }
    return rest;
}

std::string path_text(std::string_view path) { return ralo_runtime::json::utf8_lossy(path); }

bool component_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        // The separator sorts before every other byte: a shorter component
        // that is a prefix of the other comes first.
        if (a[i] == '/') return true;
        if (b[i] == '/') return false;
        // Compared as unsigned, so bytes of non-ASCII characters sort after ASCII even where char
        // is signed.
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    // One path is a prefix of the other, and the shorter comes first. Equal paths give false, as a
    // sort's ordering requires.
    return a.size() < b.size();
}

std::string unread_folder_notices(const std::vector<UnreadFolder>& folders) {
    std::string out;
    for (std::size_t i = 0; i < folders.size() && i < kMaxNamed; ++i)
        out += fmt::format("\n\n[Folder {} could not be read: {}]", folders[i].path, folders[i].why);
    if (folders.size() > kMaxNamed)
        out += fmt::format("\n\n[{} more folders could not be read]", folders.size() - kMaxNamed);
    return out;
}

JoinedList join_lines(const std::vector<std::string>& entries) {
    JoinedList out;
    out.ends.reserve(entries.size());
    for (const auto& e : entries) {
        // Tests `ends` and not the text, so an empty first entry still gets its line break. The
        // entries "ab", "" and "c" give the ends 2, 3 and 5.
        if (!out.ends.empty()) out.text += '\n';
        out.text += e;
        out.ends.push_back(out.text.size());
    }
    return out;
}

std::uint64_t entries_within(const std::vector<std::size_t>& ends, std::size_t kept) {
    // Counts the ends that are at most `kept`. With ends 2, 3 and 5 and 4 bytes kept, two entries
    // are whole; the line break after an entry is not needed for it to count.
    return static_cast<std::uint64_t>(std::upper_bound(ends.begin(), ends.end(), kept) - ends.begin());
}

std::string shown_notice(const ralo_agent::tools::truncate::TruncationResult& cut, std::uint64_t shown,
                         std::uint64_t found, bool count_limit_reached, std::string_view noun,
                         std::string_view advice) {
    namespace tr = ralo_agent::tools::truncate;
    const std::string by = cut.truncatedBy == tr::TruncatedBy::Bytes
                               ? fmt::format(" ({} limit)", tr::format_size(tr::DEFAULT_MAX_BYTES))
                               : std::string();
    // For example, 3 shown of 100 found with the count limit reached, cut by lines, reads
    // "[Showing 3 of the first 100 files. ...]", with the advice in place of the dots.
    return fmt::format("\n\n[Showing {} of {}{} {}{}.{}{}]", shown, count_limit_reached ? "the first " : "", found,
                       noun, by, advice.empty() ? "" : " ", advice);
}

std::string special_file_refusal(std::string_view path, mode_t mode) {
    std::string_view kind = "a special file";
    if (S_ISFIFO(mode)) kind = "a FIFO";
    else if (S_ISCHR(mode)) kind = "a character device";
    else if (S_ISBLK(mode)) kind = "a block device";
    else if (S_ISSOCK(mode)) kind = "a socket";
    return fmt::format("Cannot search {}: it is {}, not a regular file or folder", path_text(path), kind);
}

}  // namespace ralo_coding::tools::display
