#include "ralo_coding/session/child_file.hpp"

#include "ralo_coding/session/file_check.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace ralo_coding::session::child_file {

namespace {

namespace rj = ralo_runtime::json;

// What one line says about the file it is in.
enum class Verdict { Undecided, Child, NotChild };

Verdict judge_entry(std::string_view line) {
    rj::Value v;
    try {
        v = rj::parse(line);
    } catch (const rj::ReadError&) {
        return Verdict::Undecided;  // a malformed line is skipped, as the reader does
    }
    if (!v.is_object()) return Verdict::Undecided;
    const auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return Verdict::Undecided;
    // The parent's messages a child was given come before its mark.
    if (*type == "message") return Verdict::Undecided;
    if (*type != "custom") return Verdict::NotChild;
    const auto custom = v.find("customType");
    return custom != v.end() && *custom == kMarkType ? Verdict::Child : Verdict::NotChild;
}

}  // namespace

std::filesystem::path folder_for(const std::filesystem::path& parent_file) {
    std::filesystem::path folder = parent_file;
    folder.replace_extension();
    // A file named without an extension still gets a folder of another name.
    if (folder == parent_file) folder += ".children";
    return folder;
}

bool is_child(const std::filesystem::path& path) {
    std::optional<ralo_runtime::fs_detail::Fd> fd;
    try {
        fd.emplace(ralo_runtime::open_for_reading(path));
    } catch (const ralo_runtime::Error&) {
        return false;
    }
    constexpr std::size_t kBlock = 16 * 1024;
    std::string text;
    std::size_t line_start = 0;
    bool have_header = false;
    // The answer of one line (a blank one decides nothing).
    const auto judge = [&](std::string_view line) -> std::optional<bool> {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool utf8 = rj::is_valid_utf8(line);
        if (utf8 && file_check::is_blank_line(line)) return std::nullopt;
        if (!have_header) {
            const auto header = file_check::header_of_text(line);
            if (!header || !header->parent_session) return false;
            have_header = true;
            return std::nullopt;
        }
        if (!utf8) return std::nullopt;
        const Verdict verdict = judge_entry(line);
        if (verdict == Verdict::Undecided) return std::nullopt;
        return verdict == Verdict::Child;
    };
    for (;;) {
        for (std::size_t end; (end = text.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
            if (const auto answer = judge(std::string_view(text).substr(line_start, end - line_start))) return *answer;
        }
        // Whole lines read so far are done with: only the one begun is kept.
        text.erase(0, line_start);
        line_start = 0;
        if (!have_header && text.size() >= file_check::kHeaderSearchBytes) return false;
        const std::size_t at = text.size();
        text.resize(at + kBlock);
        ssize_t n;
        do {
            n = ::read(fd->get(), text.data() + at, kBlock);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The end of the file (or a failed read): its last line, if it
            // has no line feed, may still tell.
            text.resize(at);
            if (n < 0) return false;
            return judge(text).value_or(false);
        }
        text.resize(at + static_cast<std::size_t>(n));
    }
}

}  // namespace ralo_coding::session::child_file
