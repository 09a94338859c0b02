#pragma once

// The hidden temporary names a change gives a new file in a user's folder,
// the notes in the engine's folder that let a later change remove one a
// killed process left, and the sweep that does: only while the name still
// shows the very file the killed process made, reached without following
// a link.

#include "ralo_runtime/fd.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

// A note in the engine's folder of a temporary name this process may leave
// in a user's folder, held (flock) while the name may exist; a later change
// removes the name when the note is no longer held, as its process ended.
// The note holds the folder (its path with no link on it, its device and
// inode) and, once the file is made, the file's identity.
class Note {
public:
    Note() = default;
    // Notes the name `name` in the folder open at `dir`, before the file is
    // made under it.
    static Note make(int dir, const std::string& name);
    // Records the identity of the file made under the name, open at `fd`,
    // with its size, change time, mode and names as they are now: only
    // that file, as this change last left it, is ever removed as a
    // leftover. Called again after each change the engine makes to it.
    void made(int fd);
    Note(Note&& o) noexcept;
    Note& operator=(Note&& o) noexcept;
    ~Note() { drop(); }
    void drop() noexcept;

private:
    std::filesystem::path path_;
    ralo_runtime::Fd fd_;
    std::string text_;
};

// Removes the temporary files that engine processes which ended left, each
// while it is still the file its note names; every note of an ended
// process goes. Every change of a file calls it.
void sweep_notes();

// A hidden temporary name for a new file beside `base`, with a random tag.
std::string temp_name(std::string_view base);

}  // namespace ralo_agent::tools::file_write::detail
