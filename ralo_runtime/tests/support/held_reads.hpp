#pragma once

// Reads of one file held in the kernel until the test lets them go: a
// fanotify permission event stops every read of the file until it is
// answered, and closing the group answers them all. Lets a test act while a
// blocking job is stuck inside one read. A watchdog lets the reads go after
// a bound, so a call that waits for its read ends then and fails its test
// instead of hanging it; without a bound they are held until the test lets
// them go, for a test whose every wait must end while they are held.

#include <poll.h>
#include <sys/fanotify.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ralo_runtime::testing {

class HeldReads {
public:
    explicit HeldReads(const std::filesystem::path& file,
                       std::optional<std::chrono::seconds> bound = std::chrono::seconds(30)) {
        fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
        if (fan_ < 0) {
            unavailable_ = std::string("fanotify is not available here: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
            unavailable_ = std::string("read permission events are not available here: ") + std::strerror(errno);
            ::close(fan_);
            fan_ = -1;
            return;
        }
        if (!bound) return;
        watchdog_ = std::thread([this, bound = *bound] {
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, bound, [this] { return let_go_; })) return;
            let_go_locked(lock, true);
        });
    }
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;
    ~HeldReads() {
        release();
        if (watchdog_.joinable()) watchdog_.join();
    }

    // Why reads cannot be held here (the test should skip); empty when they can.
    const std::string& unavailable() const { return unavailable_; }

    // Waits, at most `limit`, until a read of the file is held; whether one is.
    bool wait_held(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::unique_lock lock(mu_);
            if (let_go_) return false;
            pollfd ready{fan_, POLLIN, 0};
            // Short slices, so that a release by the watchdog is never
            // raced by a poll on the descriptor it closes.
            if (::poll(&ready, 1, 10) == 1) {
                std::vector<char> events(4096);
                const ssize_t got = ::read(fan_, events.data(), events.size());
                bool held = false;
                for (std::size_t at = 0;
                     got > 0 && at + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(got);) {
                    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(events.data() + at);
                    if (event->fd >= 0) {
                        event_fds_.push_back(event->fd);
                        held = true;
                    }
                    at += event->event_len;
                }
                if (held) return true;
            }
            lock.unlock();
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }

    // Lets every held read go, holds no more and closes the descriptors
    // the events brought.
    void release() {
        std::unique_lock lock(mu_);
        let_go_locked(lock, false);
    }

    // Whether the watchdog had to let the reads go: the test waited for a
    // call that was still inside its read.
    bool released_by_watchdog() {
        std::lock_guard lock(mu_);
        return by_watchdog_;
    }

private:
    void let_go_locked(std::unique_lock<std::mutex>&, bool watchdog) {
        if (let_go_) return;
        let_go_ = true;
        by_watchdog_ = watchdog;
        if (fan_ >= 0) ::close(fan_);
        fan_ = -1;
        // The events' own descriptors of the file go too.
        for (int fd : event_fds_) ::close(fd);
        event_fds_.clear();
        cv_.notify_all();
    }

    int fan_ = -1;
    std::string unavailable_;
    std::vector<int> event_fds_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool let_go_ = false;
    bool by_watchdog_ = false;
    std::thread watchdog_;
};

}  // namespace ralo_runtime::testing
