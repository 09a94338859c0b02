#include "ralo_agent/tools/edit.hpp"

#include "ralo_agent/diff.hpp"
#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_agent/tools/mutation_queue.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace ralo_agent::tools::edit {

using ralo_runtime::Error;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The whole file as UTF-8 text, looking at the token before every block.
// Throws ralo_ai::FileTooLarge, ralo_ai::ReadStopped, or the error text
// alone.
std::string read_text(const std::filesystem::path& path, std::uint64_t max_bytes,
                      const ralo_runtime::CancellationToken& token) {
    std::string text = ralo_ai::read_bounded(path, max_bytes, &token);
    if (!ralo_runtime::json::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

Json edits_schema() {
    Json item_props = Json::object();
    item_props["oldText"] =
        schema::property("string", "Exact text for one targeted replacement. It must be unique in the original file.");
    item_props["newText"] = schema::property("string", "Replacement text for this targeted edit.");
    Json items = Json::object();
    items["type"] = "object";
    items["properties"] = std::move(item_props);
    items["required"] = Json::array({"oldText", "newText"});
    Json edits = schema::property("array",
                                  "One or more targeted replacements. Each edit is matched against the original "
                                  "file, not incrementally. Do not include overlapping or nested edits.");
    edits["items"] = std::move(items);
    return edits;
}

// Where one edit's oldText stands, [start, end), and which edit it is.
struct EditRange {
    std::size_t start, end, index;
};

// The edits' ranges in the normalised text `n`, in file order. Throws
// naming the first edit that is empty, missing, ambiguous or overlapping.
std::vector<EditRange> locate_edits(const std::string& n, const std::vector<Edit>& edits) {
    std::vector<EditRange> ranges;
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const std::string& old_text = edits[i].old_text;
        if (old_text.empty()) throw Error(fmt::format("edits[{}].oldText must not be empty", i));
        const std::size_t start = n.find(old_text);
        if (start == std::string::npos)
            throw Error(fmt::format("edits[{}].oldText not found in file. Make sure it matches the file content "
                                    "exactly, including whitespace.\nSearched for:\n{}",
                                    i, old_text));
        const std::size_t end = start + old_text.size();
        if (n.find(old_text, end) != std::string::npos)
            throw Error(fmt::format("edits[{}].oldText matches multiple locations in the file. Add surrounding "
                                    "context to make it unique.\nSearched for:\n{}",
                                    i, old_text));
        for (const EditRange& r : ranges)
            if (r.start < end && start < r.end)
                throw Error(fmt::format("edits[{}] overlaps another edit. Merge overlapping changes into a single edit.",
                                        i));
        ranges.push_back(EditRange{start, end, i});
    }
    std::sort(ranges.begin(), ranges.end(), [](const EditRange& a, const EditRange& b) { return a.start < b.start; });
    return ranges;
}

// `text` with each range replaced by the piece of its edit.
std::string splice(std::string_view text, const std::vector<EditRange>& ranges, const std::vector<std::string>& pieces) {
    std::string out;
    std::size_t pos = 0;
    for (const EditRange& r : ranges) {
        out.append(text.substr(pos, r.start - pos));
        out.append(pieces[r.index]);
        pos = r.end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string apply_edits(const std::string& n, const std::vector<Edit>& edits) {
    std::vector<std::string> pieces;
    for (const Edit& e : edits) pieces.push_back(e.new_text);
    return splice(n, locate_edits(n, edits), pieces);
}

std::string EditTool::description() const {
    return "Edit a single file using exact text replacement. Every edits[].oldText must match a unique, "
           "non-overlapping region of the original file. If two changes affect the same block or nearby lines, "
           "merge them into one edit instead of emitting overlapping edits. Do not include large unchanged regions "
           "just to connect distant changes.";
}

Json EditTool::parameters() const {
    Json props = Json::object();
    props["path"] = schema::property("string", "Path to the file to edit (relative or absolute)");
    props["edits"] = edits_schema();
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"path", "edits"});
    return s;
}

Json EditTool::prepare_arguments(Json arguments) const {
    if (!arguments.is_object()) return arguments;
    auto it = arguments.find("edits");
    if (it != arguments.end() && it->is_string()) {
        // The system's strict parser, with its depth limit: a text that
        // does not parse stays as it is.
        try {
            Json parsed = ralo_runtime::json::parse(it->get<std::string>());
            if (parsed.is_array()) *it = std::move(parsed);
        } catch (const std::exception&) {
        }
    }
    it = arguments.find("edits");
    const bool have_edits = it != arguments.end() && it->is_array() && !it->empty();
    const auto old_it = arguments.find("oldText");
    const auto new_it = arguments.find("newText");
    if (!have_edits && old_it != arguments.end() && old_it->is_string() && new_it != arguments.end() &&
        new_it->is_string()) {
        Json one = Json::object();
        one["oldText"] = *old_it;
        one["newText"] = *new_it;
        arguments["edits"] = Json::array({std::move(one)});
    }
    arguments.erase("oldText");
    arguments.erase("newText");
    return arguments;
}

ralo_runtime::Task<ToolResult> EditTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                 tool::ToolUpdateFn) const {
    const std::string shown = args::string_or(arguments, "path", "");
    std::vector<Edit> edits;
    if (const Json& list = args::member(arguments, "edits"); list.is_array()) {
        for (const Json& e : list) edits.push_back(Edit{args::string_or(e, "oldText", ""), args::string_or(e, "newText", "")});
    }
    if (auto o = args::string_of(arguments, "oldText"), n = args::string_of(arguments, "newText"); o && n)
        edits.push_back(Edit{std::move(*o), std::move(*n)});
    if (edits.empty())
        throw Error("Edit tool input is invalid. edits must contain at least one replacement.");

    const std::filesystem::path target = path::resolve(cwd_, shown);
    auto guard = co_await ralo_runtime::race(cancel, mutation_queue::lock_path(target));
    if (!guard || cancel.is_cancelled()) throw Error("Operation aborted");

    const auto failed = [&shown](std::string_view why) {
        return Error(fmt::format("Could not edit file: {}. {}", shown, why));
    };
    std::optional<std::string> read;
    {
        auto job = [target, max = limits_.file_bytes, cancel] {
            file_write::refuse_stopped_change(target);
            return read_text(target, max, cancel);
        };
        // An abort never waits on the file: the read is abandoned and stops
        // by itself at its next block.
        auto reading = ralo_runtime::spawn_blocking(std::move(job));
        try {
            read = co_await ralo_runtime::race(cancel, std::move(reading));
        } catch (const ralo_ai::ReadStopped&) {
        } catch (const ralo_ai::FileTooLarge& e) {
            throw failed(fmt::format("The file is {}, more than the {} a file may have to be edited. Use bash for "
                                     "files this large",
                                     truncate::format_size(e.size), truncate::format_size(limits_.file_bytes)));
        } catch (const Error& e) {
            throw failed(e.message());
        } catch (const std::exception&) {
            throw failed("background task failed");
        }
    }
    if (!read) throw Error("Operation aborted");
    std::string text = std::move(*read);
    const file_write::ReadBefore read_before = file_write::read_before(text);
    const bool bom = text.size() >= 3 && std::string_view(text).starts_with(kBom);
    if (bom) text.erase(0, 3);
    std::size_t crlf = 0, lf = 0, cr = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ++cr;
        if (text[i] != '\n') continue;
        if (i > 0 && text[i - 1] == '\r') ++crlf;
        else ++lf;
    }
    // Edits are matched with every CR LF pair read as a line feed. Where
    // those line feeds stand in the normalised text maps its offsets back to
    // the file's, so that the file is written with only the matched ranges
    // changed: every other byte, the line endings of the lines around them
    // included, stays as it was.
    std::vector<std::size_t> pairs;  // offsets in `normalized` of line feeds that were CR LF
    std::string normalized;
    if (crlf > 0) {
        pairs.reserve(crlf);
        normalized.reserve(text.size() - crlf);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                pairs.push_back(normalized.size());
                normalized += '\n';
                ++i;
            } else {
                normalized += text[i];
            }
        }
    } else {
        // Without a CR LF pair the text is already normalised: no copy.
        normalized = std::move(text);
        text = std::string();
    }
    const std::vector<EditRange> ranges = locate_edits(normalized, edits);
    // A newText takes the file's dominant line ending (LF, CR LF or a lone
    // CR), whichever ending it was written with (a newText echoing the
    // file's CR LF must not double its carriage returns); a tie takes line
    // feeds before CR LF, and a file without line ends line feeds. A lone
    // carriage return of a newText stays.
    const bool cr_file = cr > lf && cr > crlf;
    const bool crlf_file = !cr_file && crlf > lf;
    std::vector<std::string> pieces;
    pieces.reserve(edits.size());
    for (const Edit& e : edits) {
        pieces.push_back(replace_all(e.new_text, "\r\n", "\n"));
        if (cr_file) pieces.back() = replace_all(pieces.back(), "\n", "\r");
    }
    std::string changed = splice(normalized, ranges, pieces);
    std::string out = bom ? std::string(kBom) : std::string();
    if (crlf == 0) {
        assert(!crlf_file);
        out += changed;
    } else {
        const auto in_file = [&pairs](std::size_t at) {
            return at + static_cast<std::size_t>(std::lower_bound(pairs.begin(), pairs.end(), at) - pairs.begin());
        };
        std::vector<EditRange> file_ranges;
        file_ranges.reserve(ranges.size());
        for (const EditRange& r : ranges) file_ranges.push_back(EditRange{in_file(r.start), in_file(r.end), r.index});
        if (crlf_file)
            for (std::string& piece : pieces) piece = replace_all(piece, "\n", "\r\n");
        out += splice(text, file_ranges, pieces);
        text = std::string();
        pairs = std::vector<std::size_t>();
    }
    if (cancel.is_cancelled()) throw Error("Operation aborted");

    // The diff is worked out before the write, on the blocking pool and
    // watching the token: an abort during it leaves the file as it was and
    // is reported as such. The job owns the texts it reads, as it may
    // outlive this call.
    const auto texts = std::make_shared<const std::pair<std::string, std::string>>(std::move(normalized),
                                                                                   std::move(changed));
    diff::UnifiedDiff d;
    {
        auto job = [texts, cancel, old_name = "a/" + shown, new_name = "b/" + shown] {
            diff::Bound bound;
            bound.stop = [cancel] { return cancel.is_cancelled(); };
            return diff::unified(texts->first, texts->second, old_name, new_name, 3, bound);
        };
        // As with the read, an abort does not wait for the diff.
        auto work = ralo_runtime::spawn_blocking(std::move(job));
        std::optional<diff::UnifiedDiff> done;
        try {
            done = co_await ralo_runtime::race(cancel, std::move(work));
        } catch (const diff::Stopped&) {
        }
        if (!done) throw Error("Operation aborted");
        d = std::move(*done);
    }
    if (cancel.is_cancelled()) throw Error("Operation aborted");

    {
        auto job = [target, out = std::move(out), read_before] {
            file_write::replace_contents(target, out, read_before);
        };
        try {
            co_await ralo_runtime::spawn_blocking(std::move(job));
        } catch (const Error& e) {
            throw failed(e.message());
        } catch (const std::exception&) {
            throw failed("background task failed");
        }
    }

    ToolResult result = ToolResult::text(fmt::format("Successfully replaced {} block(s) in {}.", edits.size(), shown));
    result.details = Json::object();
    result.details["diff"] = d.text;
    result.details["patch"] = d.text;
    result.details["firstChangedLine"] = d.first_changed_line ? Json(*d.first_changed_line) : Json(nullptr);
    co_return result;
}

}  // namespace ralo_agent::tools::edit
