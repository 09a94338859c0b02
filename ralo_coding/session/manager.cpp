// Where session files live and how they are created, opened, listed,
// appended to and copied.

#include "ralo_coding/session/manager.hpp"

#include "ralo_coding/session/child_file.hpp"
#include "ralo_coding/session/merge.hpp"

#include "ralo_agent/tools/truncate.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace rj = ralo_runtime::json;
namespace stdfs = std::filesystem;

namespace ralo_coding::session::manager {

using namespace entry;  // NOLINT: this module's record types
using file_check::is_blank_line;
using file_check::mark_of;

namespace {

using ralo_runtime::Error;

// Session folders are private to the user, and so are the files in them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
std::string lossy(const stdfs::path& p) { return ralo_runtime::path_text(p); }

using FileId = std::pair<std::uint64_t, std::uint64_t>;

FileId id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The status of what `path` itself names (a link is not followed); none
// when nothing is there. Error: "stat {path}" over the OS error.
std::optional<struct stat> status_at(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    throw ralo_runtime::os_error(errno, fmt::format("stat {}", path.string()));
}

Error too_large_error(const stdfs::path& path) {
    return Error(fmt::format("the session file would pass the {} MiB a session file may have; the entry is kept in "
                             "memory only",
                             kMaxFileBytes >> 20))
        .context(fmt::format("write {}", path.string()));
}

// The parent of a path as a path walk sees it: none for a root or an empty
// path; a bare name's parent is the empty path.
std::optional<stdfs::path> parent_of(const stdfs::path& p) {
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

// The whole file, or the OS error (no context). Only a regular file is read
// (a FIFO is never waited on), and no more than `kMaxFileBytes`, also when
// the file grows while it is read. `st` gets the file's status.
std::string read_whole_file(const stdfs::path& path, struct stat& st) {
    ralo_runtime::fs_detail::Fd fd(ralo_runtime::open_for_reading(path));
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    if (S_ISDIR(st.st_mode)) throw ralo_runtime::os_error(EISDIR);
    std::string out;
    try {
        ralo_ai::read_rest(fd.get(), out, kMaxFileBytes);
    } catch (const ralo_ai::FileTooLarge&) {
        throw Error(fmt::format("file is larger than the {} MiB a session file may have", kMaxFileBytes >> 20));
    }
    return out;
}

// Calls f(line) for every line of `text` split at line feeds, a carriage
// return before the line feed removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        start = end + 1;
    }
}

std::string file_name_for(const std::string& session_id) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    return fmt::format("{}_{}.jsonl", stamp, session_id);
}

// The first 120 characters (Unicode scalar values) of valid UTF-8 text.
std::string preview_of(std::string_view text) {
    std::size_t i = 0;
    for (int chars = 0; chars < 120 && i < text.size(); ++chars) {
        const std::size_t n = rj::utf8_sequence_length(text, i);
        i += n == 0 ? 1 : n;
    }
    return std::string(text.substr(0, i));
}

// The preview a "message" line offers: the text of a user message's
// content, or of its first text block.
std::optional<std::string> preview_from_line(std::string_view line) {
    rj::Value v;
    try {
        v = rj::parse(line);
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    const auto type = v.find("type");
    if (type == v.end() || *type != "message") return std::nullopt;
    const auto msg = v.find("message");
    if (msg == v.end() || !msg->is_object()) return std::nullopt;
    const auto role = msg->find("role");
    if (role == msg->end() || *role != "user") return std::nullopt;
    const auto content = msg->find("content");
    if (content == msg->end()) return std::nullopt;
    if (content->is_string()) return preview_of(content->get_ref<const std::string&>());
    if (!content->is_array()) return std::nullopt;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        const auto bt = block.find("type");
        if (bt == block.end() || *bt != "text") continue;
        const auto t = block.find("text");
        if (t != block.end() && t->is_string()) return preview_of(t->get_ref<const std::string&>());
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> name_from_line(std::string_view line) {
    rj::Value v;
    try {
        v = rj::parse(line);
    } catch (const rj::ReadError&) {
        return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    const auto type = v.find("type");
    if (type == v.end() || *type != "session_info") return std::nullopt;
    const auto name = v.find("name");
    if (name == v.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Whether a session file that could not be read may be a session of `cwd`:
// its header says so, or nothing can be read from it at all. A file without
// a session header, one of another directory, or one gone meanwhile is none.
bool may_be_session_of(const stdfs::path& path, const std::string& cwd) {
    try {
        const auto header = file_check::read_ends(path).header;
        return header && header->cwd == cwd;
    } catch (const Error&) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
    }
}

// Closes the append handle when a write is over, whichever way it ends.
struct CloseWhenDone {
    std::optional<ralo_runtime::AppendFile>& handle;
    explicit CloseWhenDone(std::optional<ralo_runtime::AppendFile>& h) : handle(h) {}
    CloseWhenDone(const CloseWhenDone&) = delete;
    CloseWhenDone& operator=(const CloseWhenDone&) = delete;
    ~CloseWhenDone() { handle.reset(); }
};

void warn_malformed(std::string_view why) {
    const std::string text = fmt::format("warning: skipping malformed session line: {}\n", why);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// ---------------------------------------------------------------- paths

stdfs::path default_session_dir() {
    const auto home = ralo_runtime::home_dir();
    return (home ? *home : stdfs::path(".")) / ".ralo" / "agent" / "sessions";
}

std::string cwd_slug(const stdfs::path& cwd) {
    std::string s = lossy(cwd);
    // An absolute path's folder ends in two dashes, as its leading separator
    // begins with two: /work/proj gives --work-proj--, C:\work gives -C--work-.
    const bool absolute = !s.empty() && s[0] == '/';
    std::replace_if(s.begin(), s.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
    return "-" + s + (absolute ? "--" : "-");
}

// ---------------------------------------------------------------- constructors

SessionManager SessionManager::in_memory(stdfs::path cwd) {
    SessionManager m;
    m.header_.type = "session";
    m.header_.version = 3;
    m.header_.id = new_session_id();
    m.header_.timestamp = iso_now();
    m.header_.cwd = lossy(cwd);
    m.session_dir_ = default_session_dir();
    m.cwd_ = std::move(cwd);
    return m;
}

SessionManager SessionManager::in_memory_with_entries(stdfs::path cwd, std::vector<SessionEntry> entries) {
    SessionManager m = in_memory(std::move(cwd));
    m.entries_.reserve(entries.size());
    m.index_.reserve(entries.size());
    for (auto& e : entries) {
        m.leaf_ = e.id();
        m.insert_entry(std::move(e));
    }
    return m;
}

SessionManager SessionManager::create(stdfs::path cwd, std::optional<stdfs::path> session_dir) {
    const stdfs::path dir = session_dir ? std::move(*session_dir) : default_session_dir();
    SessionManager m = in_memory(std::move(cwd));
    m.session_dir_ = dir;
    m.file_path_ = dir / cwd_slug(m.cwd_) / file_name_for(m.header_.id);
    m.target_ = *m.file_path_;
    return m;
}

SessionManager SessionManager::open(const stdfs::path& path) { return load(path); }

SessionManager SessionManager::load(const stdfs::path& path) {
    SessionText read = read_session(path);
    return from_text(path, std::move(read));
}

SessionManager::SessionText SessionManager::read_session(const stdfs::path& path) {
    try {
        ralo_runtime::refuse_nul(path.native());
    } catch (const Error& e) {
        throw e.context("open session");  // the path itself would cut the text short
    }
    // A symbolic link to a session file opens that file, wherever the link
    // is: a link someone made is theirs to make. The appends go to the file
    // itself, never through the link.
    SessionText out;
    out.file = path;
    {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real) out.file = real.get();
    }
    try {
        out.text = read_whole_file(out.file, out.st);
    } catch (const Error& e) {
        throw e.context(fmt::format("open session {}", path.string()));
    }
    return out;
}

SessionManager SessionManager::from_text(const stdfs::path& path, SessionText read) {
    const std::string& text = read.text;
    SessionManager m;
    const std::size_t lines = ralo_agent::tools::truncate::count_line_feeds(text) + 1;
    m.entries_.reserve(lines);
    m.index_.reserve(lines);
    bool have_header = false;
    for_each_line(text, [&](std::string_view line) {
        // A line cut inside a character (a write killed part way) or holding
        // a stray byte is malformed like any other, not the whole file.
        const bool utf8 = rj::is_valid_utf8(line);
        if (utf8 && is_blank_line(line)) return;
        if (!have_header) {
            if (!utf8) throw Error(std::string(kNotUtf8)).context("parse session header");
            try {
                m.header_ = SessionHeader::parse_line(line);
            } catch (const rj::ReadError& e) {
                throw Error(e.what()).context("parse session header");
            }
            have_header = true;
            return;
        }
        if (!utf8) {
            warn_malformed(kNotUtf8);
            return;
        }
        try {
            m.insert_entry(SessionEntry::parse_line(line));
        } catch (const rj::ReadError& e) {
            warn_malformed(e.what());
        }
    });
    if (!have_header) throw Error("empty session file");

    m.file_path_ = path;
    m.target_ = std::move(read.file);
    m.file_known_ = true;
    m.seen_ = mark_of(read.st);
    m.known_.extend(text);
    const auto parent = parent_of(path);
    const auto grandparent = parent ? parent_of(*parent) : std::nullopt;
    m.session_dir_ = grandparent ? *grandparent : default_session_dir();
    m.cwd_ = stdfs::path(m.header_.cwd);
    if (!m.entries_.empty()) m.leaf_ = m.entries_.back().id();
    return m;
}

SessionManager SessionManager::continue_recent(stdfs::path cwd, std::optional<stdfs::path> session_dir) {
    const stdfs::path dir = session_dir ? *session_dir : default_session_dir();
    const stdfs::path folder = dir / cwd_slug(cwd);
    // The regular files of the folder (links followed), newest first.
    std::vector<std::pair<stdfs::path, struct timespec>> files;
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const stdfs::path path = folder / it->path().filename();
        if (path.extension() != ".jsonl") continue;
        struct stat st {};
        // Gone meanwhile, a dangling link, a FIFO or a folder: no session.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.emplace_back(path, st.st_mtim);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.second.tv_sec != b.second.tv_sec ? a.second.tv_sec > b.second.tv_sec
                                                  : a.second.tv_nsec > b.second.tv_nsec;
    });
    const std::string wanted = lossy(cwd);
    for (const auto& file : files) {
        // A child agent's file beside the user's (written before children
        // got a folder of their own) is never the user's conversation.
        if (child_file::is_child(file.first)) continue;
        SessionText read;
        std::exception_ptr unread;
        try {
            read = read_session(file.first);
        } catch (const Error&) {
            unread = std::current_exception();
        }
        if (unread) {
            // A newer session of this directory that cannot be read stops
            // here with the reason: going on to an older one would hide it.
            if (may_be_session_of(file.first, wanted)) std::rethrow_exception(unread);
            continue;
        }
        SessionManager m;
        try {
            m = from_text(file.first, std::move(read));
        } catch (const Error&) {
            continue;  // no session header: a stray or foreign file
        }
        // Two directories can share one folder name; only this one's count.
        if (m.header_.cwd == wanted && !m.entries_.empty()) return m;
    }
    return create(std::move(cwd), std::move(session_dir));
}

SessionManager SessionManager::fork_from(const stdfs::path& source, stdfs::path cwd,
                                         std::optional<stdfs::path> session_dir) {
    // Read only: a fork never writes to the session it copies.
    SessionManager src = load(source);
    SessionManager m = create(std::move(cwd), std::move(session_dir));
    m.header_.parent_session = lossy(source);
    for (auto& e : src.entries_) m.insert_entry(std::move(e));
    m.leaf_ = src.leaf_;
    std::error_code ec;
    if (m.entries_.empty() && !stdfs::exists(*m.file_path_, ec)) return m;
    m.rewrite_file();
    return m;
}

SessionManager SessionManager::create_sibling() const {
    if (file_path_) return create(cwd_, session_dir_);
    SessionManager m = in_memory(cwd_);
    m.session_dir_ = session_dir_;
    return m;
}

SessionManager SessionManager::create_child() const {
    SessionManager m = create_sibling();
    m.header_.parent_session = file_path_ ? lossy(*file_path_) : "session:" + header_.id;
    // Kept apart from the user's sessions, in a folder named after this
    // file: the folder of this working directory holds the user's own.
    if (file_path_) {
        m.file_path_ = child_file::folder_for(*file_path_) / file_name_for(m.header_.id);
        m.target_ = *m.file_path_;
    }
    return m;
}

// ---------------------------------------------------------------- listing

std::optional<SessionListing> SessionManager::peek(const stdfs::path& path) {
    std::string text;
    struct stat read_st {};
    try {
        text = read_whole_file(path, read_st);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::optional<SessionHeader> header;
    SessionListing out;
    bool bad_header = false;
    for_each_line(text, [&](std::string_view line) {
        const bool utf8 = rj::is_valid_utf8(line);
        if (bad_header || (utf8 && is_blank_line(line))) return;
        if (!header) {
            if (!utf8) {
                bad_header = true;
                return;
            }
            try {
                header = SessionHeader::parse_line(line);
            } catch (const rj::ReadError&) {
                bad_header = true;
            }
            return;
        }
        ++out.entry_count;
        if (!utf8) return;
        if (!out.name && line.find("\"session_info\"") != std::string_view::npos) out.name = name_from_line(line);
        if (!out.first_message && line.find("\"message\"") != std::string_view::npos)
            out.first_message = preview_from_line(line);
    });
    if (!header || bad_header || out.entry_count == 0) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    out.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.path = path;
    out.id = header->id;
    out.cwd = header->cwd;
    return out;
}

std::vector<SessionListing> SessionManager::list(const stdfs::path& cwd, const stdfs::path& session_dir) {
    std::vector<SessionListing> out;
    const stdfs::path folder = session_dir / cwd_slug(cwd);
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const stdfs::path path = folder / it->path().filename();
        if (path.extension() != ".jsonl") continue;
        if (child_file::is_child(path)) continue;  // a child agent's, from before children had a folder
        if (auto listing = peek(path)) out.push_back(std::move(*listing));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SessionListing& a, const SessionListing& b) { return a.modified > b.modified; });
    return out;
}

// ---------------------------------------------------------------- appending

EntryBase SessionManager::make_base() const { return EntryBase{new_entry_id(), head(), iso_now()}; }

void SessionManager::begin_run() { run_head_ = leaf_; }

void SessionManager::end_run() {
    if (!run_head_) return;
    // The conversation goes on from the leaf again; where the leaf was
    // moved meanwhile, that is another branch than the run's.
    if (*run_head_ != leaf_) ++revision_;
    run_head_.reset();
}

void SessionManager::insert_entry(SessionEntry entry) {
    wake();
    if (!index_.assign(entry.id(), entries_.size(), entries_)) repeated_ids_ = true;
    entries_.push_back(std::move(entry));
    ++revision_;
}

std::optional<SessionManager::StowCopy> SessionManager::copy_for_stow() const {
    if (stowed_ || run_head_ || entries_.empty()) return std::nullopt;
    return StowCopy{revision_, entries_};
}

bool SessionManager::finish_stow(std::uint64_t revision, stowed_entries::StowedEntries stowed) {
    // Every change of the entries moves the revision on.
    if (stowed_ || run_head_ || revision != revision_ || stowed.count() != entries_.size()) return false;
    // The kept context shares the entries' records; it is walked again
    // when next asked for.
    kept_context_.reset();
    std::vector<SessionEntry>().swap(entries_);
    stowed_ = std::move(stowed);
    return true;
}

bool SessionManager::stow() {
    auto copy = copy_for_stow();
    if (!copy) return false;
    auto stowed = stowed_entries::StowedEntries::stow(copy->entries);
    return stowed && finish_stow(copy->revision, std::move(*stowed));
}

void SessionManager::wake() {
    if (!stowed_) return;
    // The index, the revision and every cursor still describe these very
    // entries, back in their places.
    entries_ = stowed_->entries();
    stowed_.reset();
}

void SessionManager::forget_pending() noexcept {
    pending_.clear();
    pending_from_ = 0;
    unsaved_entries_ = 0;
}

bool SessionManager::ready_append_file() {
    if (!file_known_) {
        // A new session: folder, file and header are made now.
        const auto parent = parent_of(target_);
        if (parent && !parent->empty()) ralo_runtime::create_dir_all(*parent, kDirMode);
        auto handle = ralo_runtime::AppendFile::open(target_, kFileMode);
        if (handle.created()) {
            // Header and first entries in one write: a file we made is
            // never left holding only part of a header.
            const std::string_view rest = std::string_view(pending_).substr(pending_from_);
            std::string first = header_.to_line();
            first += '\n';
            const auto undo = [&] {
                std::error_code ec;
                stdfs::remove(target_, ec);
            };
            if (first.size() + rest.size() > kMaxFileBytes) {
                undo();
                throw too_large_error(target_);
            }
            first += rest;
            try {
                handle.append(first);
            } catch (...) {
                undo();
                throw;
            }
            append_.emplace(std::move(handle));
            file_known_ = true;
            known_.reset();
            known_.extend(first);
            cut_at_end_ = false;
            forget_pending();
            look_at_append_file();
            return true;
        }
        // A file already stands at the new session's name: it is checked
        // like any file found in place of this session's (nothing of it is
        // known).
        file_known_ = true;
        known_.reset();
        seen_.reset();
    }
    // A few tries: the path may name another file between the look at it
    // and the open (another store putting a merged file there).
    for (int attempt = 0;; ++attempt) {
        const auto st = status_at(target_);
        if (!st) {
            // Removed: nothing there to keep.
            rewrite_file();
            return false;
        }
        if (!S_ISREG(st->st_mode)) {
            keep_aside_and_rewrite(*st, "it is not a regular file");
            return false;
        }
        const file_check::FileMark now = mark_of(*st);
        // Nobody touched the file since this store last looked at it.
        if (seen_ && now == *seen_ && hold_append_file(*st)) return true;

        ralo_runtime::fs_detail::Fd fd;
        struct stat rst {};
        try {
            fd = ralo_runtime::fs_detail::Fd(ralo_runtime::open_for_reading(target_));
            if (::fstat(fd.get(), &rst) != 0) throw ralo_runtime::os_error(errno);
        } catch (const Error& e) {
            throw e.context(fmt::format("read {}", target_.string()));
        }
        // The file read and the file appended to must be the one at the
        // path (the handle is opened only for a file this store will write
        // to: one it may not write to can still be kept aside).
        const auto replaced_meanwhile = [&] {
            if (attempt < 4) return true;
            throw Error("the file keeps being replaced").context(fmt::format("write {}", target_.string()));
        };
        if (!mark_of(rst).same_file(now) || !S_ISREG(rst.st_mode)) {
            if (replaced_meanwhile()) continue;
        }
        // Another writer of this session only appends to the file; anyone
        // else who changes it in place (a cut, a rewrite) leaves other bytes
        // at one end of what this store knows, or makes it shorter. Looking
        // at both ends of the known bytes sees that without reading them
        // all; what it cannot see is an edit in place between the ends that
        // keeps the length. A file put at the path by a rename (a copy, a
        // merge by another store) is always read and hashed whole.
        if (seen_ && mark_of(rst).same_file(*seen_) && known_.edges_match(fd.get())) {
            assert(known_.file_begins(fd.get()));  // only an edit in place between the ends
            // A write that would take the file past the cap is refused
            // before the other writer's bytes are read.
            if (has_unsaved() && static_cast<std::uint64_t>(rst.st_size) + 1 +
                                         (pending_.size() - pending_line_start()) >
                                     kMaxFileBytes) {
                throw too_large_error(target_);
            }
            if (!hold_append_file(rst) && replaced_meanwhile()) continue;
            std::string grown(static_cast<std::size_t>(static_cast<std::uint64_t>(rst.st_size) - known_.line_start()),
                              '\0');
            const ssize_t n = ::pread(fd.get(), grown.data(), grown.size(), static_cast<off_t>(known_.line_start()));
            if (n < 0) throw ralo_runtime::os_error(errno, fmt::format("read {}", target_.string()));
            grown.resize(static_cast<std::size_t>(n));
            absorb(grown);
            seen_ = mark_of(rst);
            return true;
        }
        std::string text;
        try {
            ralo_ai::read_rest(fd.get(), text, kMaxFileBytes);
        } catch (const ralo_ai::FileTooLarge&) {
            keep_aside_and_rewrite(rst, fmt::format("it is larger than the {} MiB a session file may have",
                                                    kMaxFileBytes >> 20));
            return false;
        } catch (const Error& e) {
            throw e.context(fmt::format("read {}", target_.string()));
        }
        const auto header = file_check::header_of_text(text);
        if (!header) {
            keep_aside_and_rewrite(
                rst, text.size() < known_.size()
                         ? fmt::format("it holds {} bytes, fewer than the {} this session's file held", text.size(),
                                       known_.size())
                         : std::string("it does not begin with a session header"));
            return false;
        }
        if (header->id != header_.id) {
            keep_aside_and_rewrite(rst, fmt::format("it holds another session ({})", header->id));
            return false;
        }
        if (!known_.begins(text)) {
            merge_into_file(text, rst);
            return false;
        }
        // The file this store knows and perhaps more: a copy renamed over
        // it, or the other writer's merged file, is taken over.
        if (!hold_append_file(rst) && replaced_meanwhile()) continue;
        absorb(std::string_view(text).substr(static_cast<std::size_t>(known_.line_start())));
        seen_ = mark_of(rst);
        return true;
    }
}

bool SessionManager::hold_append_file(const struct stat& st) {
    const auto names = [&](const ralo_runtime::AppendFile& handle) {
        struct stat hst {};
        return ::fstat(handle.fd(), &hst) == 0 && mark_of(hst).same_file(mark_of(st));
    };
    if (append_ && names(*append_)) return true;
    append_.emplace(ralo_runtime::AppendFile::open(target_));
    return names(*append_);
}

void SessionManager::keep_aside(const struct stat& st, std::string reason) {
    const FileId id = id_of(st);
    // The name given last time still names this very file: its bytes are
    // kept there whatever happens at the path (an append that failed after
    // keeping it comes back here). A name that is gone or names something
    // else keeps nothing, so the file is kept again.
    if (last_kept_ && last_kept_->file == id) {
        struct stat kst {};
        if (::lstat(last_kept_->name.c_str(), &kst) == 0 && id_of(kst) == id) return;
    }
    const auto kept = file_check::keep_aside(target_, st);
    if (!kept) return;
    last_kept_ = Kept{*kept, id};
    if (on_set_aside_) on_set_aside_(SetAside{target_, *kept, std::move(reason)});
}

void SessionManager::keep_aside_and_rewrite(const struct stat& st, std::string reason) {
    keep_aside(st, std::move(reason));
    rewrite_file();
}

void SessionManager::merge_into_file(std::string_view text, const struct stat& st) {
    std::vector<SessionEntry> found;
    bool have_header = false;
    for_each_line(text, [&](std::string_view line) {
        if (!rj::is_valid_utf8(line) || is_blank_line(line)) return;
        if (!have_header) {
            have_header = true;
            return;
        }
        try {
            found.push_back(SessionEntry::parse_line(line));
        } catch (const rj::ReadError&) {
            // Kept in the copy set aside only.
        }
    });
    const merge::Plan plan = merge::plan(found, entries_);
    std::string buffer = header_.to_line();
    buffer += '\n';
    for (const auto& pick : plan.order) {
        (pick.found ? found[pick.index] : entries_[pick.index]).append_line(buffer);
        buffer += '\n';
    }
    if (buffer.size() > kMaxFileBytes) throw too_large_error(target_);
    keep_aside(st, fmt::format("it holds this session without {} of the entries this store read or wrote and with {} "
                               "it had not read; the session was written there with the entries of both",
                               plan.missing, plan.unknown.size()));
    // Memory takes in what only the file held, so no later write loses it.
    std::vector<SessionEntry> unknown;
    unknown.reserve(plan.unknown.size());
    for (const std::size_t i : plan.unknown) unknown.push_back(std::move(found[i]));
    take_in(std::move(unknown));
    write_whole(buffer);
}

void SessionManager::absorb(std::string_view from_line_start) {
    const auto known_part = static_cast<std::size_t>(known_.size() - known_.line_start());
    if (from_line_start.size() <= known_part) return;
    // Bytes someone else wrote: a cut line of ours is not at the end any
    // more.
    cut_at_end_ = false;
    const std::size_t last_lf = from_line_start.rfind('\n');
    if (last_lf != std::string_view::npos && last_lf >= known_part) {
        std::vector<SessionEntry> found;
        for_each_line(from_line_start.substr(0, last_lf + 1), [&](std::string_view line) {
            if (!rj::is_valid_utf8(line) || is_blank_line(line)) return;
            try {
                SessionEntry e = SessionEntry::parse_line(line);
                if (!position_of(e.id())) found.push_back(std::move(e));
            } catch (const rj::ReadError&) {
                // A cut or malformed line: no entry to take in.
            }
        });
        take_in(std::move(found));
    }
    known_.extend(from_line_start.substr(known_part));
}

void SessionManager::take_in(std::vector<SessionEntry> found) {
    assert(!stowed_);
    if (found.empty()) return;
    // They stand in the file before the entries not written yet, and so
    // they do in memory: a session written whole from memory keeps the
    // file's order, its last line the last entry appended here.
    const std::size_t at = entries_.size() - std::min(unsaved_entries_, entries_.size());
    recorded_at_.reset();  // positions move
    index_.shift_from(at, found.size(), entries_);
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    for (std::size_t i = at; i < at + found.size(); ++i) {
        if (!index_.assign(entries_[i].id(), i, entries_)) repeated_ids_ = true;
        ++revision_;
    }
}

bool SessionManager::writes_same_file(const SessionManager& other) const noexcept {
    if (!file_path_ || !other.file_path_) return false;
    if (target_ == other.target_) return true;
    return seen_ && other.seen_ && seen_->same_file(*other.seen_);
}

void SessionManager::look_at_append_file() noexcept {
    struct stat st {};
    if (append_ && ::fstat(append_->fd(), &st) == 0) {
        seen_ = mark_of(st);
    } else {
        seen_.reset();
    }
}

void SessionManager::record_written(std::string_view bytes) {
    if (bytes.empty()) return;
    // Where the bytes landed: appends go to the end as it is when they are
    // written, so another writer's lines may stand between what this store
    // knew and its own. Those are read and taken in first; when they cannot
    // be, the known bytes go wrong and the next append sees a file that
    // does not begin with them and merges.
    const off_t end = ::lseek(append_->fd(), 0, SEEK_CUR);
    if (end >= 0 && static_cast<std::uint64_t>(end) >= bytes.size() &&
        static_cast<std::uint64_t>(end) - bytes.size() > known_.size()) {
        const std::uint64_t from = known_.line_start();
        std::string between(static_cast<std::size_t>(static_cast<std::uint64_t>(end) - bytes.size() - from), '\0');
        try {
            ralo_runtime::fs_detail::Fd fd(ralo_runtime::open_for_reading(target_));
            struct stat rst {};
            struct stat hst {};
            if (::fstat(fd.get(), &rst) == 0 && ::fstat(append_->fd(), &hst) == 0 &&
                mark_of(rst).same_file(mark_of(hst)) &&
                ::pread(fd.get(), between.data(), between.size(), static_cast<off_t>(from)) ==
                    static_cast<ssize_t>(between.size())) {
                absorb(between);
            }
        } catch (const Error&) {
            // Left to the next append's look.
        }
    }
    known_.extend(bytes);
}

void SessionManager::write_recorded(std::string_view bytes) {
    try {
        append_->append(bytes);
    } catch (...) {
        record_written(bytes.substr(0, append_->written()));
        look_at_append_file();
        throw;
    }
    record_written(bytes);
}

std::size_t SessionManager::pending_line_start() const noexcept {
    if (pending_from_ == 0) return 0;
    const std::size_t lf = pending_.rfind('\n', pending_from_ - 1);
    return lf == std::string::npos ? 0 : lf + 1;
}

void SessionManager::flush_pending() {
    // The file is open only while it is written: a host may keep thousands
    // of sessions, and a descriptor each held between writes would take
    // those the host and every other session need.
    const CloseWhenDone close_when_done(append_);
    if (!ready_append_file() || !has_unsaved()) return;
    // A line of ours cut short by a failed write is finished only while the
    // file still ends with the bytes of it that reached the file; once
    // anything else came after them, the entry is written again whole on a
    // line of its own, and the cut bytes stay a line that no reader takes.
    std::size_t from = pending_from_;
    if (!cut_at_end_) from = pending_line_start();
    const bool finishing = from != pending_line_start();
    const bool line_feed = !finishing && !known_.ends_with_line_feed();
    const std::string_view rest = std::string_view(pending_).substr(from);
    const std::uint64_t after = known_.size() + (line_feed ? 1 : 0) + rest.size();
    if (after > kMaxFileBytes) throw too_large_error(target_);
    if (line_feed) write_recorded("\n");
    try {
        write_recorded(rest);
    } catch (...) {
        // Only what did not reach the file is written again, unless the
        // line it cut is to be written whole.
        const std::size_t reached = append_->written();
        pending_from_ = from + reached;
        if (reached > 0) cut_at_end_ = pending_[pending_from_ - 1] != '\n';
        const std::size_t keep_from = pending_line_start();
        if (keep_from > pending_.size() / 2) {
            pending_.erase(0, keep_from);
            pending_from_ -= keep_from;
        }
        throw;
    }
    cut_at_end_ = false;
    forget_pending();
    look_at_append_file();
}

void SessionManager::write_pending() {
    if (!file_path_ || !has_unsaved()) return;
    // Another writer's lines may be taken in on the way.
    wake();
    flush_pending();
}

void SessionManager::append_entries(std::vector<SessionEntry> entries) {
    append_placed(std::move(entries), Place::Head);
}

void SessionManager::move_cursors(const std::string& id, Place place) {
    if (place == Place::Aside) return;
    if (!run_head_) {
        leaf_ = id;
        return;
    }
    // While the run's head and the leaf stand on one entry they move as one;
    // once the leaf was moved elsewhere, each goes on from its own place.
    const bool joined = *run_head_ == leaf_;
    if (place == Place::Head || joined) *run_head_ = id;
    if (place == Place::Leaf || joined) leaf_ = id;
}

void SessionManager::append_placed(std::vector<SessionEntry> entries, Place place) {
    wake();
    std::string lines;
    for (const auto& e : entries) {
        e.append_line(lines);
        lines += '\n';
    }
    // The conversation goes on with the entries in memory whatever the
    // file does; the caller reports a failure and the next append writes
    // them.
    for (auto& e : entries) {
        const std::uint64_t revision_before = revision_;
        const std::optional<std::string> head_before = head();
        move_cursors(e.id(), place);
        insert_entry(std::move(e));
        extend_kept_context(entries_.back(), head_before, revision_before);
    }
    if (!file_path_) return;
    pending_ += lines;
    unsaved_entries_ += entries.size();
    flush_pending();
}

std::vector<SessionEntry> SessionManager::entries_recording_run(const SessionEntry::Kind& kind,
                                                                std::optional<std::string> parent) {
    std::vector<SessionEntry> out;
    if (!runs_with_ || !file_path_) return out;
    const auto recorded = recorded_for_append(parent);
    const auto add = [&](SessionEntry::Kind k) {
        out.push_back(SessionEntry{EntryBase{new_entry_id(), parent, iso_now()}, std::move(k), Json()});
        parent = out.back().id();
    };
    // An entry that records one of the two itself needs no record of it
    // before.
    const auto model = std::make_pair(runs_with_->provider, runs_with_->model_id);
    if (!std::holds_alternative<entry::Apart<entry::ModelChangeEntry>>(kind) && recorded.model != model) {
        add(entry::ModelChangeEntry{model.first, model.second});
    }
    if (!std::holds_alternative<entry::ThinkingLevelChangeEntry>(kind) &&
        recorded.thinking_level != runs_with_->thinking_level) {
        add(entry::ThinkingLevelChangeEntry{runs_with_->thinking_level});
    }
    return out;
}

std::string SessionManager::append_one(SessionEntry::Kind kind, Place place) {
    const std::optional<std::string> parent = place == Place::Leaf ? leaf_ : head();
    // An entry beside the conversation is on no branch the model is given,
    // so what the branch records does not matter to it.
    std::vector<SessionEntry> batch;
    if (place != Place::Aside) batch = entries_recording_run(kind, parent);
    EntryBase base{new_entry_id(), batch.empty() ? parent : std::optional<std::string>(batch.back().id()), iso_now()};
    batch.push_back(SessionEntry{std::move(base), std::move(kind), Json()});
    std::string id = batch.back().id();
    append_placed(std::move(batch), place);
    return id;
}

std::string SessionManager::append_message(AgentMessage message) {
    return append_one(MessageEntry{std::move(message)});
}

std::string SessionManager::append_thinking_level_change(ThinkingLevel level) {
    return append_one(entry::ThinkingLevelChangeEntry{level}, Place::Leaf);
}

std::string SessionManager::append_model_change(std::string provider, std::string model_id) {
    return append_one(entry::ModelChangeEntry{std::move(provider), std::move(model_id)}, Place::Leaf);
}

std::string SessionManager::append_compaction(std::string summary, std::uint64_t tokens_before,
                                              std::optional<std::vector<AgentMessage>> retained_tail,
                                              std::optional<UsageRecord> usage, std::optional<Json> details) {
    return append_one(entry::CompactionEntry{std::move(summary), tokens_before, std::nullopt, std::move(retained_tail),
                                             std::move(usage), std::move(details)});
}

std::string SessionManager::append_custom(std::string custom_type, std::optional<Json> data) {
    return append_one(entry::CustomEntry{std::move(custom_type), std::move(data)});
}

std::string SessionManager::append_custom_aside(std::string custom_type, std::optional<Json> data) {
    return append_one(entry::CustomEntry{std::move(custom_type), std::move(data)}, Place::Aside);
}

std::string SessionManager::append_session_info(std::string name) {
    return append_one(entry::SessionInfoEntry{std::move(name)}, Place::Leaf);
}

std::string SessionManager::append_usage(std::string kind, std::string provider, std::string model,
                                         UsageRecord usage, std::optional<std::string> note) {
    return append_one(
        entry::UsageEntry{std::move(kind), std::move(provider), std::move(model), std::move(usage), std::move(note)});
}

// ---------------------------------------------------------------- whole-file writes

void SessionManager::rewrite_file() {
    std::string buffer = header_.to_line();
    buffer += '\n';
    for (const auto& e : entries_) {
        e.append_line(buffer);
        buffer += '\n';
    }
    if (buffer.size() > kMaxFileBytes) throw too_large_error(target_);
    write_whole(buffer);
}

void SessionManager::write_whole(const std::string& buffer) {
    append_.reset();
    const auto parent = file_path_ ? parent_of(target_) : std::nullopt;
    if (!parent || parent->empty()) throw Error("session file has no parent directory");
    ralo_runtime::create_dir_all(*parent, kDirMode);
    ralo_runtime::write_file_atomic(target_, buffer, kFileMode);
    forget_pending();  // the whole file was written from memory
    cut_at_end_ = false;
    known_.reset();
    known_.extend(buffer);
    reopen_append_file();
}

void SessionManager::reopen_append_file() {
    if (!file_path_) {
        append_.reset();
        return;
    }
    // Opened to know the file can be appended to and which file it is,
    // then closed until the next write.
    const CloseWhenDone close_when_done(append_);
    append_.emplace(ralo_runtime::AppendFile::open(target_));
    file_known_ = true;
    look_at_append_file();
}

}  // namespace ralo_coding::session::manager
