#include "ralo_coding/context/planted_files.hpp"

#include "ralo_coding/context/lineage.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cassert>
#include <cerrno>
#include <mutex>
#include <vector>

namespace ralo_coding::planted_files {

namespace {

using access_list::AccessList;
using access_list::AclEntry;
using open_entry::Entry;
using open_entry::Step;
using open_entry::Way;

bool uid_trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A user who may write what `owner` owns besides the owner, the engine's
// user and root, who may write it anyway.
bool other_writer(uid_t uid, uid_t owner) { return uid != owner && !uid_trusted(uid); }

std::optional<uid_t> member_uid(const char* name) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    return found->pw_uid;
}

// Whether an account other than those above has `group` as its primary
// group. The account database is walked with the process-wide iterator, so
// one walk runs at a time.
bool primary_group_of_another(gid_t group, uid_t owner) {
    static std::mutex walking;
    const std::lock_guard lock(walking);
    ::setpwent();
    bool found = false;
    std::vector<char> buf(16384);
    while (!found) {
        struct passwd pw {};
        struct passwd* entry = nullptr;
        const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &entry);
        // A buffer too small leaves the walk where it was.
        if (err == ERANGE && buf.size() < (std::size_t{64} << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (err == ENOENT || (err == 0 && !entry)) break;
        // A database that cannot be read to its end may hold another user.
        if (err != 0) {
            found = true;
            break;
        }
        found = entry->pw_gid == group && other_writer(entry->pw_uid, owner);
    }
    ::endpwent();
    return found;
}

// What the group database says of `group`: its entry's members, none when
// it has no entry. A lookup that fails otherwise is reported by the
// error number.
struct GroupEntry {
    bool exists = false;
    std::vector<std::string> members;
    int error = 0;
};

GroupEntry group_entry(gid_t group) {
    GroupEntry out;
    std::vector<char> buf(65536);
    for (;;) {
        struct group gr {};
        struct group* found = nullptr;
        const int err = ::getgrgid_r(group, &gr, buf.data(), buf.size(), &found);
        if (err == ERANGE && buf.size() < (std::size_t{64} << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        // No entry: either no error, or one of those the lookup gives for
        // a gid it does not know.
        if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
            if (err == 0 && found) {
                out.exists = true;
                for (char** member = found->gr_mem; member && *member; ++member) out.members.emplace_back(*member);
            }
            return out;
        }
        out.error = err;
        return out;
    }
}

// How a warning names a folder on the way: the one holding the entry, or
// one farther up or holding a link it led through.
std::string folder_subject(const Step& step, bool holder) {
    return holder ? fmt::format("its folder {}", ralo_runtime::path_text(step.path))
                  : fmt::format("the folder {} on its way", ralo_runtime::path_text(step.path));
}

// A link of another user on the way to the entry: the name itself, or one
// it led through.
std::string link_reason(const Entry& entry, const Step& link) {
    if (link.path == entry.path) return fmt::format("owned by another user (uid {})", link.st.st_uid);
    return fmt::format("it leads through a link {} owned by another user (uid {})",
                       ralo_runtime::path_text(link.path), link.st.st_uid);
}

}  // namespace

bool PlantedRule::group_holds_others(gid_t group, uid_t owner) const {
    const auto key = std::make_pair(group, owner);
    if (const auto it = groups_.find(key); it != groups_.end()) return it->second;
    const GroupEntry entry = group_entry(group);
    // A group counts as holding other users when the databases say so: a
    // member listed besides those who may write anyway (a name with no
    // account names another account), or another account whose primary
    // group it is. A group with no entry (a container run as uid:gid) has
    // no known members; a database that cannot be read may hold anyone.
    bool others = entry.error != 0;
    for (const auto& name : entry.members) {
        if (others) break;
        const auto uid = member_uid(name.c_str());
        others = !uid || other_writer(*uid, owner);
    }
    if (!others) others = primary_group_of_another(group, owner);
    groups_.emplace(key, others);
    return others;
}

std::optional<std::string> PlantedRule::writers(const struct stat& st, const AccessList& acl) const {
    const auto own_group = [&] {
        return fmt::format("writable by its group (gid {}), which holds other users", st.st_gid);
    };
    if ((st.st_mode & S_IWOTH) != 0) return std::string("writable by every user");
    if (acl.state != AccessList::State::Entries) {
        if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
        if (group_holds_others(st.st_gid, st.st_uid)) return own_group();
        // With an access list the group bits show its mask: named users
        // and groups may write too, and who they are is not known.
        if (acl.state == AccessList::State::Unreadable)
            return std::string("writable by its group class, whose access list cannot be read");
        return std::nullopt;
    }
    // With no mask entry the list holds no named entries, and the owning
    // group's entry stands alone.
    bool mask_writes = true;
    for (const AclEntry& e : acl.entries) {
        if (e.tag == AclEntry::kMask) mask_writes = e.writes();
    }
    for (const AclEntry& e : acl.entries) {
        if (!e.writes()) continue;
        switch (e.tag) {
            case AclEntry::kOther: return std::string("writable by every user");
            case AclEntry::kUser:
                if (mask_writes && other_writer(e.id, st.st_uid))
                    return fmt::format("writable by another user (uid {}) through its access list", e.id);
                break;
            case AclEntry::kGroupObj:
                if (mask_writes && group_holds_others(st.st_gid, st.st_uid)) return own_group();
                break;
            case AclEntry::kGroup:
                if (mask_writes && group_holds_others(e.id, st.st_uid))
                    return fmt::format("writable by the group gid {}, which holds other users, through its access list",
                                       e.id);
                break;
            default: break;
        }
    }
    return std::nullopt;
}

namespace {

std::pair<dev_t, ino_t> key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// What the hint of a warning says where the user's trust would use the file.
constexpr const char* kOptIn =
    "; trust a folder holding it to use it (the trust_project_files option, or a saved trust)";

}  // namespace

void PlantedRule::above_checkout(const struct stat& folder) {
    if (!ids_) ids_ = id_map::IdMap::current();
    above_folders_.insert(key_of(folder));
    if (ids_->unmapped(folder.st_uid)) system_folders_.insert(key_of(folder));
    for (auto& kept : above_) kept.clear();
}

void PlantedRule::above_checkout_links(const Way& way) {
    for (const Way::Node* n = way.last(); n; n = n->before.get()) {
        if (n->step.is_link() && system_link(*n)) system_links_.insert(key_of(n->step.st));
    }
    for (auto& kept : above_) kept.clear();
}

void PlantedRule::trust_owners_within(const Entry& folder) {
    trusted_within_ = folder.st;
}

bool PlantedRule::system_link(const Way::Node& node) const {
    if (!ids_ || !ids_->unmapped(node.step.st.st_uid)) return false;
    if (system_links_.contains(key_of(node.step.st))) return true;
    // The step before a link is the folder its name was looked up in.
    const Way::Node* holder = node.before.get();
    return holder && !holder->step.is_link() && above_folders_.contains(key_of(holder->step.st));
}

bool PlantedRule::owner_trusted(const Way::Node& node, bool any_owner) const {
    const Step& step = node.step;
    if (any_owner || uid_trusted(step.st.st_uid)) return true;
    if (step.is_link()) return system_link(node);
    return system_folders_.contains(key_of(step.st));
}

bool PlantedRule::within_trusted(const Entry& entry) const {
    if (!trusted_within_ || !entry.holder) return false;
    struct stat st {};
    if (::fstat(entry.holder.get(), &st) != 0) return false;
    bool within = lineage::same_file(st, *trusted_within_);
    if (!within) {
        lineage::walk_up(entry.holder.get(), [&](ralo_runtime::Fd, const struct stat& up) {
            within = lineage::same_file(up, *trusted_within_);
            return !within;
        });
    }
    return within;
}

std::optional<std::string> PlantedRule::step_reason(const Entry& entry, const Way::Node& node, bool holder,
                                                    bool holder_may_be_sticky, bool any_owner) const {
    const Step& step = node.step;
    if (step.is_link()) {
        if (!owner_trusted(node, any_owner)) return link_reason(entry, step);
        return std::nullopt;
    }
    if (!owner_trusted(node, any_owner))
        return fmt::format("{} is owned by another user (uid {})", folder_subject(step, holder), step.st.st_uid);
    // In a sticky folder only a name's owner (and the folder's) may
    // rename or remove it, so names already judged stay. The folder
    // holding a loaded file is judged whole: another user could have
    // put the name there first.
    const bool sticky = (step.st.st_mode & S_ISVTX) != 0;
    if (sticky && (!holder || holder_may_be_sticky)) return std::nullopt;
    if (auto who = writers(step.st, step.acl)) return fmt::format("{} is {}", folder_subject(step, holder), *who);
    return std::nullopt;
}

std::optional<std::string> PlantedRule::above_reason_unkept(const Way::Node* node, bool any_owner) const {
    // A step above an entry's own name is never that name.
    const Entry none;
    for (; node; node = node->before.get()) {
        if (auto why = step_reason(none, *node, false, false, any_owner)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> PlantedRule::above_reason(const std::shared_ptr<const Way::Node>& node,
                                                     bool any_owner) const {
    Kept& kept = above_[any_owner ? 1 : 0];
    // The steps not yet judged, nearest first, down to one that was.
    std::vector<const std::shared_ptr<const Way::Node>*> todo;
    std::optional<std::string> known;
    for (const auto* at = &node; *at; at = &(*at)->before) {
        if (const auto it = kept.find(at->get()); it != kept.end()) {
            known = it->second.second;
            break;
        }
        todo.push_back(at);
    }
    // The farthest first: a step's answer is its own reason, else the
    // answer of the way before it.
    const Entry none;
    for (std::size_t i = todo.size(); i-- > 0;) {
        const auto& at = *todo[i];
        if (auto why = step_reason(none, *at, false, false, any_owner)) known = std::move(why);
        kept.emplace(at.get(), std::make_pair(at, known));
    }
    assert(known == above_reason_unkept(node.get(), any_owner));
    return known;
}

std::optional<std::string> PlantedRule::way_reason(const Entry& entry, bool holder_may_be_sticky,
                                                   bool any_owner) const {
    // Nearest first; the last step is the folder holding the entry. The
    // steps of the entry's own name are judged for it; those before are
    // shared with other entries.
    const Way::Node* last = entry.way.last();
    for (const auto* at = &entry.way.last_shared(); *at; at = &(*at)->before) {
        const Way::Node* node = at->get();
        const bool holder = node == last;
        if (!holder && node->size <= entry.own_from) return above_reason(*at, any_owner);
        if (auto why = step_reason(entry, *node, holder, holder_may_be_sticky, any_owner)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> PlantedRule::reason(const Entry& entry) const {
    return reason(entry, within_trusted(entry));
}

std::optional<std::string> PlantedRule::reason(const Entry& entry, bool any_owner) const {
    // The links the name itself led through come first, the first followed
    // first: the name is theirs.
    std::optional<std::string> link_first;
    for (const Way::Node* n = entry.way.last(); n && n->size > entry.own_from; n = n->before.get()) {
        if (n->step.is_link() && !owner_trusted(*n, any_owner)) link_first = link_reason(entry, n->step);
    }
    if (link_first) return link_first;
    if (!any_owner && !uid_trusted(entry.st.st_uid)) {
        if (entry.through_link())
            return fmt::format("it links to a {} owned by another user (uid {})", entry.is_dir() ? "folder" : "file",
                               entry.st.st_uid);
        return fmt::format("owned by another user (uid {})", entry.st.st_uid);
    }
    if (auto who = writers(entry.st, entry.acl)) return fmt::format("it is {}", *who);
    return way_reason(entry, false, any_owner);
}

bool PlantedRule::usable(const Entry& entry) const {
    const bool any_owner = within_trusted(entry);
    const auto why = reason(entry, any_owner);
    if (why) ralo_ai::warn_skipping(entry.path, any_owner || reason(entry, true) ? *why : *why + kOptIn);
    return !why;
}

std::optional<std::string> PlantedRule::name_reason(const Entry& folder) const {
    return way_reason(folder, true, false);
}

bool PlantedRule::others_may_write(const Entry& folder) const {
    return !uid_trusted(folder.st.st_uid) || writers(folder.st, folder.acl) || way_reason(folder, true, false);
}

}  // namespace ralo_coding::planted_files
