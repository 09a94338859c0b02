/*
 * Turns a glob and a starting path into a sorted text list of matching files. The execute method
 * reads the arguments and hands run_find to abortable_job::run as a job. run_find checks the path,
 * compiles the glob, then walks the tree with two callbacks that share the result list: one
 * collects matches, the other notes unreadable folders until the list is full. What was collected,
 * and whether the walk ended by abort, decides between a list, an empty answer and a cut-short
 * one.
 */
#include "ralo_coding/tools/find.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_coding/search/glob.hpp"
#include "ralo_coding/tools/abortable_job.hpp"
#include "ralo_coding/tools/display.hpp"
#include "ralo_coding/search/walk.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

namespace ralo_coding::tools::find {

namespace tr = ralo_agent::tools::truncate;
namespace schema = ralo_agent::tools::schema;
using ralo_runtime::Error;

ToolResult run_find(const std::string& pattern, const std::filesystem::path& root, std::uint64_t limit,
                    const ralo_runtime::CancellationToken& token) {
    const std::string root_s = root.string();
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted as the root. Pipes, sockets
    // and devices are refused by the next check, before the walk starts.
    if (::stat(root_s.c_str(), &st) != 0) throw Error(fmt::format("Path not found: {}", display::path_text(root_s)));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error(display::special_file_refusal(root_s, st.st_mode));
    const std::string text = pattern.find('/') == std::string::npos ? "**/" + pattern : pattern;
    std::optional<glob::Glob> glob;
    try {
        glob = glob::Glob::compile(text, {.literal_separator = true});
    } catch (const Error& e) {
        throw Error(fmt::format("Invalid glob: {}", e.what()));
    }

    std::vector<std::string> found;
    // Folders the walk could not read before the list was full: files of
    // theirs might have been listed.
    std::vector<display::UnreadFolder> unread;
    // Counts the separator after the root unless the root already ends in one. For "/a/b" it is 5,
    // so "/a/b/c/d.txt" gives "c/d.txt"; for "/" it is 1.
    const std::size_t root_strip = root_s.empty() || root_s.back() == '/' ? root_s.size() : root_s.size() + 1;
    const auto relative = [&](const std::string& path) {
        // The root itself gives an empty view. Other results point into the path passed in, so
        // they must be copied before that string goes away.
        return path.size() > root_s.size() ? std::string_view(path).substr(root_strip) : std::string_view();
    };
    // Changes only the text that is listed; the glob is matched against the raw relative path.
    const auto shown = [](std::string_view rel) {
        std::string text = display::path_text(rel);
        std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    };
    const bool walked = walk::walk_sequential(
        root_s, token,
        [&](const std::string& path) {
            if (found.size() >= limit) return false;
            const std::string_view rel = relative(path);
            if (!glob->matches(rel)) return true;
            found.push_back(shown(rel));
            // Stops the walk on the match that fills the list rather than on the next file
            // visited.
            return found.size() < limit;
        },
        [&](const std::string& path, const std::string& why) {
            if (found.size() >= limit) return;
            const std::string_view rel = relative(path);
            unread.push_back({rel.empty() ? "." : shown(rel), why});
        });
    // Sorting comes after the limit was applied, so a full list holds the first matches the walk
    // met, not the alphabetically first ones of the tree.
    std::sort(found.begin(), found.end());
    const std::string notices = display::unread_folder_notices(unread);
    if (found.empty() && !walked)
        return abortable_job::cut_short("Search aborted before it finished, before any file was found" + notices);
    // A folder that could not be read may hold matching files: nothing
    // found is then no answer, and the call says so as a failed one.
    if (found.empty() && !unread.empty())
        return abortable_job::cut_short("No files found in what could be searched" + notices);
    if (found.empty()) return ToolResult::text("No files found");

    const display::JoinedList joined = display::join_lines(found);
    const auto cut = tr::truncate_head(joined.text, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    std::string answer = cut.content + notices;
    const bool full = found.size() >= limit;
    // A list the output limits cut says how much of it is shown; the bare
    // limit notice would claim every result found.
    if (cut.truncated)
        answer += display::shown_notice(cut, display::entries_within(joined.ends, cut.content.size()), found.size(),
                                        full, "results", "Narrow the pattern or use a more specific path.");
    else if (full)
        answer += fmt::format("\n\n[Result limit of {} reached.]", limit);
    // A walk that reached the limit ended there, not at the abort.
    ToolResult result = walked ? ToolResult::text(answer)
                               : abortable_job::cut_short(answer + "\n\n" + abortable_job::kAbortedNotice);
    result.details = Json::object();
    // Holds the limit as a number when the list is full, else null. The early returns above, with
    // nothing found, do not set it.
    result.details["resultLimitReached"] = full ? Json(limit) : Json(nullptr);
    return result;
}

std::string FindTool::description() const {
    return "Find files by glob pattern. Respects .gitignore. Returns paths relative to the search directory.";
}

Json FindTool::parameters() const {
    Json props = Json::object();
    props["pattern"] = schema::property("string", "Glob pattern to match files, e.g. '*.rs', '**/*.json', or 'src/**/*.spec.ts'");
    props["path"] = schema::property("string", "Directory to search in (default: current directory)");
    // The default is only described here; execute applies it, so the two numbers must be changed
    // together.
    props["limit"] = schema::property("number", "Maximum number of results (default: 1000)");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"pattern"});
    return schema;
}

ralo_runtime::Task<ToolResult> FindTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                 ralo_agent::tool::ToolUpdateFn) const {
    namespace a = ralo_agent::tools::args;
    std::string pattern = a::string_or(arguments, "pattern", "");
    const std::string path = a::string_or(arguments, "path", ".");
    const std::uint64_t limit = a::count_or(arguments, "limit", 1000);
    // The job holds its own pattern, resolved root and token, and so needs nothing from this
    // object while it runs. The token is copied here because cancel is moved away in the next
    // statement.
    auto job = [pattern = std::move(pattern), root = ralo_agent::tools::path::resolve(cwd_, path), limit,
                token = cancel] { return run_find(pattern, root, limit, token); };
    co_return co_await abortable_job::run(std::move(job), std::move(cancel));
}

}  // namespace ralo_coding::tools::find
