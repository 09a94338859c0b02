#include "ralo_agent/tools/mutation_queue.hpp"

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

std::function<void()>& wait_hook() {
    static std::function<void()> hook;
    return hook;
}

// The file `path` names opened for its advisory lock, when it is a regular
// file the process can open and still the file of `key`; empty otherwise.
ralo_runtime::Fd open_for_lock(const std::filesystem::path& path, const std::string& key) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return ralo_runtime::Fd();
    ralo_runtime::Fd fd;
    for (;;) {
        fd = ralo_runtime::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd || errno != EINTR) break;
    }
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ralo_runtime::Fd();
    if (fmt::format("inode {}:{}", st.st_dev, st.st_ino) != key) return ralo_runtime::Fd();
    return fd;
}

// Takes the advisory lock of the file open at `fd`, which every engine
// process takes for a change of the file. A blocking flock could not be
// called off (a thread parked in it takes the lock later for nobody), so
// it is tried without blocking and retried on a timer. A file system
// without such locks changes nothing.
ralo_runtime::Task<void> lock_between_processes(const ralo_runtime::Fd& fd) {
    constexpr std::chrono::milliseconds kLongestPause{50};
    for (std::chrono::milliseconds pause{1};;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) co_return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) co_return;
        if (pause.count() == 1)
            if (const auto& hook = wait_hook(); hook) hook();
        co_await ralo_runtime::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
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
        ralo_runtime::AsyncMutexGuard guard = co_await ralo_runtime::AsyncMutex::lock_owned(entry(key));
        ralo_runtime::Fd file;
        if (key.starts_with("inode ")) {
            auto opening = ralo_runtime::spawn_blocking([path, key] { return open_for_lock(path, key); });
            file = co_await std::move(opening);
            if (file) co_await lock_between_processes(file);
        }
        std::string now = file_key(path);
        if (now == key) co_return PathGuard(std::move(guard), std::move(file));
        key = std::move(now);
    }
}

void testing::set_wait_hook(std::function<void()> hook) { wait_hook() = std::move(hook); }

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
