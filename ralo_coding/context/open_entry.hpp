#pragma once

// Opening a project's files and folders so that what is judged is what is
// read: each name is looked up one component at a time, inside a folder
// that is already open, symbolic links resolved by this code rather than
// by the kernel, and every check looks at an opened descriptor (fstat),
// never at the path again. A folder others may write to can have its names
// swapped at any moment; a descriptor keeps naming the file that was
// opened. What was passed on the way (each folder a name was looked up in,
// each link followed) is kept with the entry, so the rule can judge all of
// it.

#include "ralo_coding/context/access_list.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::open_entry {

// A folder a name was looked up in, or a symbolic link followed.
struct Step {
    std::string path;  // as reached, for messages
    struct stat st {};
    access_list::AccessList acl;  // a folder's; none for a link

    bool is_link() const noexcept { return S_ISLNK(st.st_mode); }
};

// The way to an entry, the start first. Ways share what they have in
// common: an entry opened in a folder continues the folder's way without
// copying it, so the folders of a deep working directory cost one step
// each, however many entries are opened in them.
class Way {
public:
    struct Node {
        Step step;
        // Mutable only so a node being freed can take the way before it
        // apart one step at a time.
        mutable std::shared_ptr<const Node> before;
        std::size_t size = 0;  // steps up to and including this one

        // A long way is freed in a loop, not by a recursion as deep as it.
        ~Node();
    };

    std::size_t size() const noexcept { return last_ ? last_->size : 0; }
    bool empty() const noexcept { return !last_; }
    // The last step, or null.
    const Node* last() const noexcept { return last_.get(); }
    const std::shared_ptr<const Node>& last_shared() const noexcept { return last_; }
    void push(Step step);

private:
    std::shared_ptr<const Node> last_;
};

// An opened file or folder.
struct Entry {
    // The folder's path joined with the name, for messages and listings:
    // text, as a path's list of components would make every folder of a
    // deep chain cost as much as its depth.
    std::string path;
    // The last name looked up, every link followed: what the file is
    // called in its holder (empty for the folders of a lineage).
    std::string name;
    ralo_runtime::Fd fd;         // what the name led to, symbolic links followed
    struct stat st {};           // of `fd`
    access_list::AccessList acl;  // of `fd`
    // From the start of the walk (the root, or the process's working
    // directory): every folder a name was looked up in and every link
    // followed, in order. The last is the folder holding the entry.
    Way way;
    // Where in `way` the lookup of the entry's own name began: the steps
    // from there on are its holder's and the links its name led through.
    std::size_t own_from = 0;
    // The folder holding what the name led to (none for the root, and for
    // the folders of a lineage).
    ralo_runtime::Fd holder;

    bool is_dir() const noexcept { return S_ISDIR(st.st_mode); }
    bool is_regular() const noexcept { return S_ISREG(st.st_mode); }
    // Whether the name itself, or a name it led to, was a symbolic link.
    bool through_link() const noexcept;
    // The entry as a step of the way to what lies in it.
    Step as_step() const { return Step{path, st, acl}; }
};

// What stands at a name: nothing, an opened regular file or folder, or
// something that could not be opened (a link to nowhere, no permission, a
// FIFO, socket or device, which is never opened for reading: "not a regular
// file").
struct Opened {
    std::optional<Entry> entry;
    std::optional<ralo_runtime::Error> error;
    bool dangling = false;  // a symbolic link to nothing

    bool present() const noexcept { return entry || error || dangling; }
};

// Opens `name` (one component, or a relative path) in the open folder
// `folder`. Each symbolic link met is looked at itself (its owner) and its
// fixed target is walked the same way, at most 40 of them. A folder that
// may be passed but not read is opened only to name it (O_PATH): names
// inside it can be opened, it cannot be listed. Never waits on a FIFO.
Opened open_in(const Entry& folder, std::string_view name);

// The folder `folder`'s entry `name` when it is one.
std::optional<Entry> open_dir_in(const Entry& folder, std::string_view name);

// Opens the folder at `path` (symbolic links followed), walked from the
// root, or for a relative path from the process's working directory (whose
// own folders up to the root are its way); none when it is not one or
// cannot be opened.
std::optional<Entry> open_dir(const std::filesystem::path& path);

// The folder `name` in the open folder `at` (AT_FDCWD: the process's
// working directory), links followed: opened for reading where allowed,
// else only to name it (O_PATH).
ralo_runtime::Fd open_folder(int at, const char* name);

// `name` read in the folder `folder`, as a path joins them: a name from the
// root stands alone, else one separator comes between.
std::string join_path(std::string_view folder, std::string_view name);

// The whole text of an opened regular file, read as far as `max_bytes`;
// none for a folder or a failed read. A larger file is skipped with the
// warning the bounded reader gives ("warning: skipping {path}: it holds ...").
std::optional<std::string> read_text(const Entry& file, std::uint64_t max_bytes);

}  // namespace ralo_coding::open_entry
