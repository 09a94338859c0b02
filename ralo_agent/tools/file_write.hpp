#pragma once

// Replacing a file's whole content for the write and edit tools, so that a
// change stopped or failing part way never leaves a file that is neither its
// old nor its new content, a file the user protected stays protected, and a
// written file stays the file it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_agent::tools::file_write {

// Writes `bytes` as the content of `path`, following symbolic links to the
// file they name. An existing file must open for writing, as it would for
// any program of the user's: one the process may not write (its mode, its
// owner, an immutable or append-only flag, a read-only mount) is refused
// with the system's error whatever its folder allows, and left as it was;
// a refusal for a flag names the flag.
//
// An ordinary file (one name, owned by the user, no set-ID bit, no
// extended attribute or inode flag a new file in its folder would lack)
// that no other program holds open for writing or appending is replaced,
// so that every program reading it (a running script, a mapping, `tail -f`)
// keeps its whole old copy: the new content is written
// to a new file in its folder (unnamed where the file system can make one,
// else under a hidden temporary name), synced once and renamed over it with
// the file's mode and group, so a stop at any point leaves it wholly old or
// wholly new. A temporary name a killed process left is removed by the next
// change of any file (a new one, an edit, a change in place), while it is
// still the file that process made (device, inode, owner, birth time) as
// it left it (size, times, mode, group, number of names) or as the change
// it was making when killed left it (part of its content written, its mode
// or group set, its name given; nothing else touched since), in the folder
// it made it in, reached without following a link.
//
// Whether another program has the file open for writing is asked of a
// read lease (refused exactly while some program has the file open for
// writing; it keeps no program from opening it for reading, and its break
// signals nobody); where no lease can be asked, the file is replaced. A
// file another program holds a lease on (a file server's) is changed once
// the holder gives it up, told to by the opening; after 10 s without,
// the change is refused saying so.
//
// Any other file is changed in place, so it stays the file it was (its
// inode, other names, descriptors other programs write, flags, extended
// attributes, and the set-user-ID and set-group-ID bits where the user may
// set them). Only the bytes from the first one that differs are rewritten,
// and those old bytes are first kept, synced, in a copy in the engine's own
// folder (`state_folder("copies")`, named by the file's device and inode),
// removed once the new content is synced. The file is touched only once
// the copy is whole and synced: where the engine's folder cannot take it (no
// home folder, no room, a folder the user may not write, a read-only file
// system) the change is refused saying so. A failure seen part way (an I/O
// error, a full disk) puts the old content back before the call answers,
// and the error says so; room and the file-size limit are checked before
// the file is touched. A process killed part way leaves the copy, and a
// later change of the file, under any of its names, is refused while it is
// there; the refusal gives the command that puts the old bytes back.
//
// `read`: what the caller's content was made from (an edit's read). What
// another program appended since is kept after the new content; a file
// changed otherwise since is refused, untouched.
//
// A running program, which cannot be opened for writing, is replaced in one
// rename by a file written beside it that carries its permission bits, owner
// and the extended attributes the user can read. A new file is written
// unnamed in its folder and given its name once whole, with the default
// permissions less the umask; where the file system cannot make an unnamed
// file, it is written under a hidden temporary name and renamed.
// Blocking; throws ralo_runtime::Error holding the system's error text.
struct ReadBefore {
    std::uint64_t size = 0;
    std::size_t hash = 0;
};
ReadBefore read_before(std::string_view content);

void replace_contents(const std::filesystem::path& path, std::string_view bytes,
                      std::optional<ReadBefore> read = std::nullopt);

// Refuses (throws) when a change of the file at `path` was stopped part way
// and its copy of the old bytes is still kept; the refusal gives the shell
// command that puts them back.
void refuse_stopped_change(const std::filesystem::path& path);

// The engine's own folder `part` for what changes of files need kept
// ("copies", "locks", "pending"), made (mode 0700) when missing:
// `~/.ralo/agent/file-changes/PART`. Empty without a home folder or where
// it cannot be made.
std::optional<std::filesystem::path> state_folder(std::string_view part);

namespace testing {

// The system calls of a change, in their order.
enum class Step {
    lease_held,      // the look at who writes the file holds its read lease
                     // (the hook's result is not used there)
    temp_open,       // a file replaced by rename: the new file is made
    temp_write,      // and written
    temp_sync,       // and synced
    temp_link,       // an unnamed one takes a temporary name
    rename,          // which is renamed over the file
    backup_open,     // changed in place: the copy of the old bytes is made
    backup_write,    // and written
    backup_sync,     // and synced
    backup_name,     // and given its name once whole
    reserve,         // room for the new content is reserved
    write_past_end,  // new bytes past the old end
    overwrite,       // old bytes from the first changed one
    cut,             // a shorter file is cut to its new length
    sync,            // the new content is synced
    backup_remove,   // the copy goes
    new_write,       // a new file's content is written
    new_name,        // and it takes its name
    hidden_open,     // a file is made under a hidden temporary name
    temp_group,      // a file replaced by rename: the new file's group is set
    temp_mode,       // and its mode
    note,            // the note of a hidden temporary name is rewritten
};

// Called before each of those calls; a non-zero result (an errno value)
// makes that call fail with it. Only tests set it; empty by default.
void set_step_hook(std::function<int(Step)> hook);

// Makes every attempt to create an unnamed file fail as on a file system
// that cannot make one. Only tests set it.
void set_no_unnamed_files(bool on);

}  // namespace testing

}  // namespace ralo_agent::tools::file_write
