#include "ralo_coding/context/lineage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace ralo_coding::lineage {

using open_entry::Entry;
using open_entry::Way;
using ralo_runtime::Fd;

namespace {

// The names of a folder and the folders above it, the nearest first: the
// resolved path and its parents when it has exactly `above` of them, else
// `path` followed by as many "..".
std::vector<std::string> lineage_names(int fd, const std::string& path, std::size_t above) {
    std::vector<std::string> names;
    if (const auto resolved = resolved_path(fd)) {
        std::string p = *resolved;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        while (names.size() <= above) {
            names.push_back(p);
            if (p == "/") break;
            const auto cut = p.find_last_of('/');
            p.resize(cut == 0 ? 1 : cut);
        }
        if (names.size() == above + 1 && names.back() == "/") return names;
        names.clear();
    }
    std::string p = path;
    for (std::size_t i = 0; i <= above; ++i, p = open_entry::join_path(p, "..")) names.push_back(p);
    return names;
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool walk_up(int fd, const std::function<bool(Fd, const struct stat&)>& visit) {
    struct stat here {};
    if (::fstat(fd, &here) != 0) return false;
    Fd at;
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        Fd parent = open_entry::open_folder(at ? at.get() : fd, "..");
        struct stat st {};
        if (!parent || ::fstat(parent.get(), &st) != 0) return false;
        if (same_file(st, here)) return true;
        here = st;
        Fd next(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
        if (!next) return false;
        if (!visit(std::move(parent), st)) return true;
        at = std::move(next);
    }
    return false;
}

std::optional<std::string> resolved_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        if (target.size() > (std::size_t{1} << 20)) return std::nullopt;
        target.resize(target.size() * 2);
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    return target;
}

std::optional<std::vector<Entry>> of(Fd fd, const std::string& path) {
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::vector<std::pair<Fd, struct stat>> above;
    if (!walk_up(fd.get(), [&above](Fd parent, const struct stat& pst) {
            above.emplace_back(std::move(parent), pst);
            return true;
        })) {
        return std::nullopt;
    }
    std::vector<std::string> names = lineage_names(fd.get(), path, above.size());
    above.insert(above.begin(), std::make_pair(std::move(fd), st));
    std::vector<Entry> out;
    out.reserve(above.size());
    Way way;
    // The root first; each folder is on the way to the next.
    for (std::size_t i = above.size(); i-- > 0;) {
        Entry e;
        e.path = i == 0 ? path : std::move(names[i]);
        e.st = above[i].second;
        e.acl = access_list::read(above[i].first.get());
        e.fd = std::move(above[i].first);
        e.way = way;
        e.own_from = way.size();
        way.push(e.as_step());
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace ralo_coding::lineage
