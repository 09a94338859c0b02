#include "ralo_agent/tools/read.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ralo_agent::tools::read {

namespace tr = truncate;
using ralo_runtime::Error;

namespace {

constexpr std::size_t kHeadBytes = 16;
constexpr std::uint64_t kMaxCollected = tr::DEFAULT_MAX_LINES + 1;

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
// The token is looked at before every block, so a long line or a long run
// of skipped lines never outlasts an abort; the bytes read are bounded.
class LineReader {
public:
    LineReader(int fd, const ralo_runtime::CancellationToken& token, const ReadLimits& limits)
        : fd_(fd), token_(token), limits_(limits), buf_(8192) {}

    // Whether any byte is left to read.
    bool more() {
        if (pos_ == len_) fill();
        return len_ > 0;
    }

    // False at the end of the file. Without `keep` the line's bytes are
    // counted but not kept (`line` holds at most its line feed), and only
    // kept lines are bounded by the line limit.
    bool next(std::string& line, bool keep) {
        line.clear();
        std::uint64_t length = 0;
        for (;;) {
            if (pos_ == len_) {
                fill();
                if (len_ == 0) return length > 0;
            }
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            const std::size_t n =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
            length += n;
            if (keep && length > limits_.line_bytes) throw LineTooLong{};
            if (keep) line.append(start, n);
            else if (nl) line.assign(1, '\n');
            pos_ += n;
            if (nl) return true;
        }
    }

    struct LineTooLong {};
    struct ReadLimitReached {};

private:
    void fill() {
        if (token_.is_cancelled()) throw Error("Read cancelled");
        if (consumed_ >= limits_.read_bytes) throw ReadLimitReached{};
        len_ = read_some(fd_, buf_.data(), buf_.size());
        consumed_ += len_;
        pos_ = 0;
    }

    int fd_;
    const ralo_runtime::CancellationToken& token_;
    const ReadLimits& limits_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t consumed_ = 0;
};

struct Request {
    std::string shown;  // the path as given
    std::filesystem::path path;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    ReadLimits limits;
};

ToolResult read_image(const Request& req, int fd, std::string head, std::string_view mime) {
    // The image is sent whole, so it is bounded whole; an image read is never
    // cut short by an abort.
    try {
        ralo_ai::read_rest(fd, head, req.limits.image_bytes);
    } catch (const ralo_ai::FileTooLarge& e) {
        throw Error(fmt::format("Could not read file: {}. The image is {}, more than the {} an image may have",
                                req.shown, tr::format_size(e.size), tr::format_size(req.limits.image_bytes)));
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
    try {
        raw = ralo_runtime::open_for_reading(req.path);
    } catch (const Error& e) {
        throw Error(fmt::format("Could not read file: {}. {}", req.shown, e.message()));
    }
    File file(raw);

    std::string head(kHeadBytes, '\0');
    ssize_t got;
    do {
        got = ::read(file.get(), head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw cannot(errno);
    head.resize(static_cast<std::size_t>(got));

    const std::uint64_t skip = req.offset && *req.offset > 0 ? *req.offset - 1 : 0;
    const std::uint64_t start = skip + 1;
    if (head.empty()) {
        if (skip > 0) throw Error(fmt::format("Offset {} is beyond end of file (0 lines total)", start));
        return ToolResult::text("");
    }
    if (const auto mime = detect_image_mime(head)) return read_image(req, file.get(), std::move(head), *mime);

    if (::lseek(file.get(), 0, SEEK_SET) < 0) throw ralo_runtime::os_error(errno);
    const std::uint64_t cap = req.limit.value_or(kMaxCollected);
    std::vector<std::string> collected;
    std::uint64_t n = 0, size = 0;
    bool more = false, ended_with_lf = false;
    // Collection goes on until the joined lines are past the byte limit
    // (`size` counts one line feed more than they hold), so a page that
    // stops for its size is always one that truncate_head cuts and
    // announces: text of exactly the limit with lines after it never
    // passes for the whole file.
    const auto room = [&] {
        return collected.size() < cap && collected.size() <= tr::DEFAULT_MAX_LINES &&
               size <= tr::DEFAULT_MAX_BYTES + 1;
    };
    LineReader reader(file.get(), token, req.limits);
    std::string line;
    bool at_end = true;
    for (;;) {
        try {
            if (n >= skip && !room()) {
                // Whether a line follows is all that matters now: its bytes
                // are not read.
                if (!reader.more()) break;
                if (token.is_cancelled()) throw Error("Read cancelled");
                ++n;
                more = true;
                at_end = false;
                break;
            }
            if (!reader.next(line, n >= skip)) break;
        } catch (const LineReader::LineTooLong&) {
            throw Error(fmt::format("Could not read file: {}. Line {} is longer than {}. Use bash: sed -n '{}p' {} | "
                                    "head -c {}",
                                    req.shown, n + 1, tr::format_size(req.limits.line_bytes), n + 1, req.shown,
                                    tr::DEFAULT_MAX_BYTES));
        } catch (const LineReader::ReadLimitReached&) {
            throw Error(fmt::format("Could not read file: {}. Stopped after reading {} at line {}. Use bash "
                                    "(tail or sed -n) for lines this far into the file",
                                    req.shown, tr::format_size(req.limits.read_bytes), n + 1));
        }
        if (token.is_cancelled()) throw Error("Read cancelled");
        ++n;
        if (n <= skip) continue;
        ended_with_lf = !line.empty() && line.back() == '\n';
        if (ended_with_lf) {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
        }
        size += line.size() + 1;
        collected.push_back(ralo_runtime::json::utf8_lossy(line));
    }
    // The page reached the end of a file that ends with a line feed: the
    // page ends with it too. The empty text after that line feed is no line
    // of its own, so it is neither cut nor announced as one that remains.
    const bool final_lf = at_end && ended_with_lf && !collected.empty();
    if (collected.empty() && skip >= n)
        throw Error(fmt::format("Offset {} is beyond end of file ({} lines total)", *req.offset, n));

    std::string text;
    for (std::size_t i = 0; i < collected.size(); ++i) {
        if (i > 0) text += '\n';
        text += collected[i];
    }
    const auto cut = tr::truncate_head(text, tr::DEFAULT_MAX_LINES, tr::DEFAULT_MAX_BYTES);
    const std::uint64_t end = start + cut.outputLines - 1;
    const auto with_details = [&](std::string body) {
        ToolResult r = ToolResult::text(body);
        r.details = Json::object();
        r.details["truncation"] = cut.to_json();
        return r;
    };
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
    // Lines left unshown are always announced: without a limit, collection
    // stops only past a limit that truncate_head has just cut at.
    assert(!more || req.limit);
    if (more)
        return ToolResult::text(fmt::format("{}\n\n[More lines remain. Use offset={} to continue.]", cut.content,
                                            start + collected.size()));
    return ToolResult::text(final_lf ? cut.content + "\n" : cut.content);
}

}  // namespace

std::optional<std::string_view> detect_image_mime(std::string_view h) {
    if (h.size() >= 4 && h.starts_with("\x89PNG")) return "image/png";
    if (h.size() >= 3 && h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (h.size() >= 4 && h.starts_with("GIF8")) return "image/gif";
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
    req.limits = limits_;
    auto job = [req = std::move(req), token = cancel] { return read_file(req, token); };
    auto read = ralo_runtime::spawn_blocking(std::move(job));
    // Already cancelled: the read runs to its own end (an image still
    // completes). Otherwise an abort never waits on the file: the read's
    // result is abandoned and the job, which looks at the token between
    // blocks, stops by itself.
    if (cancel.is_cancelled()) co_return co_await std::move(read);
    auto done = co_await ralo_runtime::race(cancel, std::move(read));
    if (!done) throw Error("Read cancelled");
    co_return std::move(*done);
}

}  // namespace ralo_agent::tools::read
