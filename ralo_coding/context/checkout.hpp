#pragma once

// Whether a project file of a checkout nobody trusted lies in it. A cloned
// repository or an unpacked archive can ship a symbolic link or a hard link
// to any of the user's files, and a planted ".git" can widen what counts as
// the checkout; instruction and prompt files are read without trust, so
// each one is judged here, on the file opened and the folders the system
// holds above it (walked up by ".."), never on a name looked at earlier.

#include "ralo_coding/context/open_entry.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_coding::checkout {

// The names of instruction files, in the order a folder's choice is made.
inline constexpr std::string_view kInstructionNames[] = {"AGENTS.override.md", "AGENTS.md", "CLAUDE.md"};

class Bounds {
public:
    // The checkouts of the working directory's folders, `chain` the root
    // first and the working directory last (each opened, none null). A
    // folder holding ".git", ".hg" or ".jj" (a mark: where git, Mercurial
    // or jj keep a repository) is a repository's root. The checkout of a
    // folder is the nearest root at or above it when the user owns a mark
    // there (a folder, or a file as a worktree's gitdir file is) and it is
    // neither a home folder nor a folder above one (a dotfiles repository,
    // a repository at "/"); the home folders are HOME's and the account's
    // in the password database. Marks only of another kind or owner leave
    // the folder without one. The working directory without one is its own
    // checkout.
    static Bounds of(const std::vector<const open_entry::Entry*>& chain);

    // The index in the chain of the working directory's checkout.
    std::size_t checkout() const noexcept { return checkout_.empty() ? 0 : *checkout_.back(); }
    // The working directory's repository: the nearest folder at or above
    // it holding a mark of any owner, below the home folders' own folders;
    // else the working directory.
    std::size_t repository() const noexcept { return repository_; }
    // Whether the chain's folder `folder` holds ".git" of any kind.
    bool holds_git(std::size_t folder) const noexcept { return folder < folders_.size() && folders_[folder].git; }
    // Whether the chain's folder `folder` is HOME's folder.
    bool is_home(std::size_t folder) const noexcept { return folder < folders_.size() && folders_[folder].home; }

    // Whether `file`, opened for the chain's folder `folder` in a checkout
    // nobody trusted, may be read. It may not when another hard link names
    // it (its other names may lie anywhere), or when it lies out of the
    // checkout of `folder` (or, for a folder above every checkout, out of
    // that folder itself), in a mark folder (".git", ".hg", ".jj"), or in
    // another repository inside the checkout (a folder holding its own
    // mark) — unless every link on the way was followed to a file the user
    // owns whose own name is one of `names`: a file of that name is written
    // for agents to read, which a secret never is. For both rules a file of
    // root's counts as the user's own when the user is not root: only root
    // can have written it, so it is the system's (a read-only store of
    // managed dotfiles whose files share hard links), never one of the
    // user's secrets an archive's link reaches for. The rule judging owners and writers has
    // judged the file already. When it may not, "warning: skipping {path}:
    // {reason}" goes to stderr.
    bool admits(const open_entry::Entry& file, std::size_t folder, std::span<const std::string_view> names) const;

private:
    struct Folder {
        struct stat st {};
        std::string name;  // as warnings name it: the path the system gives
        bool git = false;     // holds ".git" of any kind
        bool marked = false;  // holds a mark of any kind
        bool home = false;    // HOME's folder
    };
    // Where a file lies among the chain's folders.
    struct Place {
        std::optional<std::size_t> folder;  // the nearest chain folder holding it
        bool direct = false;                // it lies in that folder itself
        std::optional<std::string> in_mark;     // the name of a mark folder standing between
        std::optional<std::string> repository;  // a folder holding a mark stands between
    };
    Place place_of(const open_entry::Entry& file) const;
    // Why the file lies out of what it may not leave, or none.
    std::optional<std::string> leaves(const Place& place, std::size_t folder) const;

    std::vector<Folder> folders_;
    // Per folder, the index of its checkout's root, if any.
    std::vector<std::optional<std::size_t>> checkout_;
    std::size_t repository_ = 0;
    // The chain's folders by device and inode.
    std::map<std::pair<dev_t, ino_t>, std::size_t> index_;
};

}  // namespace ralo_coding::checkout
