/*
 * Lists the entries of one directory as text, with folders ahead of everything else. The execute
 * method checks the path, has list read the directory on a blocking thread, then sorts the two
 * groups, joins them and applies first the entry limit and then the output limits. Failures to
 * find or read the directory are thrown, so a partly read directory is never shown as a listing.
 */
#include "ralo_coding/tools/ls.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_coding/tools/display.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ralo_coding::tools::ls {

namespace tr = ralo_agent::tools::truncate;
namespace schema = ralo_agent::tools::schema;
using ralo_runtime::Error;

namespace {

// Keeps the two groups apart so that each can be sorted by itself before they are joined.
struct Listing {
    std::vector<std::string> dirs;
    std::vector<std::string> others;
};

// Reads the whole directory; any failure ends the listing with the system's
// text.
Listing list(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw ralo_runtime::os_error(errno);
    Listing out;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            // Saved first, since closedir may overwrite errno.
            const int err = errno;
            ::closedir(d);
            if (err != 0) throw ralo_runtime::os_error(err);
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not report a type. lstat does not follow links, so a link to a
        // folder lands among the others, just as when its type is reported. An entry whose lstat
        // fails goes there too.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            const std::string path = dir + "/" + std::string(name);
            is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        std::string text = display::path_text(name);
        if (is_dir) out.dirs.push_back(text + "/");
        else out.others.push_back(std::move(text));
    }
}

}  // namespace

std::string LsTool::description() const {
    return "List directory contents. Directories are listed first with a trailing slash.";
}

// Nothing is marked as required: a call without arguments lists the working directory.
Json LsTool::parameters() const {
    Json props = Json::object();
    props["path"] = schema::property("string", "Directory to list (default: current directory)");
    props["limit"] = schema::property("number", "Maximum number of entries to return (default: 500)");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    return schema;
}

ralo_runtime::Task<ToolResult> LsTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken,
                                               ralo_agent::tool::ToolUpdateFn) const {
    namespace a = ralo_agent::tools::args;
    const std::string dir = ralo_agent::tools::path::resolve(cwd_, a::string_or(arguments, "path", ".")).string();
    const std::uint64_t limit = a::count_or(arguments, "limit", 500);
    const std::string shown = display::path_text(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw Error(fmt::format("Path not found: {}", shown));
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Error(fmt::format("Not a directory: {}", shown));

    auto job = [dir] { return list(dir); };
    Listing l = co_await ralo_runtime::spawn_blocking(std::move(job));
    // The trailing slash takes part in the byte order: "a-b/" comes before "a/", because "-" sorts
    // below "/".
    std::sort(l.dirs.begin(), l.dirs.end());
    std::sort(l.others.begin(), l.others.end());
    std::vector<std::string> all = std::move(l.dirs);
    all.insert(all.end(), std::make_move_iterator(l.others.begin()), std::make_move_iterator(l.others.end()));
    // Taken before the cut, so the notices can give the full count. With 2 folders, 5 files and a
    // limit of 3, both folders and one file remain and total is 7.
    const std::uint64_t total = all.size();
    if (limit < total) all.resize(static_cast<std::size_t>(limit));
    if (all.empty()) co_return ToolResult::text("(empty directory)");

    const display::JoinedList joined = display::join_lines(all);
    const auto cut = tr::truncate_head(joined.text, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    std::string answer = cut.content;
    // A list the output limits cut says how much of it is shown (of the
    // exact total); the entry limit notice would claim the limit's worth.
    if (cut.truncated)
        answer += display::shown_notice(cut, display::entries_within(joined.ends, cut.content.size()), total, false,
                                        "entries", "Use find with a pattern to reach the rest.");
    else if (total > limit)
        answer += fmt::format("\n\n[Entry limit of {} reached ({} total).]", limit, total);
    ToolResult result = ToolResult::text(answer);
    result.details = Json::object();
    // Set whenever entries were dropped by the limit, even if the text carries the notice about
    // the output limits instead. A directory with exactly limit entries gives null.
    result.details["entryLimitReached"] = total > limit ? Json(limit) : Json(nullptr);
    co_return result;
}

}  // namespace ralo_coding::tools::ls
