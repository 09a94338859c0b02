#include "ralo_coding/tools/grep.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_coding/search/glob.hpp"
#include "ralo_coding/search/line_search.hpp"
#include "ralo_coding/search/regex.hpp"
#include "ralo_coding/tools/abortable_job.hpp"
#include "ralo_coding/tools/display.hpp"
#include "ralo_coding/search/walk.hpp"
#include "ralo_runtime/cpus.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace ralo_coding::tools::grep {

namespace tr = ralo_agent::tools::truncate;
namespace schema = ralo_agent::tools::schema;
using ralo_runtime::Error;

namespace {

constexpr std::uint64_t kLineChars = 500;
constexpr std::size_t kParallelFrom = 256;
constexpr std::size_t kMaxSearchThreads = 4;
constexpr std::string_view kAbortedBeforeAnyMatch = "Search aborted before it finished, before any match was found";

std::string display_path(const std::string& path, const std::filesystem::path& cwd) {
    // The working directory itself (a folder that could not be read) is ".".
    if (auto rel = display::strip_base(path, cwd.string())) return rel->empty() ? "." : display::path_text(*rel);
    return display::path_text(path);
}

// One notice per line that may match but is not among the results, per
// file that was not searched to its end and per folder that could not be
// read (the first few of each), each naming its file and line, or why the
// file or folder was left.
std::string skipped_notices(const std::vector<const GrepRecord*>& skipped) {
    std::string out;
    std::vector<const GrepRecord*> lines, files;
    std::vector<display::UnreadFolder> folders;
    for (const GrepRecord* r : skipped) {
        if (r->skipped == Skipped::unread_folder) folders.push_back({r->path, r->text});
        else (r->skipped == Skipped::unread ? files : lines).push_back(r);
    }
    for (std::size_t i = 0; i < lines.size() && i < display::kMaxNamed; ++i) {
        const GrepRecord& r = *lines[i];
        if (r.skipped == Skipped::too_long) {
            out += fmt::format("\n\n[{} line {} is longer than {} and was not searched]", r.path, r.line_number,
                               tr::format_size(line_search::kMaxLineBytes));
        } else if (r.skipped == Skipped::too_complex) {
            out += fmt::format("\n\n[{} line {} could not be searched: matching it ran into the limits of the "
                               "pattern engine]",
                               r.path, r.line_number);
        } else {
            out += fmt::format("\n\n[{} line {} matches but is not valid UTF-8, so it is not shown]", r.path,
                               r.line_number);
        }
    }
    if (lines.size() > display::kMaxNamed)
        out += fmt::format("\n\n[{} more lines were skipped the same way]", lines.size() - display::kMaxNamed);
    for (std::size_t i = 0; i < files.size() && i < display::kMaxNamed; ++i)
        out += fmt::format("\n\n[{} could not be searched to its end: {}]", files[i]->path, files[i]->text);
    if (files.size() > display::kMaxNamed)
        out += fmt::format("\n\n[{} more files could not be searched to their end]",
                           files.size() - display::kMaxNamed);
    return out + display::unread_folder_notices(folders);
}

bool any_unread(const std::vector<const GrepRecord*>& skipped) {
    return std::any_of(skipped.begin(), skipped.end(), [](const GrepRecord* r) {
        return r->skipped == Skipped::unread || r->skipped == Skipped::unread_folder;
    });
}

}  // namespace

GrepChunk search_grep_chunk(const regex::Regex& matcher, const std::vector<std::string>& files, std::size_t begin,
                            std::size_t end, const std::filesystem::path& cwd, std::uint64_t context,
                            std::uint64_t limit, const ralo_runtime::CancellationToken& token,
                            const UnreadFolders* folders) {
    GrepChunk chunk;
    auto& records = chunk.records;
    std::uint64_t k = 0;
    line_search::LineSearcher searcher(matcher, context);
    for (std::size_t f = begin; f < end && k < limit && !chunk.aborted; ++f) {
        if (token.is_cancelled()) {
            chunk.aborted = true;
            break;
        }
        const std::string shown = display_path(files[f], cwd);
        if (folders && !folders->empty()) {
            if (const auto it = folders->find(files[f]); it != folders->end()) {
                records.push_back(GrepRecord{shown, 0, it->second, false, false, Skipped::unread_folder});
                continue;
            }
        }
        // A file the search gives up on is named with the reason, never
        // taken for one without a match.
        const auto unread = [&](std::string why) {
            if (k < limit) records.push_back(GrepRecord{shown, 0, std::move(why), false, false, Skipped::unread});
        };
        int fd;
        try {
            // A FIFO or device put in place of a walked file is never waited on.
            fd = ralo_runtime::open_for_reading(files[f]);
        } catch (const Error& e) {
            unread(e.message());
            continue;
        }
        const auto take = [&](std::uint64_t number, std::string_view line, bool is_match) {
            if (k >= limit) return false;
            if (token.is_cancelled()) {
                chunk.aborted = true;
                return false;
            }
            if (!ralo_runtime::json::is_valid_utf8(line)) {
                // The text cannot be shown; a match is told in a notice,
                // and the lines after it are searched as usual.
                if (is_match) records.push_back(GrepRecord{shown, number, {}, false, false, Skipped::not_utf8});
                return true;
            }
            if (line.ends_with('\n')) line.remove_suffix(1);
            auto [text, cut] = tr::truncate_line(line, kLineChars);
            records.push_back(GrepRecord{shown, number, std::move(text), is_match, cut});
            if (is_match) ++k;
            return k < limit;
        };
        const auto not_searched = [&](std::uint64_t number, line_search::LineSkip why) {
            const Skipped kind = why == line_search::LineSkip::too_long ? Skipped::too_long : Skipped::too_complex;
            if (k < limit) records.push_back(GrepRecord{shown, number, {}, false, false, kind});
        };
        if (!searcher.search_fd(fd, take, &token, not_searched)) unread(searcher.failure());
        if (searcher.cancelled()) chunk.aborted = true;
        ::close(fd);
    }
    return chunk;
}

ToolResult run_grep(const std::filesystem::path& cwd, const std::filesystem::path& root, const std::string& pattern,
                    const std::optional<std::string>& glob_arg, bool ignore_case, bool literal,
                    std::uint64_t context, std::uint64_t limit, const ralo_runtime::CancellationToken& token) {
    const std::string root_s = root.string();
    struct stat st {};
    if (::stat(root_s.c_str(), &st) != 0) throw Error(fmt::format("Path not found: {}", display::path_text(root_s)));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error(display::special_file_refusal(root_s, st.st_mode));

    std::optional<regex::Regex> matcher;
    try {
        matcher = regex::Regex::compile(
            pattern, regex::Flags{.caseless = ignore_case, .literal = literal, .multiline = true});
    } catch (const Error& e) {
        throw Error(fmt::format("Invalid pattern: {}", e.what()));
    }

    std::optional<glob::Glob> filter;
    if (glob_arg) {
        const std::string text = glob_arg->find('/') == std::string::npos ? "**/" + *glob_arg : *glob_arg;
        try {
            filter = glob::Glob::compile(text);
        } catch (const Error& e) {
            throw Error(fmt::format("Invalid glob: {}", e.what()));
        }
    }

    // The walk: every file that passes the filters, in any order, and every
    // folder that could not be read (its files might have passed).
    std::vector<std::string> files;
    UnreadFolders folders;
    std::mutex files_mu;
    const std::size_t root_strip = root_s.empty() || root_s.back() == '/' ? root_s.size() : root_s.size() + 1;
    // A walk the abort cut short leaves files out, anywhere in the sorted
    // order: nothing found is then the whole answer.
    bool aborted = !walk::walk_parallel(root_s, walk::default_walk_threads(), token, [&](const std::string& path) {
        if (filter) {
            const std::string_view rel =
                path.size() > root_s.size() ? std::string_view(path).substr(root_strip) : std::string_view();
            if (!filter->matches(rel) && !filter->matches(path)) return true;
        }
        std::lock_guard lock(files_mu);
        files.push_back(path);
        return true;
    }, [&](const std::string& path, const std::string& why) {
        std::lock_guard lock(files_mu);
        files.push_back(path);
        folders.emplace(path, why);
    });
    std::sort(files.begin(), files.end(), display::component_less);

    const std::size_t n = files.size();
    std::size_t workers = 1;
    if (n >= kParallelFrom) {
        const unsigned hw = ralo_runtime::available_parallelism();
        workers = hw == 0 ? 1 : std::min<std::size_t>({hw, n, kMaxSearchThreads});
    }
    std::vector<GrepChunk> chunks;
    if (workers == 1) {
        chunks.push_back(search_grep_chunk(*matcher, files, 0, n, cwd, context, limit, token, &folders));
    } else {
        const std::size_t size = (n + workers - 1) / workers;
        chunks.resize(workers);
        std::vector<std::thread> threads;
        std::exception_ptr failure;
        std::mutex failure_mu;
        // Every started thread is joined, also when starting a later one fails.
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{threads};
        for (std::size_t w = 0; w < workers; ++w) {
            const std::size_t b = std::min(n, w * size), e = std::min(n, b + size);
            threads.emplace_back([&, w, b, e] {
                try {
                    chunks[w] = search_grep_chunk(*matcher, files, b, e, cwd, context, limit, token, &folders);
                } catch (...) {
                    std::lock_guard l(failure_mu);
                    if (!failure) failure = std::current_exception();
                }
            });
        }
        for (auto& t : threads) t.join();
        if (failure) std::rethrow_exception(failure);
    }

    // Chunks are consecutive runs of the sorted list: concatenating them
    // gives the first matches of the whole list. A chunk the abort cut short
    // ends the merge, so what is shown is the start of the whole answer.
    std::string text;
    // Where each shown match ends in the text, to count those a cut keeps.
    std::vector<std::size_t> match_ends;
    std::uint64_t m = 0;
    bool any = false, lines_cut = false;
    std::vector<const GrepRecord*> skipped;
    for (const auto& chunk : chunks) {
        for (const auto& r : chunk.records) {
            if (m >= limit) break;
            if (r.skipped != Skipped::no) {
                skipped.push_back(&r);
                continue;
            }
            if (any) text += '\n';
            any = true;
            const char sep = r.is_match ? ':' : '-';
            text += r.path;
            text += sep;
            text += std::to_string(r.line_number);
            text += sep;
            text += r.text;
            if (r.line_truncated) lines_cut = true;
            if (!r.is_match) continue;
            match_ends.push_back(text.size());
            if (++m >= limit) break;
        }
        if (m >= limit) break;
        if (chunk.aborted) {
            aborted = true;
            break;
        }
    }
    if (!any && aborted) return abortable_job::cut_short(std::string(kAbortedBeforeAnyMatch) + skipped_notices(skipped));
    // Files the search could not read whole and folders it could not read
    // may hold matches: nothing found is then no answer, and the call says
    // so as a failed one.
    if (!any && any_unread(skipped))
        return abortable_job::cut_short("No matches found in what could be searched" + skipped_notices(skipped));
    if (!any) return ToolResult::text("No matches found" + skipped_notices(skipped));

    const auto cut = tr::truncate_head(text, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    std::string answer = cut.content + skipped_notices(skipped);
    // A cut answer says how many matches it shows; the match limit notice
    // would claim the limit's worth, and raising the limit shows no more.
    if (cut.truncated) {
        answer += display::shown_notice(cut, display::entries_within(match_ends, cut.content.size()), m, m >= limit,
                                        "matches", "");
        answer += "\n\n[Output truncated. Narrow the search or use a more specific path.]";
    } else if (m >= limit) {
        answer += fmt::format("\n\n[Match limit of {} reached. Narrow the pattern or raise limit.]", limit);
    }
    Json details = Json::object();
    details["matchLimitReached"] = m >= limit ? Json(limit) : Json(nullptr);
    details["linesTruncated"] = lines_cut;
    details["truncation"] = cut.truncated ? cut.to_json() : Json(nullptr);
    ToolResult result = aborted ? abortable_job::cut_short(std::move(answer) + "\n\n" + abortable_job::kAbortedNotice)
                                : ToolResult::text(answer);
    result.details = std::move(details);
    return result;
}

std::string GrepTool::description() const {
    return "Search file contents for a pattern (regex or literal string). Respects .gitignore. Returns matching "
           "lines with file paths and line numbers.";
}

Json GrepTool::parameters() const {
    Json props = Json::object();
    props["pattern"] = schema::property("string", "Search pattern (regex or literal string)");
    props["path"] = schema::property("string", "Directory or file to search (default: current directory)");
    props["glob"] = schema::property("string", "Filter files by glob pattern, e.g. '*.rs' or '**/*.spec.ts'");
    props["ignoreCase"] = schema::property("boolean", "Case-insensitive search (default: false)");
    props["literal"] = schema::property("boolean", "Treat pattern as literal string instead of regex (default: false)");
    props["context"] = schema::property("number", "Number of lines to show before and after each match (default: 0)");
    props["limit"] = schema::property("number", "Maximum number of matches to return (default: 100)");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(props);
    schema["required"] = Json::array({"pattern"});
    return schema;
}

ralo_runtime::Task<ToolResult> GrepTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                 ralo_agent::tool::ToolUpdateFn) const {
    namespace a = ralo_agent::tools::args;
    std::string pattern = a::string_or(arguments, "pattern", "");
    const std::string path = a::string_or(arguments, "path", ".");
    std::optional<std::string> glob = a::string_of(arguments, "glob");
    const bool ignore_case = a::bool_or(arguments, "ignoreCase", false);
    const bool literal = a::bool_or(arguments, "literal", false);
    const std::uint64_t context = a::count_or(arguments, "context", 0);
    const std::uint64_t limit = a::count_or(arguments, "limit", 100);
    std::filesystem::path root = ralo_agent::tools::path::resolve(cwd_, path);
    // The job owns everything it reads, as it may outlive the call.
    auto job = [cwd = cwd_, root = std::move(root), pattern = std::move(pattern), glob = std::move(glob), ignore_case,
                literal, context, limit, token = cancel] {
        return run_grep(cwd, root, pattern, glob, ignore_case, literal, context, limit, token);
    };
    co_return co_await abortable_job::run(std::move(job), std::move(cancel));
}

}  // namespace ralo_coding::tools::grep
