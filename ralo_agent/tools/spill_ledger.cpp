#include "ralo_agent/tools/spill_ledger.hpp"

#include "ralo_runtime/fs_detail.hpp"
#include "ralo_runtime/random.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <utility>

namespace ralo_agent::tools::spill_budget {

namespace {

using ralo_runtime::fs_detail::Fd;

constexpr std::string_view kSuffix = ".held";
// A reservation holds a line per file system: a few of them at most.
constexpr std::size_t kMaxReservationBytes = 64 * 1024;

// The ledger's lock is held for a few small reads and writes. A process
// stopped while it holds it (a debugger, a terminal's stop) must not hold
// up every other process's spill files: past a bound the step is given up.
constexpr int kLockTries = 200;
constexpr useconds_t kLockPause = 10000;  // 2 s in all

bool take_ledger_lock(int fd) {
    for (int tries = 0;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || ++tries >= kLockTries) return false;
        ::usleep(kLockPause);
    }
}

void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

// A file of the ledger that the effective user made: a regular file of
// theirs, not a link (opened without following one).
Fd open_entry(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    Fd fd;
    do {
        fd = Fd(::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    } while (fd.get() < 0 && errno == EINTR);
    if (fd.get() < 0) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Fd();
    return fd;
}

std::string read_small(int fd) {
    std::string text(kMaxReservationBytes, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

bool read_number(std::string_view& text, std::uint64_t& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::string shares_text(const Shares& shares) {
    std::string text;
    for (const auto& [dev, share] : shares)
        text += fmt::format("{} {} {}\n", static_cast<std::uint64_t>(dev), share.held, share.written);
    return text;
}

Shares read_shares(std::string_view text) {
    Shares shares;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::uint64_t dev = 0;
        Share share;
        if (!read_number(line, dev) || !read_number(line, share.held) || !read_number(line, share.written) ||
            !line.empty())
            continue;
        Share& sum = shares[static_cast<dev_t>(dev)];
        sum.held += share.held;
        sum.written += share.written;
    }
    return shares;
}

std::optional<Ledger> Ledger::open(const std::filesystem::path& dir) {
    Ledger ledger;
    ledger.dir_ = dir;
    ledger.pid_ = ::getpid();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Checked on the opened folder itself: what was looked at is what is
    // used, whatever is put at the path meanwhile.
    ledger.dir_fd_ = ralo_runtime::fs_detail::open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (ledger.dir_fd_ < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(ledger.dir_fd_, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    ledger.lock_fd_ = open_entry(ledger.dir_fd_, "lock", O_RDWR | O_CREAT, 0600).release();
    if (ledger.lock_fd_ < 0 || !take_ledger_lock(ledger.lock_fd_)) return std::nullopt;
    const bool registered = ledger.register_self();
    unlock(ledger.lock_fd_);
    if (!registered) return std::nullopt;
    return ledger;
}

bool Ledger::register_self() {
    if (own_fd_ >= 0) {
        ::close(own_fd_);
        own_fd_ = -1;
    }
    own_name_ = fmt::format("{}-{}{}", ::getpid(), ralo_runtime::uuid_v4(), kSuffix);
    Fd fd = open_entry(dir_fd_, own_name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd.get() < 0) return false;
    // Locked before the ledger's lock is let go: no one sees it unlocked
    // and takes it for the file of a process that is gone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ::unlinkat(dir_fd_, own_name_.c_str(), 0);
        return false;
    }
    own_fd_ = fd.release();
    return true;
}

Ledger::Ledger(Ledger&& other) noexcept
    : dir_(std::move(other.dir_)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      own_fd_(std::exchange(other.own_fd_, -1)),
      own_name_(std::move(other.own_name_)),
      pid_(other.pid_) {}

Ledger& Ledger::operator=(Ledger&& other) noexcept {
    if (this != &other) {
        close_all();
        dir_ = std::move(other.dir_);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        own_fd_ = std::exchange(other.own_fd_, -1);
        own_name_ = std::move(other.own_name_);
        pid_ = other.pid_;
    }
    return *this;
}

Ledger::~Ledger() { close_all(); }

void Ledger::close_all() noexcept {
    if (own_fd_ >= 0 && ours()) ::unlinkat(dir_fd_, own_name_.c_str(), 0);
    for (int* fd : {&own_fd_, &lock_fd_, &dir_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool Ledger::ours() const { return pid_ == ::getpid(); }

std::optional<Ledger::Step> Ledger::step() {
    if (lock_fd_ < 0 || !take_ledger_lock(lock_fd_)) return std::nullopt;
    return Step(this);
}

Ledger::Step::Step(Step&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), others_(std::move(other.others_)) {}

Ledger::Step::~Step() {
    if (ledger_) unlock(ledger_->lock_fd_);
}

const Shares& Ledger::Step::others() {
    if (others_) return *others_;
    others_.emplace();
    // A descriptor of its own for the listing, which closes it.
    const int list_fd = ::dup(ledger_->dir_fd_);
    DIR* list = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (list == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        return *others_;
    }
    ::rewinddir(list);
    while (const dirent* entry = ::readdir(list)) {
        const std::string_view name(entry->d_name);
        if (!name.ends_with(kSuffix) || name == ledger_->own_name_) continue;
        Fd fd = open_entry(ledger_->dir_fd_, entry->d_name, O_RDONLY);
        if (fd.get() < 0) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // Its process is gone: it reserves nothing any more.
            ::unlinkat(ledger_->dir_fd_, entry->d_name, 0);
            continue;
        }
        for (const auto& [dev, share] : read_shares(read_small(fd.get()))) {
            Share& sum = (*others_)[dev];
            sum.held += share.held;
            sum.written += share.written;
        }
    }
    ::closedir(list);
    return *others_;
}

bool Ledger::Step::publish(const Shares& mine) {
    Ledger& l = *ledger_;
    // A reservation someone removed (a cleaner of the temporary folder) is
    // made again, or the others would not see it.
    struct stat st {};
    if (l.own_fd_ < 0 || ::fstat(l.own_fd_, &st) != 0 || st.st_nlink == 0) {
        if (!l.register_self()) return false;
    }
    const std::string text = shares_text(mine);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(l.own_fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::ftruncate(l.own_fd_, static_cast<off_t>(text.size())) == 0;
}

}  // namespace ralo_agent::tools::spill_budget
