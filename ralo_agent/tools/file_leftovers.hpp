#pragma once

// The hidden temporary names a change gives a new file in a user's folder,
// the notes in the engine's folder that let a later change remove one a
// killed process left, and the sweep that does: only while the name still
// shows the very file the killed process made, reached without following
// a link.

#include "ralo_runtime/fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

// A note in the engine's folder of a temporary name this process may leave
// in a user's folder, held (flock) while the name may exist; a later change
// removes the name when the note is no longer held, as its process ended.
// The note holds the folder (its path with no link on it, its device and
// inode) and, once the file is made, the file's identity. Before each change
// the engine makes to the file under the name, the note records the file as
// it is and the one change to come, so that a process killed after the
// change and before the note's next rewrite left a file the note still
// recognises.
class Note {
public:
    Note() = default;
    // Notes the name `name` in the folder open at `dir`, before the file is
    // made under it (with `mode`, less the umask, where given: a file made
    // so and not yet recorded is then recognised too).
    static Note make(int dir, const std::string& name, std::optional<mode_t> mode = std::nullopt);
    // Records the identity of the file made under the name, open at `fd`,
    // with its size, times, mode, group and names as they are now: only
    // that file, as this change last left it, is ever removed as a
    // leftover. Called again after each change the engine makes to it.
    void made(int fd);
    // Before a change of the file open at `fd`: records it as it is now,
    // and the change to come: `bytes` written from its start (the note
    // keeps digests of their prefixes), its permission bits set to `mode`,
    // its group set to `gid`, or (unnamed so far) its first name.
    void writing(int fd, std::string_view bytes);
    void changing_mode(int fd, mode_t mode);
    void changing_group(int fd, gid_t gid);
    void linking(int fd);
    Note(Note&& o) noexcept;
    Note& operator=(Note&& o) noexcept;
    ~Note() { drop(); }
    void drop() noexcept;

private:
    void record(int fd, const std::string& change);
    std::filesystem::path path_;
    ralo_runtime::Fd fd_;
    std::string text_;     // the fixed part: mark, folder, its identity, name
    std::string digests_;  // of the content being written, once it is
};

// Removes the temporary files that engine processes which ended left, each
// while it is still the file its note names; every note of an ended
// process goes. Every change of a file calls it.
void sweep_notes();

// A hidden temporary name for a new file beside `base`, with a random tag.
std::string temp_name(std::string_view base);

}  // namespace ralo_agent::tools::file_write::detail
