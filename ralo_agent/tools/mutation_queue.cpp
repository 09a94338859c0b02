#include "ralo_agent/tools/mutation_queue.hpp"

#include "ralo_agent/tools/file_write.hpp"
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
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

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

// The engine's lock file of the file `path` names, when it is a regular
// file and still the file of `key`; empty otherwise.
std::optional<std::filesystem::path> lock_file_of(const std::filesystem::path& path, const std::string& key) {
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
    if (fmt::format("inode {}:{}", named.st_dev, named.st_ino) != key) return std::nullopt;
    const auto dir = file_write::state_folder("locks");
    if (!dir) return std::nullopt;
    return *dir / fmt::format("{}-{}", named.st_dev, named.st_ino);
}

// Tries once to hold the lock file at `at`: the held lock, or empty with
// `busy` set when another engine process holds it; empty with `busy` unset
// when the file system takes no locks there (the change goes on unlocked
// between processes, as it would without the engine's folder). A lock
// file its holder removed as it let go is not the lock any more: then
// `busy` is set, and the next try makes a fresh one.
LockFile try_lock_file(const std::filesystem::path& at, bool& busy) {
    busy = false;
    ralo_runtime::Fd fd;
    for (;;) {
        fd = ralo_runtime::Fd(::open(at.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EINTR) break;
    }
    if (!fd) return {};
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        busy = errno == EWOULDBLOCK;
        return {};
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(at.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        busy = true;
        return {};
    }
    return LockFile(std::move(fd), at);
}

// The outcome of one try at a lock file, in shared state: a wait that is
// called off leaves the job to finish on its own.
struct Try {
    LockFile held;
    bool busy = false;
};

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
        LockFile file;
        std::optional<std::filesystem::path> at;
        if (key.starts_with("inode ")) {
            // Named before it is awaited: g++ 12 destroys a lambda awaited
            // as a temporary twice.
            auto finding = ralo_runtime::spawn_blocking([path, key] { return lock_file_of(path, key); });
            at = co_await std::move(finding);
        }
        // The engine's lock of the file, which every engine process takes
        // for a change of it. A blocking flock could not be called off (a
        // thread parked in it takes the lock later for nobody), so it is
        // tried without blocking and retried on a timer.
        for (std::chrono::milliseconds pause{1}; at;) {
            auto tried = std::make_shared<Try>();
            auto trying = ralo_runtime::spawn_blocking([where = *at, tried] { tried->held = try_lock_file(where, tried->busy); });
            co_await std::move(trying);
            if (!tried->busy) {
                file = std::move(tried->held);
                break;
            }
            if (pause.count() == 1)
                if (const auto& hook = wait_hook(); hook) hook();
            co_await ralo_runtime::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        std::string now = file_key(path);
        if (now == key) co_return PathGuard(std::move(guard), std::move(file));
        key = std::move(now);
    }
}

void LockFile::reset() noexcept {
    // Removed while still held: a process that opened it meanwhile finds,
    // once it holds it, that it is no longer the lock file, and makes anew.
    if (fd_ && !path_.empty()) ::unlink(path_.c_str());
    fd_.reset();
    path_.clear();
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
