#pragma once

// A FIFO made at a path for the life of the value. Code that waits in open()
// for the other end would hang a test; after `release_after` the value opens
// the FIFO itself, as reader and writer at once, which lets any such open
// return, so a regression fails its test instead of hanging it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ralo_runtime::testing {

class ScopedFifo {
public:
    explicit ScopedFifo(std::filesystem::path path, std::chrono::seconds release_after = std::chrono::seconds(5))
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
        watchdog_ = std::thread([this, release_after] {
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, release_after, [this] { return done_; })) return;
            released_ = true;
            const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
    }
    ScopedFifo(const ScopedFifo&) = delete;
    ScopedFifo& operator=(const ScopedFifo&) = delete;
    ~ScopedFifo() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
    }

    const std::filesystem::path& path() const { return path_; }
    // Whether something had to be released: it waited for the other end.
    bool released() {
        std::lock_guard lock(mu_);
        return released_;
    }

private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool released_ = false;
    std::thread watchdog_;
};

}  // namespace ralo_runtime::testing
