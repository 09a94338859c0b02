/*
 * Reads a file for the tool call and returns either a window of its lines or a whole image. The
 * call's arguments become a Request, which read_file handles inside a blocking job: it opens the
 * file, looks at the first bytes, and then either encodes everything as an image or rewinds and
 * collects lines. Collection stops soon after a limit is passed, and truncate_head makes the exact
 * cut. The notice added to the text names the offset at which the next call continues. Failures
 * leave as thrown errors.
 */
#include "ralo_agent/tools/read.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ralo_agent::tools::read {

namespace tr = truncate;
using ralo_runtime::Error;

namespace {

// Enough for every signature test in detect_image_mime, the longest of which asks for 13 bytes.
constexpr std::size_t kHeadBytes = 16;
// One line more than may be shown, so that truncate_head can see that the line limit was passed.
constexpr std::uint64_t kMaxCollected = tr::DEFAULT_MAX_LINES + 1;

// Owns the descriptor, so each return and throw in read_file closes it. Copying is deleted because
// two owners would close the same number twice.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// One read, retried when interrupted; throws the bare system error text.
std::size_t read_some(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) throw ralo_runtime::os_error(errno);
    }
}

// Lines through a fixed buffer: each line with its "\n" when it has one.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(8192) {}

    // False at the end of the file.
    bool next(std::string& line) {
        line.clear();
        for (;;) {
            // Refills only when the buffer is used up. What was left of it is already in the line,
            // so a line may be longer than the buffer and span several reads.
            if (pos_ == len_) {
                len_ = read_some(fd_, buf_.data(), buf_.size());
                pos_ = 0;
                // A last piece without "\n" still counts as a line; the call after it reads
                // nothing, finds the line empty and returns false.
                if (len_ == 0) return !line.empty();
            }
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl) {
                const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
                line.append(start, n);
                pos_ += n;
                return true;
            }
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
    }

private:
    int fd_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
};

struct Request {
    std::string shown;  // the path as given
    std::filesystem::path path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

// The descriptor stands just after the bytes in head, so appending the rest gives the complete
// file. Neither the line and byte limits nor offset and limit apply to images.
ToolResult read_image(int fd, std::string head, std::string_view mime) {
    struct stat st {};
    // The size only reserves memory; the loop reads to the end of the file whatever fstat says.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) head.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const std::size_t n = read_some(fd, buf, sizeof buf);
        if (n == 0) break;
        head.append(buf, n);
    }
    ToolResult r;
    r.content.push_back(tool::ContentBlock::text(fmt::format("Read image file [{}]", mime)));
    r.content.push_back(tool::ContentBlock::image(ralo_runtime::base64_encode(head), std::string(mime)));
    return r;
}

ToolResult read_file(const Request& req, const ralo_runtime::CancellationToken& token) {
    const auto cannot = [&](int err) {
        return Error(fmt::format("Could not read file: {}. {}", req.shown, ralo_runtime::os_error_text(err)));
    };
    int raw;
    do {
        raw = ::open(req.path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throw cannot(errno);
    File file(raw);

    std::string head(kHeadBytes, '\0');
    ssize_t got;
    do {
        got = ::read(file.get(), head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    // Opening a directory for reading succeeds on Linux and fails only at this read, so the error
    // is worded like a failed open.
    if (got < 0) throw cannot(errno);
    head.resize(static_cast<std::size_t>(got));

    // Offsets count from 1, and 0 or none means the first line: offset 5 gives skip 4 and start 5.
    const std::uint64_t skip = req.offset && *req.offset > 0 ? *req.offset - 1 : 0;
    const std::uint64_t start = skip + 1;
    if (head.empty()) {
        if (skip > 0) throw Error(fmt::format("Offset {} is beyond end of file (0 lines total)", start));
        return ToolResult::text("");
    }
    if (const auto mime = detect_image_mime(head)) return read_image(file.get(), std::move(head), *mime);

    // The signature check consumed the first bytes, and without the rewind the first line would
    // lack them. Input that cannot seek, such as a pipe, fails here.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
    const std::uint64_t cap = req.limit.value_or(kMaxCollected);
    std::vector<std::string> collected;
    std::uint64_t n = 0, size = 0;
    bool more = false, ended_with_lf = false;
    // Asked before a line is added, so the total can pass the byte limit by that one line. The
    // line test holds even when the caller's limit is larger than the tool's own.
    const auto room = [&] {
        return collected.size() < cap && collected.size() <= tr::DEFAULT_MAX_LINES && size <= tr::DEFAULT_MAX_BYTES;
    };
    LineReader reader(file.get());
    std::string line;
    bool at_end = true;
    while (reader.next(line)) {
        // Checked for each line, skipped ones included, so a read with a far offset can be stopped
        // too.
        if (token.is_cancelled()) throw Error("Read cancelled");
        ++n;
        // Skipped lines are still counted, because the error for an offset past the end reports
        // the total.
        if (n <= skip) continue;
        if (!room()) {
            more = true;
            at_end = false;
            break;
        }
        // The ending is taken off, "\r\n" as well as "\n", and the lines are later joined with
        // "\n" alone. A lone "\r" inside a line stays.
        ended_with_lf = !line.empty() && line.back() == '\n';
        if (ended_with_lf) {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        size += line.size() + 1;
        collected.push_back(ralo_runtime::json::utf8_lossy(line));
    }
    // A final "\n" counts as opening one more, empty line: "a\nb\n" collects "a", "b" and "", and
    // joining them gives the final "\n" back.
    if (at_end && ended_with_lf && !collected.empty()) {
        ++n;
        if (n > skip) {
            if (room()) collected.emplace_back();
            else more = true;
        }
    }
    // Nothing collected is not enough for an error: with a limit of 0 the loop stops at line skip
    // + 1, so n is above skip. Offset 10 in a file of 3 lines ends with n = 3 against skip = 9 and
    // throws.
    if (collected.empty() && skip >= n)
        throw Error(fmt::format("Offset {} is beyond end of file ({} lines total)", *req.offset, n));

    std::string text;
    for (std::size_t i = 0; i < collected.size(); ++i) {
        if (i > 0) text += '\n';
        text += collected[i];
    }
    const auto cut = tr::truncate_head(text, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    // The last line shown, counted in the whole file: start 101 with 50 lines kept gives 150, so
    // the notice continues at 151.
    const std::uint64_t end = start + cut.outputLines - 1;
    const auto with_details = [&](std::string body) {
        ToolResult r = ToolResult::text(body);
        r.details = Json::object();
        r.details["truncation"] = cut.to_json();
        return r;
    };
    // Tested first, since not even one line fits: the result is a shell command for that line
    // instead of content.
    if (cut.firstLineExceedsLimit)
        return with_details(fmt::format("[Line {} is {}, exceeds {} limit. Use bash: sed -n '{}p' {} | head -c {}]",
                                        start, tr::format_size(collected.front().size()),
                                        tr::format_size(tr::DEFAULT_MAX_BYTES), start, req.shown,
                                        tr::DEFAULT_MAX_BYTES));
    if (cut.truncated && cut.truncatedBy == tr::TruncatedBy::Lines)
        return with_details(
            fmt::format("{}\n\n[Showing lines {}-{}. Use offset={} to continue.]", cut.content, start, end, end + 1));
    if (cut.truncated)
        return with_details(fmt::format("{}\n\n[Showing lines {}-{} ({} limit). Use offset={} to continue.]",
                                        cut.content, start, end, tr::format_size(tr::DEFAULT_MAX_BYTES), end + 1));
    // Reached only when the tool's own limits cut nothing, so the caller's limit ended the window.
    // Offset 41 with 20 lines collected continues at 61.
    if (req.limit && more)
        return ToolResult::text(fmt::format("{}\n\n[More lines remain. Use offset={} to continue.]", cut.content,
                                            start + collected.size()));
    return ToolResult::text(cut.content);
}

}  // namespace

// The returned view points to a string literal, so it outlives the bytes passed in.
std::optional<std::string_view> detect_image_mime(std::string_view h) {
    if (h.size() >= 4 && h.starts_with("\x89PNG")) return "image/png";
    if (h.size() >= 3 && h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (h.size() >= 4 && h.starts_with("GIF8")) return "image/gif";
    // RIFF is a container shared with other formats, so the tag at bytes 8 to 11 decides. The size
    // test also keeps substr from throwing on short input.
    if (h.size() >= 13 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

std::string ReadTool::description() const {
    return fmt::format(
        "Read the contents of a file. Supports text files and images (jpg, png, gif, webp). Images are sent as "
        "attachments. For text files, output is truncated to {} lines or {}KB (whichever is hit first). Use "
        "offset/limit for large files. When you need the full file, continue with offset until complete.",
        tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES / 1024);
}

Json ReadTool::parameters() const {
    Json props = Json::object();
    props["path"] = schema::property("string", "Path to the file to read (relative or absolute)");
    props["offset"] = schema::property("number", "Line number to start reading from (1-indexed)");
    props["limit"] = schema::property("number", "Maximum number of lines to read");
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"path"});
    return s;
}

// Arguments that are not an object pass through unchanged. Each key is looked up afresh, as an
// erase may invalidate earlier iterators.
Json ReadTool::prepare_arguments(Json arguments) const {
    if (!arguments.is_object()) return arguments;
    for (const char* key : {"offset", "limit"}) {
        const auto it = arguments.find(key);
        if (it != arguments.end() && it->is_null()) arguments.erase(key);
    }
    return arguments;
}

ralo_runtime::Task<ToolResult> ReadTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                 tool::ToolUpdateFn) const {
    Request req;
    req.shown = args::string_or(arguments, "path", "");
    req.path = path::resolve(cwd_, req.shown);
    req.offset = args::count(args::member(arguments, "offset"));
    req.limit = args::count(args::member(arguments, "limit"));
    // The job owns its request and token and uses nothing of the tool object, since the path was
    // resolved beforehand.
    auto job = [req = std::move(req), token = std::move(cancel)] { return read_file(req, token); };
    co_return co_await ralo_runtime::spawn_blocking(std::move(job));
}

}  // namespace ralo_agent::tools::read
