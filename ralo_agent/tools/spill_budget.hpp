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
//
// Beside that, the files this process made hold at most `max_bytes` together
// (a setting of the service; kDefaultMaxBytes unless set). A file that needs
// room past it takes it from the oldest files that are no longer in use,
// which are removed; a file is in use from when it is made until its writer
// lets it go, after the result that names it is made, so a file is never
// removed under the call that writes it, and a file short of room says so in
// its result. The engine removes only a file it made: the one it opened,
// still at the path it was given, in the same folder, neither renamed nor
// replaced since (the same inode, size and time of last change as when it
// was closed); anything else at that path is left alone.

#include "ralo_agent/tools/spill_ledger.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace ralo_agent::tools::spill_budget {

// What the full-output files of a process hold together unless a service
// sets another bound: far below half of a disk, room for the latest long
// results of many sessions.
inline constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{1} << 30;

class SpillBudget {
public:
    // The one budget of the process, for its whole life.
    static SpillBudget& process();

    // The most the files of this process hold together; files past it go,
    // oldest first, when a file needs their room.
    void set_max_bytes(std::uint64_t bytes) noexcept { max_bytes_.store(bytes, std::memory_order_relaxed); }
    std::uint64_t max_bytes() const noexcept { return max_bytes_.load(std::memory_order_relaxed); }
    // What the files of this process hold on disk now, those it counts.
    std::uint64_t written() const;

    // Takes in a new spill file, open as `fd` at `path`, and measures its
    // file system. Its id, or 0 when the file cannot be looked at (it is
    // then bounded by nothing here).
    std::uint64_t open(const std::filesystem::path& path, int fd);
    // Up to `want` more bytes for file `id`, as many as the budget has room
    // for, held for it until they are settled.
    // `by_setting`, when given, tells whether `max_bytes` (rather than the
    // free space) held the grant below `want`.
    std::uint64_t reserve(std::uint64_t id, std::uint64_t want, bool* by_setting = nullptr);
    // Of `reserved` bytes, `written` went to the file; the rest goes back.
    void settle(std::uint64_t id, std::uint64_t reserved, std::uint64_t written);
    // The file is closing (`fd` still open, or -1): from now on it counts
    // only while its path names it (one that holds nothing leaves at once).
    // Its size and last change are what tell it from a file put in its place.
    void close(std::uint64_t id, int fd = -1);
    // The file's writer let it go: from now on it may be removed to make
    // room for newer files.
    void release(std::uint64_t id);
    // Removes those of `paths` that are files this process made and no
    // longer uses (see above), as a session that is left does with the
    // files nothing refers to any more. Blocking file I/O.
    void remove(std::span<const std::string> paths);

private:
    struct File {
        std::filesystem::path path;
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t held = 0;     // written and reserved
        std::uint64_t written = 0;  // on disk
        bool open = true;
        bool in_use = true;  // its writer still has it
        // As it was closed: a file made in its place later, which may get
        // the same inode number, differs in these.
        bool sealed = false;
        off_t size = 0;
        struct timespec mtime {};
        // Which no program can set: a file put back with the size and
        // modification time copied still differs here.
        struct timespec ctime {};
        // The folder it was made in, as it was then.
        dev_t dir_dev = 0;
        ino_t dir_ino = 0;
    };
    struct Device {
        std::uint64_t limit = 0;
        std::uint64_t held = 0;
        std::uint64_t written = 0;
        std::uint64_t files = 0;
    };
    void drop_locked(std::map<std::uint64_t, File>::iterator file);
    // Removes the file from disk when it still is the one this process
    // made; true when it is gone from its path (removed now or before).
    static bool unlink_made(const File& file);
    // Removes files no longer in use, oldest first, until the files of
    // this process hold at most `bound` beside `need` more bytes.
    void make_room_locked(std::uint64_t need, std::uint64_t bound);
    std::uint64_t held_locked() const;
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
    mutable std::mutex mu_;
    std::optional<Ledger> ledger_;
    // What the other processes held when last read: counted when a step of
    // the ledger cannot be had.
    Shares others_seen_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, File> files_;
    std::map<dev_t, Device> devices_;
    std::atomic<std::uint64_t> max_bytes_{kDefaultMaxBytes};
};

}  // namespace ralo_agent::tools::spill_budget
