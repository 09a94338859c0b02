#include "ralo_agent/tools/mutation_queue.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace ralo_agent::tools::mutation_queue {

namespace {

struct Registry {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<ralo_runtime::AsyncMutex>> locks;
};

// Process-wide and never destroyed: guards may outlive static destruction.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// The entry of `key`, made when missing; idle entries (nobody but the
// registry holds them) are forgotten first, and a later caller of that key
// simply gets a new lock.
std::shared_ptr<ralo_runtime::AsyncMutex> entry(const std::string& key) {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    std::erase_if(r.locks, [](const auto& e) { return e.second.use_count() == 1; });
    auto& slot = r.locks[key];
    if (!slot) slot = std::make_shared<ralo_runtime::AsyncMutex>();
    return slot;
}

// The file a dangling symbolic link at `p` would create, followed link by
// link (as the kernel follows them, up to its limit); `p` itself when it is
// no link.
std::filesystem::path through_dangling_links(std::filesystem::path p) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) break;
        const std::filesystem::path to(std::string(buf, static_cast<std::size_t>(n)));
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

}  // namespace

std::string file_key(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return fmt::format("inode {}:{}", st.st_dev, st.st_ino);
    const std::filesystem::path place = through_dangling_links(path);
    if (::stat(place.c_str(), &st) == 0) return fmt::format("inode {}:{}", st.st_dev, st.st_ino);
    // The folders that exist resolved through their links, the rest taken
    // as written with "." and ".." worked out. A key that stays the same
    // while a write makes the missing folders on the way.
    std::error_code ec;
    std::filesystem::path where = std::filesystem::weakly_canonical(place, ec);
    if (ec) where = place.lexically_normal();
    std::string key = where.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return "path " + key;
}

ralo_runtime::Task<PathGuard> lock_path(std::filesystem::path path) {
    std::string key = file_key(path);
    // Our own writes keep a file's identity, so the key moves only when the
    // file is made, when a running program is replaced, or when another
    // program puts a new file in its place. However often that happens, the
    // caller goes on only holding the lock of the file the path names.
    for (;;) {
        PathGuard guard = co_await ralo_runtime::AsyncMutex::lock_owned(entry(key));
        std::string now = file_key(path);
        if (now == key) co_return guard;
        key = std::move(now);
    }
}

std::size_t registry_size() {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    return r.locks.size();
}

std::size_t waiting(const std::filesystem::path& path) {
    const std::string key = file_key(path);
    Registry& r = registry();
    std::lock_guard g(r.mu);
    const auto it = r.locks.find(key);
    return it == r.locks.end() ? 0 : it->second->waiting();
}

}  // namespace ralo_agent::tools::mutation_queue
