#pragma once

// Project files reach the system prompt and the session's settings and
// tools. Another local user can put files in a folder they may write to (the
// system temporary folder, a shared team folder, a folder of their own),
// change a file they may write, replace a folder on the way to one, or point
// a link they own anywhere, so only files the user running the engine or
// root owns, that nobody else may change, reached through folders and links
// nobody else may change, are used. Every check is made on the opened file
// and on what was opened on the way to it.

#include "ralo_coding/context/access_list.hpp"
#include "ralo_coding/context/id_map.hpp"
#include "ralo_coding/context/open_entry.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace ralo_coding::planted_files {

// The rule, with what it learnt of the system's groups kept for the life of
// one session build (a group's members are looked up once).
class PlantedRule {
public:
    // Why the entry may have been put there or changed by another user
    // (users other than the effective user and root), or none:
    // - a symbolic link its name led through is owned by another user
    //   (whoever owns a link chooses the file);
    // - it is owned by another user;
    // - another user may write it: every user, a group holding another user
    //   (the owning group or a named group of its access list), or a named
    //   user of its access list, as far as the list's mask lets them;
    // - the folder holding it is owned by another user or writable by
    //   another user (sticky or not);
    // - a folder on the way to it (above it, or holding a link it led
    //   through) is owned by another user, or writable by another user and
    //   not sticky, so the next name in it could be replaced.
    std::optional<std::string> reason(const open_entry::Entry& entry) const;
    // The same with the owners of what lies in a trusted folder taken as
    // the user's (trust_owners_within) or not.
    std::optional<std::string> reason(const open_entry::Entry& entry, bool any_owner) const;

    // Whether the entry may be used; when not, the warning
    // "warning: skipping {path}: {reason}" goes to stderr, saying how to
    // opt in when the user's trust of a folder holding it would use it.
    bool usable(const open_entry::Entry& entry) const;

    // Whether users other than the effective user and root may write in the
    // folder or replace it: it belongs to another user, another user may
    // write it, or a folder or link on the way to it could be changed by
    // one (a sticky folder on the way keeps its names).
    bool others_may_write(const open_entry::Entry& folder) const;

    // Why another user may have chosen what the name of a folder leads to,
    // or none: a link on its way is another user's, or a folder on its way
    // could have been changed by one (a sticky folder keeps the names it
    // holds, so its own are judged instead). The folder itself and what it
    // holds are not judged.
    std::optional<std::string> name_reason(const open_entry::Entry& folder) const;

    // A folder above the checkout: when its owner is one the user
    // namespace does not map (id_map), it counts as the system's, as
    // root's does, and so does a link of such an owner lying in it (the
    // way was opened in that folder: the step before the link). Inside a
    // namespace the system's folders and links show as such an owner.
    // Folders, links and files inside the checkout are judged as they are.
    void above_checkout(const struct stat& folder);
    // Every link on `way` that lies in a folder above the checkout, as
    // above, counts as the system's wherever it is met later.
    void above_checkout_links(const open_entry::Way& way);

    // The user trusted `folder` explicitly: inside it (the folder itself
    // and what lies below it, judged by walking up from the folder holding
    // an entry) files, folders and links of another owner are used, as a
    // repository mounted from another system or shared by another user
    // shows. What other users may write is still judged.
    void trust_owners_within(const open_entry::Entry& folder);

private:
    // Who besides the owner, the effective user and root may write a file
    // or folder ("writable by every user", ...), or none.
    std::optional<std::string> writers(const struct stat& st, const access_list::AccessList& acl) const;
    // Why the way to the entry could have been changed by another user.
    std::optional<std::string> way_reason(const open_entry::Entry& entry, bool holder_may_be_sticky,
                                          bool any_owner) const;
    bool group_holds_others(gid_t group, uid_t owner) const;
    // Whether a step's owner may choose what it leads to: the engine's user,
    // root, the system (above_checkout), or anyone when `any_owner`.
    bool owner_trusted(const open_entry::Way::Node& node, bool any_owner) const;
    // Whether the link at `node` lies in a folder above the checkout and is
    // of an owner the namespace does not map.
    bool system_link(const open_entry::Way::Node& node) const;
    // Whether the folder holding the entry lies in the folder the user
    // trusted explicitly.
    bool within_trusted(const open_entry::Entry& entry) const;
    // Why one step could have been changed by another user.
    std::optional<std::string> step_reason(const open_entry::Entry& entry, const open_entry::Way::Node& node,
                                           bool holder, bool holder_may_be_sticky, bool any_owner) const;
    // Why the way up to and including `node`, none of it the holder of the
    // entry judged, could have been changed by another user. Ways share
    // their folders, so each folder is judged once per rule and the answer
    // kept with it.
    std::optional<std::string> above_reason(const std::shared_ptr<const open_entry::Way::Node>& node,
                                            bool any_owner) const;
    std::optional<std::string> above_reason_unkept(const open_entry::Way::Node* node, bool any_owner) const;

    using Key = std::pair<dev_t, ino_t>;
    using Kept = std::map<const open_entry::Way::Node*,
                          std::pair<std::shared_ptr<const open_entry::Way::Node>, std::optional<std::string>>>;
    // gid and owner to the answer of group_holds_others.
    mutable std::map<std::pair<gid_t, uid_t>, bool> groups_;
    // Each judged step (held, so no other takes its address) and its
    // answer, owners judged and not.
    mutable Kept above_[2];
    std::optional<id_map::IdMap> ids_;
    // Folders above the checkout, and those of them whose owner is an
    // unmapped one.
    std::set<Key> above_folders_;
    std::set<Key> system_folders_;
    // Links lying in a folder above the checkout, of an unmapped owner.
    std::set<Key> system_links_;
    // The folder the user trusted explicitly.
    std::optional<struct stat> trusted_within_;
};

}  // namespace ralo_coding::planted_files
