#pragma once

// The hidden temporary names a change gives a new file in a user's folder,
// the notes in the engine's folder that let a later change remove one a
// killed process left, and the sweep that does.

#include "ralo_runtime/fd.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

// A note in the engine's folder of a temporary name this process may leave
// in a user's folder, held (flock) while the name may exist; a later change
// removes the name when the note is no longer held, as its process ended.
class Note {
public:
    Note() = default;
    static Note make(const std::filesystem::path& temp);
    Note(Note&& o) noexcept;
    Note& operator=(Note&& o) noexcept;
    ~Note() { drop(); }
    void drop() noexcept;

private:
    std::filesystem::path path_;
    ralo_runtime::Fd fd_;
};

// Removes the temporary names that engine processes which ended no longer
// hold.
void sweep_notes();

// A hidden temporary name for a new file beside `base`.
std::string temp_name(std::string_view base);

}  // namespace ralo_agent::tools::file_write::detail
