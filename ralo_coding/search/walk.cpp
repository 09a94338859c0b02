#include "ralo_coding/search/walk.hpp"

#include "ralo_coding/search/ignore.hpp"

#include "ralo_ai/file_text.hpp"

#include "ralo_runtime/cpus.hpp"
#include "ralo_runtime/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ralo_coding::walk {

namespace stdfs = std::filesystem;
using ignore::IgnoreFile;
using ignore::Verdict;

namespace {

std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

std::size_t strip_len(const std::string& dir) { return dir.empty() || dir.back() == '/' ? dir.size() : dir.size() + 1; }

// The ignore files of one directory, linked to those of the directories
// above it. A path is tested by kind (".ignore" before ".gitignore" before
// info/exclude), each kind deepest directory first; the first file with an
// opinion decides. A repository's own rules end at its top: the
// ".gitignore" files and exclude file of a repository around it never reach
// into it (a nested repository or a submodule), while ".ignore" files,
// which are not git's, apply across.
struct Layer {
    std::shared_ptr<const Layer> parent;
    std::string prefix;    // put before the walked path's tail
    std::size_t strip = 0; // bytes of the walked path to drop first
    bool repo = false;     // the directory is the top of a repository
    std::optional<IgnoreFile> ignore, gitignore, exclude;

    std::string rel(const std::string& path) const { return prefix + path.substr(std::min(strip, path.size())); }
};

struct Matcher {
    std::shared_ptr<const Layer> top;
    std::shared_ptr<const IgnoreFile> global;
    std::size_t global_strip = 0;

    bool ignored(const std::string& path, bool is_dir) const {
        for (const Layer* l = top.get(); l; l = l->parent.get()) {
            if (!l->ignore) continue;
            const Verdict v = l->ignore->match(l->rel(path), is_dir);
            if (v != Verdict::none) return v == Verdict::ignore;
        }
        using Member = std::optional<IgnoreFile> Layer::*;
        for (Member m : {&Layer::gitignore, &Layer::exclude}) {
            for (const Layer* l = top.get(); l; l = l->parent.get()) {
                if (l->*m) {
                    const Verdict v = (l->*m)->match(l->rel(path), is_dir);
                    if (v != Verdict::none) return v == Verdict::ignore;
                }
                if (l->repo) break;
            }
        }
        if (global) return global->match(path.substr(std::min(global_strip, path.size())), is_dir) == Verdict::ignore;
        return false;
    }
};

std::optional<IgnoreFile> load_nonempty(const stdfs::path& p) {
    auto f = IgnoreFile::load(p);
    if (f && f->empty()) return std::nullopt;
    return f;
}

bool is_dir_path(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The repository folder that the ".git" entry of `dir` stands for: the
// folder itself, or the one named by the "gitdir: " line of a ".git" file
// (a submodule, a linked worktree), relative to `dir` unless absolute. A
// linked worktree shares info/ with its main repository, found through
// "commondir".
std::optional<stdfs::path> git_dir_of(const std::string& dir) {
    const stdfs::path dot_git = join(dir, ".git");
    if (is_dir_path(dot_git)) return dot_git;
    const auto first_line = [](const stdfs::path& file) -> std::optional<std::string> {
        auto text = ralo_ai::read_file_text(file, ignore::kMaxFileBytes);
        if (!text) return std::nullopt;
        std::string line = text->substr(0, text->find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        return line;
    };
    const auto line = first_line(dot_git);
    constexpr std::string_view kGitdir = "gitdir:";
    if (!line || !line->starts_with(kGitdir)) return std::nullopt;
    std::string named = line->substr(kGitdir.size());
    named.erase(0, std::min(named.find_first_not_of(" \t"), named.size()));
    if (named.empty()) return std::nullopt;
    stdfs::path git_dir = stdfs::path(dir) / named;
    if (stdfs::path(named).is_absolute()) git_dir = named;
    if (const auto common = first_line(git_dir / "commondir"); common && !common->empty()) {
        const stdfs::path c(*common);
        return c.is_absolute() ? c : git_dir / c;
    }
    return git_dir;
}

// A layer for the directory `dir` when it holds ignore files or is the top
// of a repository (whose layer ends the rules of the repositories around
// it), else none. `outside` leaves out the git rules of a directory that a
// nearer repository already ends.
std::shared_ptr<const Layer> layer_for(const std::string& dir, std::shared_ptr<const Layer> parent, bool has_ignore,
                                       bool has_gitignore, bool has_git, std::string prefix, std::size_t strip,
                                       bool outside = false) {
    if (outside) has_gitignore = has_git = false;
    if (!has_ignore && !has_gitignore && !has_git) return parent;
    auto l = std::make_shared<Layer>();
    if (has_ignore) l->ignore = load_nonempty(join(dir, ".ignore"));
    if (has_gitignore) l->gitignore = load_nonempty(join(dir, ".gitignore"));
    if (has_git) {
        l->repo = true;
        if (const auto git_dir = git_dir_of(dir)) l->exclude = load_nonempty(*git_dir / "info" / "exclude");
    }
    if (!l->ignore && !l->gitignore && !l->repo) return parent;
    l->parent = std::move(parent);
    l->prefix = std::move(prefix);
    l->strip = strip;
    return l;
}

bool entry_exists(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The layers of the directories above the root, outermost first, and the
// global excludes. ".ignore" files count up to the file-system root;
// ".gitignore" files and exclude files up to the enclosing repository (all
// the way up when there is none).
Matcher root_matcher(const std::string& root) {
    Matcher m;
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(root, ec).lexically_normal();
    if (ec) abs = stdfs::path(root);
    std::string abs_s = abs.string();
    while (abs_s.size() > 1 && abs_s.back() == '/') abs_s.pop_back();
    abs = abs_s;
    const std::size_t root_strip = strip_len(root);
    struct Above {
        stdfs::path dir;
        bool outside;  // above the enclosing repository
    };
    std::vector<Above> ancestors;
    bool in_repo = entry_exists(abs / ".git");
    for (stdfs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
        ancestors.push_back({p, in_repo});
        in_repo = in_repo || entry_exists(p / ".git");
        if (p == p.root_path()) break;
    }
    std::shared_ptr<const Layer> top;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        const std::string dir = it->dir.string();
        std::string prefix = abs_s.substr(strip_len(dir));
        prefix += '/';
        top = layer_for(dir, top, entry_exists(it->dir / ".ignore"), entry_exists(it->dir / ".gitignore"),
                        entry_exists(it->dir / ".git"), std::move(prefix), root_strip, it->outside);
    }
    m.top = std::move(top);
    if (auto g = ignore::global_excludes_path())
        if (auto f = load_nonempty(*g)) m.global = std::make_shared<const IgnoreFile>(std::move(*f));
    m.global_strip = root_strip;
    return m;
}

struct Entry {
    std::string name;
    unsigned char type;
};

// The entries of a directory (without "." and ".."), or why it could not
// be read.
struct Listing {
    std::vector<Entry> entries;
    std::string failure;  // empty: listed to the end
};

// A directory that opens but cannot be entered (read permission without
// search permission) counts as unreadable too: none of its entries, its
// ignore files included, can be opened or told apart.
Listing list_dir(const std::string& dir) {
    Listing out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        out.failure = ralo_runtime::os_error_text(errno);
        return out;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.failure = "entering failed: " + ralo_runtime::os_error_text(errno);
        ::closedir(d);
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) {
                out.entries.clear();
                out.failure = "listing failed: " + ralo_runtime::os_error_text(err);
            }
            return out;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.entries.push_back(Entry{std::string(name), e->d_type});
    }
}

unsigned char type_of(const std::string& path, unsigned char listed) {
    if (listed != DT_UNKNOWN) return listed;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_UNKNOWN;
}

struct DirWork {
    std::string path;
    std::shared_ptr<const Layer> layers;
};

// How reading a directory ended.
enum class Read { on, visitor_ended, cancelled };

// Reads one directory: files go to the visitor, subdirectories to `push`,
// and the directory itself to `unread` when it cannot be read.
template <class Push>
Read read_dir(const DirWork& work, const Matcher& base, const ralo_runtime::CancellationToken& token,
              const FileVisitor& visit, const UnreadVisitor& unread, Push&& push) {
    const Listing listing = list_dir(work.path);
    if (!listing.failure.empty()) {
        if (unread) unread(work.path, listing.failure);
        return Read::on;
    }
    bool has_ignore = false, has_gitignore = false, has_git = false;
    for (const auto& e : listing.entries) {
        if (e.name == ".ignore") has_ignore = true;
        else if (e.name == ".gitignore") has_gitignore = true;
        else if (e.name == ".git") has_git = true;
    }
    Matcher m = base;
    m.top = layer_for(work.path, work.layers, has_ignore, has_gitignore, has_git, "", strip_len(work.path));
    for (const auto& e : listing.entries) {
        if (token.is_cancelled()) return Read::cancelled;
        if (e.name.front() == '.') continue;
        std::string path = join(work.path, e.name);
        const unsigned char t = type_of(path, e.type);
        if (t == DT_DIR) {
            if (!m.ignored(path, true)) push(DirWork{std::move(path), m.top});
        } else if (t == DT_REG) {
            if (!m.ignored(path, false) && !visit(path)) return Read::visitor_ended;
        }
    }
    return Read::on;
}

// The root: a directory to walk, a file to report alone, or nothing.
std::optional<DirWork> start(const std::string& root, const FileVisitor& visit, bool& go_on) {
    go_on = true;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) {
        go_on = visit(root);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return DirWork{root, nullptr};
}

}  // namespace

bool walk_sequential(const std::string& root, const ralo_runtime::CancellationToken& token, const FileVisitor& visit,
                     const UnreadVisitor& unread) {
    bool go_on = true;
    auto first = start(root, visit, go_on);
    if (!first || !go_on) return true;
    if (token.is_cancelled()) return false;
    Matcher base = root_matcher(root);
    first->layers = base.top;
    // Depth first: a directory's subdirectories are read before its later
    // siblings, in the order they were listed.
    std::vector<DirWork> stack{std::move(*first)};
    while (!stack.empty()) {
        DirWork w = std::move(stack.back());
        stack.pop_back();
        std::vector<DirWork> subdirs;
        const Read r = read_dir(w, base, token, visit, unread, [&](DirWork d) { subdirs.push_back(std::move(d)); });
        if (r != Read::on) return r == Read::visitor_ended;
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
    return true;
}

bool walk_parallel(const std::string& root, std::size_t threads, const ralo_runtime::CancellationToken& token,
                   const FileVisitor& visit, const UnreadVisitor& unread) {
    bool go_on = true;
    auto first = start(root, visit, go_on);
    if (!first || !go_on) return true;
    if (token.is_cancelled()) return false;
    const Matcher base = [&] {
        Matcher m = root_matcher(root);
        first->layers = m.top;
        return m;
    }();

    std::mutex mu;
    std::condition_variable cv;
    std::deque<DirWork> queue{std::move(*first)};
    std::size_t busy = 0;
    std::atomic<bool> quit{false};
    bool cancelled = false;  // under mu

    const auto worker = [&] {
        std::vector<DirWork> found;
        for (;;) {
            DirWork w;
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return quit.load() || !queue.empty() || busy == 0; });
                if (quit.load() || queue.empty()) {
                    cv.notify_all();
                    return;
                }
                w = std::move(queue.back());
                queue.pop_back();
                ++busy;
            }
            found.clear();
            const Read r = read_dir(w, base, token, visit, unread, [&](DirWork d) { found.push_back(std::move(d)); });
            {
                std::lock_guard lock(mu);
                if (r != Read::on) quit = true;
                if (r == Read::cancelled) cancelled = true;
                for (auto& d : found) queue.push_back(std::move(d));
                --busy;
            }
            cv.notify_all();
        }
    };
    threads = std::max<std::size_t>(threads, 1);
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    return !cancelled;
}

std::size_t default_walk_threads() {
    const unsigned n = ralo_runtime::available_parallelism();
    if (n == 0) return 1;
    return std::min<std::size_t>(n, 12);
}

}  // namespace ralo_coding::walk
