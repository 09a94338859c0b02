#pragma once

// One budget for every spill file of the process: the files that hold the
// output of shell commands (the bash tool's and the direct shell command's)
// together stay under half of the space their file system would have free
// without them, so that however many commands run at once or one after the
// other, the temporary folder keeps half of its room. Each file system has
// a budget of its own.
//
// The engine processes of one user that share a temporary folder share the
// budget too: each shows what its spill files hold in a ledger there (see
// spill_ledger.hpp) and counts what the others show, so that processes at
// once do not each take half. A process that is gone (killed included)
// stops counting: what its files still hold is then used space like any
// other, which is why the free space is measured again at every
// reservation. Where the ledger cannot be had, the process keeps to its own
// budget.
//
// A file counts from when it is made for as long as it holds space: while it
// is open, and once closed while its path still names it. A file that was
// removed (or replaced) gives its share back when the next spill file is
// made: then every closed file is looked at again and the free space is
// measured anew. Spill files are written on many threads at once; every call
// is safe from any thread.

#include "ralo_agent/tools/spill_ledger.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace ralo_agent::tools::spill_budget {

class SpillBudget {
public:
    // The one budget of the process, for its whole life.
    static SpillBudget& process();

    // Takes in a new spill file, open as `fd` at `path`, and measures its
    // file system. Its id, or 0 when the file cannot be looked at (it is
    // then bounded by nothing here).
    std::uint64_t open(const std::filesystem::path& path, int fd);
    // Up to `want` more bytes for file `id`, as many as the budget has room
    // for, held for it until they are settled.
    std::uint64_t reserve(std::uint64_t id, std::uint64_t want);
    // Of `reserved` bytes, `written` went to the file; the rest goes back.
    void settle(std::uint64_t id, std::uint64_t reserved, std::uint64_t written);
    // The file is closed: from now on it counts only while its path names it
    // (one that holds nothing leaves at once).
    void close(std::uint64_t id);

private:
    struct File {
        std::filesystem::path path;
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t held = 0;     // written and reserved
        std::uint64_t written = 0;  // on disk
        bool open = true;
    };
    struct Device {
        std::uint64_t limit = 0;
        std::uint64_t held = 0;
        std::uint64_t written = 0;
        std::uint64_t files = 0;
    };
    void drop_locked(std::map<std::uint64_t, File>::iterator file);
    // The ledger of the temporary folder in use, opened again when that
    // folder changed or the ledger was inherited from a parent process.
    void attach_ledger_locked();
    // What this process holds, by file system, as the ledger shows it.
    Shares shares_locked() const;
    // A step of the ledger, when there is one.
    std::optional<Ledger::Step> step_locked();
    // What the other processes hold on `dev`: read in `step`, or as last
    // seen without one.
    Share others_on_locked(std::optional<Ledger::Step>& step, dev_t dev);

    // Held for a ledger step as well: the ledger's own lock is shared by
    // the threads of this process.
    std::mutex mu_;
    std::optional<Ledger> ledger_;
    // What the other processes held when last read: counted when a step of
    // the ledger cannot be had.
    Shares others_seen_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, File> files_;
    std::map<dev_t, Device> devices_;
};

}  // namespace ralo_agent::tools::spill_budget
