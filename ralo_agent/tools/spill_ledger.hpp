#pragma once

// What the spill files of each engine process of one user hold, shared by
// every such process that uses the same temporary folder, so that their
// spill budgets together stay within one budget.
//
// The ledger is a folder of the user's own (0700, owned by the effective
// user, never reached through a link) with a lock file and one reservation
// file per process. A process registers by making its reservation file and
// holds an flock on it for as long as it lives; the kernel drops that lock
// when the process ends in any way (kill -9 included). Another process
// that can take the lock of a reservation file therefore knows its owner is
// gone: the file is removed and its bytes no longer count. Every step that
// reads or writes the reservations holds the ledger's lock file, so a
// reservation is never read half written and a new one is locked before
// anyone looks at it.
//
// Blocking file I/O; a Ledger is used from one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_agent::tools::spill_budget {

// What one process's spill files hold on one file system.
struct Share {
    std::uint64_t held = 0;     // written and reserved
    std::uint64_t written = 0;  // on disk

    bool operator==(const Share&) const = default;
};
// By file system (device number).
using Shares = std::map<dev_t, Share>;

// The text of a reservation file: a line "{device} {held} {written}" per
// file system, and back. Lines that do not read so are passed over.
std::string shares_text(const Shares& shares);
Shares read_shares(std::string_view text);

class Ledger {
public:
    // The ledger in `dir`, made (0700) when missing, with this process
    // registered in it; none when the folder is not the user's own (a link,
    // another owner, open to others, not a folder) or cannot be used.
    static std::optional<Ledger> open(const std::filesystem::path& dir);

    Ledger(Ledger&& other) noexcept;
    Ledger& operator=(Ledger&& other) noexcept;
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    // Removes this process's reservation (not in a forked child, whose
    // parent's it is).
    ~Ledger();

    // One step under the ledger's lock, held until the step ends.
    class Step {
    public:
        Step(Step&& other) noexcept;
        Step& operator=(Step&&) = delete;
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;
        ~Step();

        // The sum of what the other live processes hold, read on the first
        // call; the reservations of processes that are gone are removed.
        const Shares& others();
        // Makes `mine` this process's reservation. False when it could not
        // be written (the others then do not see it).
        bool publish(const Shares& mine);

    private:
        friend class Ledger;
        explicit Step(Ledger* ledger) : ledger_(ledger) {}
        Ledger* ledger_;
        std::optional<Shares> others_;
    };
    // None when the lock cannot be taken, or not within a bound (another
    // process stopped while holding it).
    std::optional<Step> step();

    // Whether the calling process made this ledger (a forked child inherits
    // its parent's, which it must not write to).
    bool ours() const;
    const std::filesystem::path& dir() const noexcept { return dir_; }

private:
    Ledger() = default;
    // Makes and locks a new reservation file; under the ledger's lock.
    bool register_self();
    void close_all() noexcept;

    std::filesystem::path dir_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    int own_fd_ = -1;
    std::string own_name_;
    pid_t pid_ = 0;
};

}  // namespace ralo_agent::tools::spill_budget
