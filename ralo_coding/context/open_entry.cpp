#include "ralo_coding/context/open_entry.hpp"

#include "ralo_coding/context/lineage.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

namespace ralo_coding::open_entry {

namespace fs = std::filesystem;
using ralo_runtime::Error;
using ralo_runtime::Fd;

namespace {

// Read only, never made the controlling terminal, and never waiting for a
// FIFO's writer in the open itself.
constexpr int kEntryReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Only to name a folder that may be passed but not read.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// As the kernel allows.
constexpr int kMaxLinks = 40;

int openat_entry(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Opened failure(int err) {
    Opened out;
    out.error = ralo_runtime::os_error(err);
    return out;
}

// A folder a lookup happens in: the caller's, or one opened on the way.
struct Place {
    Fd owned;
    int fd = -1;
    Step facts;
};

// The folder at `fd`, opened by this walk, as a place.
std::optional<Place> place_of(Fd fd, std::string path) {
    Place p;
    if (::fstat(fd.get(), &p.facts.st) != 0 || !S_ISDIR(p.facts.st.st_mode)) return std::nullopt;
    p.facts.path = std::move(path);
    p.facts.acl = access_list::read(fd.get());
    p.fd = fd.get();
    p.owned = std::move(fd);
    return p;
}

std::optional<Place> root_place() {
    Fd fd = open_folder(AT_FDCWD, "/");
    if (!fd) return std::nullopt;
    return place_of(std::move(fd), "/");
}

// The entry of a descriptor just opened: a regular file or a folder, with
// blocking reads again; anything else is refused.
Opened opened_entry(Fd fd, Place holder, std::string path, std::string name, Way way, std::size_t own_from) {
    Opened out;
    Entry e;
    e.path = std::move(path);
    e.name = std::move(name);
    if (::fstat(fd.get(), &e.st) != 0) return failure(errno);
    if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
        out.error = Error("not a regular file");
        return out;
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0) return failure(errno);
    if ((flags & O_PATH) == 0 && ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
    e.acl = access_list::read(fd.get());
    e.fd = std::move(fd);
    e.way = std::move(way);
    e.own_from = own_from;
    e.holder = holder.owned ? std::move(holder.owned) : Fd(::fcntl(holder.fd, F_DUPFD_CLOEXEC, 0));
    if (!e.holder) return failure(errno);
    out.entry = std::move(e);
    return out;
}

// The components of a name, in order; empty ones (doubled or trailing
// separators) dropped.
void push_front_components(std::deque<std::string>& todo, std::string_view name) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= name.size()) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        if (end > at) parts.emplace_back(name.substr(at, end - at));
        at = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The target text of the link open (O_PATH) at `link`.
std::optional<std::string> link_target(int link, const struct stat& st) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(target.data(), static_cast<std::size_t>(n));
}

// Walks `name` from `start` (the caller's folder, or the start of a walk),
// recording every folder a name is looked up in and every link followed.
Opened walk(Place place, Way way, std::string entry_path, std::string_view name) {
    std::deque<std::string> todo;
    if (!name.empty() && name.front() == '/') {
        auto root = root_place();
        if (!root) return failure(errno);
        place = std::move(*root);
    }
    push_front_components(todo, name);
    // The folder itself.
    if (todo.empty()) todo.emplace_back(".");
    const std::size_t own_from = way.size();
    int links = 0;
    while (!todo.empty()) {
        const std::string component = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        way.push(place.facts);
        std::string path = join_path(place.facts.path, component);
        // A name on the way must be a folder: a device or FIFO standing
        // there is never opened (the system's own lookup would not open it).
        const int on_way = last ? 0 : O_DIRECTORY;
        Fd fd(openat_entry(place.fd, component.c_str(), kEntryReadFlags | O_NOFOLLOW | on_way));
        if (!fd && errno == EACCES) {
            // A folder that may be passed but not read still leads on.
            const int denied = errno;
            fd = Fd(openat_entry(place.fd, component.c_str(), kPassFlags | O_NOFOLLOW));
            if (!fd) errno = denied;
        }
        // A link gives ELOOP, or ENOTDIR where a folder was asked for.
        if (!fd && (errno == ELOOP || (on_way && errno == ENOTDIR))) {
            const int refused = errno;
            Fd link(openat_entry(place.fd, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!link) return failure(errno);
            Step step;
            step.path = path;
            if (::fstat(link.get(), &step.st) != 0) return failure(errno);
            // Not a folder on the way, or replaced by something else between
            // the two opens: judge nothing.
            if (!step.is_link()) return failure(refused == ENOTDIR ? ENOTDIR : EAGAIN);
            if (++links > kMaxLinks) return failure(ELOOP);
            const auto target = link_target(link.get(), step.st);
            if (!target) return failure(errno);
            if (target->empty()) return failure(ENOENT);
            way.push(std::move(step));
            // A relative target is read from the folder the link lies in,
            // as the system reads it; an absolute one from the root.
            if (target->front() == '/') {
                auto root = root_place();
                if (!root) return failure(errno);
                place = std::move(*root);
            }
            push_front_components(todo, *target);
            if (todo.empty()) todo.emplace_back(".");
            continue;
        }
        if (!fd) {
            Opened out;
            if (errno != ENOENT) {
                out.error = ralo_runtime::os_error(errno);
            } else if (links > 0) {
                // A link to nowhere still stands at the name.
                out.dangling = true;
            }
            return out;
        }
        if (last)
            return opened_entry(std::move(fd), std::move(place), std::move(entry_path), component, std::move(way),
                                own_from);
        auto next = place_of(std::move(fd), std::move(path));
        if (!next) return failure(ENOTDIR);
        place = std::move(*next);
    }
    return {};
}

// The caller's folder as the place a walk starts in.
Place place_in(const Entry& folder) {
    Place p;
    p.fd = folder.fd.get();
    p.facts = folder.as_step();
    return p;
}

}  // namespace

Fd open_folder(int at, const char* name) {
    Fd fd(openat_entry(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fd = Fd(openat_entry(at, name, kPassFlags));
    return fd;
}

Way::Node::~Node() {
    std::shared_ptr<const Node> next = std::move(before);
    while (next && next.use_count() == 1) next = std::move(next->before);
}

void Way::push(Step step) {
    const std::size_t n = size() + 1;
    last_ = std::make_shared<const Node>(std::move(step), std::move(last_), n);
}

std::string join_path(std::string_view folder, std::string_view name) {
    if (folder.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
    std::string out(folder);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

namespace {

// The process's working directory, with the folders above it up to the
// root as its way.
std::optional<Entry> working_directory() {
    Fd fd = open_folder(AT_FDCWD, ".");
    std::error_code ec;
    const fs::path shown = fs::current_path(ec);
    auto folders = lineage::of(std::move(fd), shown.empty() ? std::string(".") : shown.native());
    if (!folders) return std::nullopt;
    return std::move(folders->back());
}

}  // namespace

bool Entry::through_link() const noexcept {
    for (const Way::Node* n = way.last(); n && n->size > own_from; n = n->before.get()) {
        if (n->step.is_link()) return true;
    }
    return false;
}

Opened open_in(const Entry& folder, std::string_view name) {
    return walk(place_in(folder), folder.way, join_path(folder.path, name), name);
}

std::optional<Entry> open_dir_in(const Entry& folder, std::string_view name) {
    Opened opened = open_in(folder, name);
    if (opened.entry && opened.entry->is_dir()) return std::move(opened.entry);
    return std::nullopt;
}

std::optional<Entry> open_dir(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::optional<Entry> start;
    if (path.is_absolute()) {
        auto root = root_place();
        if (!root) return std::nullopt;
        Entry e;
        e.path = root->facts.path;
        e.st = root->facts.st;
        e.acl = root->facts.acl;
        e.fd = std::move(root->owned);
        start = std::move(e);
    } else {
        start = working_directory();
    }
    if (!start) return std::nullopt;
    const std::string relative = path.relative_path().string();
    std::optional<Entry> out;
    if (relative.empty()) {
        out = std::move(start);
    } else {
        out = open_dir_in(*start, relative);
    }
    if (out) out->path = path.native();
    return out;
}

std::optional<std::string> read_text(const Entry& file, std::uint64_t max_bytes) {
    if (!file.is_regular()) return std::nullopt;
    std::string text;
    try {
        // From the start, whoever read this descriptor before.
        if (::lseek(file.fd.get(), 0, SEEK_SET) < 0) return std::nullopt;
        ralo_ai::read_rest(file.fd.get(), text, max_bytes);
    } catch (const ralo_ai::FileTooLarge& e) {
        ralo_ai::warn_skipping(file.path,
                               fmt::format("it holds {} bytes, more than the {} such a file may have", e.size, max_bytes));
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The reader grows the text a block at a time; a session keeps it.
    text.shrink_to_fit();
    return text;
}

}  // namespace ralo_coding::open_entry
