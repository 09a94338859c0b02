// Where session files live and how they are created, opened, listed,
// appended to and copied.

#include "ralo_coding/session/manager.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace rj = ralo_runtime::json;
namespace stdfs = std::filesystem;

namespace ralo_coding::session::manager {

using namespace entry;  // NOLINT: this module's record types

namespace {

using ralo_runtime::Error;

// Session folders are private to the user, and so are the files in them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A session file is loaded whole; past this size it is refused rather than
// read. No real conversation comes near it (a long one with images is tens
// of MiB).
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

std::string lossy(const stdfs::path& p) { return ralo_runtime::path_text(p); }

// The parent of a path as a path walk sees it: none for a root or an empty
// path; a bare name's parent is the empty path.
std::optional<stdfs::path> parent_of(const stdfs::path& p) {
    if (p.empty() || !p.has_relative_path()) return std::nullopt;
    return p.parent_path();
}

// The whole file, or the OS error (no context). Only a regular file is read
// (a FIFO is never waited on), and no more than `kMaxFileBytes`.
std::string read_whole_file(const stdfs::path& path) {
    ralo_runtime::fs_detail::Fd fd(ralo_runtime::open_for_reading(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw ralo_runtime::os_error(errno);
    if (S_ISDIR(st.st_mode)) throw ralo_runtime::os_error(EISDIR);
    const auto too_big = [] {
        return Error(fmt::format("file is larger than the {} MiB a session file may have", kMaxFileBytes >> 20));
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) throw too_big();
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ralo_runtime::os_error(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read stops here too.
        if (out.size() > kMaxFileBytes) throw too_big();
    }
    return out;
}

// Whether a line holds nothing but white space.
bool is_blank_line(std::string_view line) {
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return ralo_ai::unicode::is_blank(line);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
    }
    return true;
}

// Line feeds in `text`, found by memchr, which steps over many bytes at a
// time: a byte loop was about a twentieth of opening a large session.
std::size_t count_line_feeds(std::string_view text) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++n;
        ++p;
    }
    return n;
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
    return m;
}

SessionManager SessionManager::open(const stdfs::path& path) { return load(path, true, true); }

SessionManager SessionManager::load(const stdfs::path& path, bool for_append, bool callers_path) {
    try {
        ralo_runtime::refuse_nul(path.native());
    } catch (const Error& e) {
        throw e.context("open session");  // the path itself would cut the text short
    }
    // A path the caller gave is theirs to resolve: a symbolic link to a
    // session file opens that file. Files the engine names in its own
    // folders are opened as they are, so a link planted there is refused
    // by the append handle.
    stdfs::path file = path;
    if (callers_path) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (real) file = real.get();
    }
    std::string text;
    try {
        text = read_whole_file(file);
    } catch (const Error& e) {
        throw e.context(fmt::format("open session {}", path.string()));
    }
    const bool unterminated = !text.empty() && text.back() != '\n';

    SessionManager m;
    const std::size_t lines = count_line_feeds(text) + 1;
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
    const auto parent = parent_of(path);
    const auto grandparent = parent ? parent_of(*parent) : std::nullopt;
    m.session_dir_ = grandparent ? *grandparent : default_session_dir();
    m.cwd_ = stdfs::path(m.header_.cwd);
    if (!m.entries_.empty()) m.leaf_ = m.entries_.back().id();
    if (!for_append) return m;

    // A last line without its line feed (a write cut short) must not have
    // the next entry glued to it: that entry would be lost on the next open.
    auto handle = ralo_runtime::AppendFile::open(file);
    if (unterminated) handle.append("\n");
    m.append_.emplace(std::move(handle));
    return m;
}

SessionManager SessionManager::continue_recent(stdfs::path cwd, std::optional<stdfs::path> session_dir) {
    const stdfs::path dir = session_dir ? *session_dir : default_session_dir();
    const std::string wanted = lossy(cwd);
    for (const auto& listing : list(cwd, dir)) {
        // Two directories can share one folder name; only this one's count.
        if (listing.cwd == wanted) return load(listing.path, true, false);
    }
    return create(std::move(cwd), std::move(session_dir));
}

SessionManager SessionManager::fork_from(const stdfs::path& source, stdfs::path cwd,
                                         std::optional<stdfs::path> session_dir) {
    // Read only: a fork never writes to the session it copies.
    SessionManager src = load(source, false, true);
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
    return m;
}

// ---------------------------------------------------------------- listing

std::optional<SessionListing> SessionManager::peek(const stdfs::path& path) {
    std::string text;
    try {
        text = read_whole_file(path);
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
        if (auto listing = peek(path)) out.push_back(std::move(*listing));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SessionListing& a, const SessionListing& b) { return a.modified > b.modified; });
    return out;
}

// ---------------------------------------------------------------- appending

EntryBase SessionManager::make_base() const { return EntryBase{new_entry_id(), leaf_, iso_now()}; }

void SessionManager::insert_entry(SessionEntry entry) {
    if (!index_.assign(entry.id(), entries_.size(), entries_)) repeated_ids_ = true;
    entries_.push_back(std::move(entry));
    ++revision_;
}

void SessionManager::write_through(std::string_view buffer, std::size_t& written) {
    written = 0;
    if (!append_) {
        const auto parent = parent_of(*file_path_);
        if (parent && !parent->empty()) ralo_runtime::create_dir_all(*parent, kDirMode);
        auto handle = ralo_runtime::AppendFile::open(*file_path_, kFileMode);
        if (handle.created()) {
            // Header and first entries in one write: a file we made is
            // never left holding only part of a header.
            try {
                handle.append(header_.to_line() + "\n" + std::string(buffer));
            } catch (...) {
                std::error_code ec;
                stdfs::remove(*file_path_, ec);
                throw;
            }
            written = buffer.size();
            append_.emplace(std::move(handle));
            return;
        }
        append_.emplace(std::move(handle));
    }
    if (buffer.empty()) return;
    try {
        append_->append(buffer);
    } catch (...) {
        written = append_->written();
        throw;
    }
    written = buffer.size();
}

void SessionManager::append_entries(std::vector<SessionEntry> entries) {
    std::string lines;
    for (const auto& e : entries) {
        e.append_line(lines);
        lines += '\n';
    }
    const auto add = [&] {
        for (auto& e : entries) {
            leaf_ = e.id();
            insert_entry(std::move(e));
        }
    };
    if (file_path_) {
        std::string buffer = unsaved_ + lines;
        std::size_t written = 0;
        try {
            write_through(buffer, written);
        } catch (...) {
            // The conversation goes on with the entries in memory; the
            // caller reports the failure and the next append writes them.
            unsaved_ = buffer.substr(written);
            add();
            throw;
        }
        unsaved_.clear();
    }
    add();
}

std::string SessionManager::append_one(SessionEntry::Kind kind) {
    SessionEntry e{make_base(), std::move(kind), Json::object()};
    std::string id = e.id();
    std::vector<SessionEntry> one;
    one.push_back(std::move(e));
    append_entries(std::move(one));
    return id;
}

std::string SessionManager::append_message(AgentMessage message) {
    return append_one(MessageEntry{std::move(message)});
}

std::string SessionManager::append_thinking_level_change(ThinkingLevel level) {
    return append_one(entry::ThinkingLevelChangeEntry{level});
}

std::string SessionManager::append_model_change(std::string provider, std::string model_id) {
    return append_one(entry::ModelChangeEntry{std::move(provider), std::move(model_id)});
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

std::string SessionManager::append_session_info(std::string name) {
    return append_one(entry::SessionInfoEntry{std::move(name)});
}

std::string SessionManager::append_usage(std::string kind, std::string provider, std::string model,
                                         UsageRecord usage, std::optional<std::string> note) {
    return append_one(
        entry::UsageEntry{std::move(kind), std::move(provider), std::move(model), std::move(usage), std::move(note)});
}

// ---------------------------------------------------------------- whole-file writes

void SessionManager::rewrite_file() {
    append_.reset();
    std::string buffer = header_.to_line();
    buffer += '\n';
    for (const auto& e : entries_) {
        e.append_line(buffer);
        buffer += '\n';
    }
    const auto parent = file_path_ ? parent_of(*file_path_) : std::nullopt;
    if (!parent || parent->empty()) throw Error("session file has no parent directory");
    ralo_runtime::create_dir_all(*parent, kDirMode);
    ralo_runtime::write_file_atomic(*file_path_, buffer, kFileMode);
    unsaved_.clear();  // the whole file was written from memory
    reopen_append_file();
}

void SessionManager::reopen_append_file() {
    if (!file_path_) {
        append_.reset();
        return;
    }
    auto handle = ralo_runtime::AppendFile::open(*file_path_);
    append_.emplace(std::move(handle));
}

}  // namespace ralo_coding::session::manager
