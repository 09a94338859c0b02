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
#include <tuple>
#include <utility>
#include <vector>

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
    // Inside the folder the user trusted explicitly (trust_owner_within),
    // the owner of that folder counts as the user does, on the whole way.
    std::optional<std::string> reason(const open_entry::Entry& entry) const;

    // Whether the entry may be used; when not, the warning
    // "warning: skipping {path}: {reason}" goes to stderr, naming the ways
    // to opt in (OptIns) that would have it used.
    bool usable(const open_entry::Entry& entry) const;

    // Whether users other than the effective user and root may write in the
    // folder or replace it: it belongs to another user, another user may
    // write it, or a folder or link on the way to it could be changed by
    // one (a sticky folder on the way keeps its names).
    bool others_may_write(const open_entry::Entry& folder) const;

    // Why a saved trust whose key led to `folder` (opened by the key's
    // name) may not name the folder the user meant, or none. No one but the
    // user and root may have chosen what the name leads to: a link on its
    // way is another user's (the folder's owner too), or a folder on its
    // way could have been changed by a user other than these and the
    // folder's owner (a sticky folder keeps the names it holds). And a
    // folder of another user is the one the user meant only when no other
    // user could have made it at its name: the folder holding it (as the
    // system holds it) lets no one else make entries in it, sticky or not,
    // since whoever makes a name there owns it. What the folder holds is
    // not judged here.
    std::optional<std::string> key_reason(const open_entry::Entry& folder) const;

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

    // The user trusted `folder` explicitly: for what lies inside it (the
    // folder itself and below, judged by walking up from the folder holding
    // an entry), files, folders and links of the folder's owner count as
    // the user's, on the whole way to them (a repository mounted from
    // another system, or shared by its owner under a folder of theirs).
    // Another user's are still not used, nor what users besides these may
    // write.
    void trust_owner_within(const open_entry::Entry& folder);

    // What the user could trust explicitly, for the hint of a warning: the
    // folder the trust_project_files option would trust, and the folders a
    // saved trust would trust (key_reason finds none), each admitting its
    // owner. None when nothing would change the decision.
    struct OptIns {
        std::optional<struct stat> option;
        std::vector<struct stat> saved;
    };
    void opt_ins(OptIns ways);

private:
    // A user besides the effective user and root whose files count as
    // theirs (the owner of the folder the user trusted explicitly), or none.
    using Admitted = std::optional<uid_t>;

    // The same with `admitted` counting as the user.
    std::optional<std::string> reason(const open_entry::Entry& entry, Admitted admitted) const;
    // Who besides the owner, the effective user, root and `admitted` may
    // write a file or folder ("writable by every user", ...), or none.
    std::optional<std::string> writers(const struct stat& st, const access_list::AccessList& acl,
                                       Admitted admitted) const;
    // Why the way to the entry could have been changed by another user.
    std::optional<std::string> way_reason(const open_entry::Entry& entry, bool holder_may_be_sticky,
                                          Admitted admitted) const;
    bool group_holds_others(gid_t group, uid_t owner, Admitted admitted) const;
    // Whether a step's owner may choose what it leads to: the engine's user,
    // root, `admitted`, or the system (above_checkout).
    bool owner_trusted(const open_entry::Way::Node& node, Admitted admitted) const;
    // Whether the link at `node` lies in a folder above the checkout and is
    // of an owner the namespace does not map.
    bool system_link(const open_entry::Way::Node& node) const;
    // The owner admitted for the entry: the trusted folder's, when the
    // folder holding the entry lies in it.
    Admitted admitted_for(const open_entry::Entry& entry) const;
    // The hint of a skip warning: the ways to opt in that would have the
    // entry used, or nothing.
    std::string opt_in_hint(const open_entry::Entry& entry) const;
    // Why one step could have been changed by another user.
    std::optional<std::string> step_reason(const open_entry::Entry& entry, const open_entry::Way::Node& node,
                                           bool holder, bool holder_may_be_sticky, Admitted admitted) const;
    // Why the way up to and including `node`, none of it the holder of the
    // entry judged, could have been changed by another user. Ways share
    // their folders, so each folder is judged once per rule and admitted
    // owner, and the answer kept with it.
    std::optional<std::string> above_reason(const std::shared_ptr<const open_entry::Way::Node>& node,
                                            Admitted admitted) const;
    std::optional<std::string> above_reason_unkept(const open_entry::Way::Node* node, Admitted admitted) const;

    using Key = std::pair<dev_t, ino_t>;
    using Kept = std::map<const open_entry::Way::Node*,
                          std::pair<std::shared_ptr<const open_entry::Way::Node>, std::optional<std::string>>>;
    // gid, owner and admitted owner to the answer of group_holds_others.
    mutable std::map<std::tuple<gid_t, uid_t, Admitted>, bool> groups_;
    // Each judged step (held, so no other takes its address) and its
    // answer, per admitted owner.
    mutable std::map<Admitted, Kept> above_;
    std::optional<id_map::IdMap> ids_;
    // Folders above the checkout, and those of them whose owner is an
    // unmapped one.
    std::set<Key> above_folders_;
    std::set<Key> system_folders_;
    // Links lying in a folder above the checkout, of an unmapped owner.
    std::set<Key> system_links_;
    // The folder the user trusted explicitly.
    std::optional<struct stat> trusted_within_;
    OptIns opt_ins_;
};

}  // namespace ralo_coding::planted_files
