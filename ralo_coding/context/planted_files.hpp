#pragma once

// Project files reach the system prompt and the session's settings and
// tools. Another local user can put files in a folder they may write to (the
// system temporary folder, a shared team folder, a folder of their own), or
// change a file they may write, so only files the user running the engine or
// root owns, that nobody else may change, lying in folders not everyone may
// write to, are used. Every check is made on the opened file.

#include "ralo_coding/context/open_entry.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace ralo_coding::planted_files {

// The rule, with what it learnt of the system's groups kept for the life of
// one session build (a group's members are looked up once).
class PlantedRule {
public:
    // Why the entry, opened in the folder `folder` (at `folder_path`), may
    // have been put there or changed by another user: it (or, for a
    // symbolic link, the link or what it names) is owned by a user other
    // than the effective user and root; it is a file users other than its
    // owner and the effective user may write (writable by every user, or by
    // a group that holds another user); or its folder is writable by every
    // user (sticky or not). None when nothing of that holds.
    std::optional<std::string> reason(const open_entry::Entry& entry, const struct stat& folder,
                                      const std::filesystem::path& folder_path) const;

    // Whether the entry may be used; when not, the warning
    // "warning: skipping {path}: {reason}" goes to stderr.
    bool usable(const open_entry::Entry& entry, const open_entry::Entry& folder) const;

    // Whether users other than the effective user and root may write in the
    // folder: it belongs to another user, or is writable by every user or by
    // a group that holds another user.
    bool others_may_write(const struct stat& folder) const;

private:
    bool writable_by_others(const struct stat& st) const;
    bool group_holds_others(gid_t group, uid_t owner) const;

    // gid and owner to the answer of group_holds_others.
    mutable std::map<std::pair<gid_t, uid_t>, bool> groups_;
};

}  // namespace ralo_coding::planted_files
