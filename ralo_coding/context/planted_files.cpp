#include "ralo_coding/context/planted_files.hpp"

#include "ralo_coding/context/lineage.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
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

// The user, root, or the owner the user's explicit trust admits.
bool uid_admitted(uid_t uid, std::optional<uid_t> admitted) { return uid_trusted(uid) || uid == admitted; }

// The owner a trust of a folder of `owner` admits besides the user and
// root: none when it is one of them.
std::optional<uid_t> admitting(uid_t owner) {
    if (uid_trusted(owner)) return std::nullopt;
    return owner;
}

// A user who may write what `owner` owns besides the owner, the engine's
// user, root and the admitted owner, who may write it anyway.
bool other_writer(uid_t uid, uid_t owner, std::optional<uid_t> admitted) {
    return uid != owner && !uid_admitted(uid, admitted);
}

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
bool primary_group_of_another(gid_t group, uid_t owner, std::optional<uid_t> admitted) {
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
        found = entry->pw_gid == group && other_writer(entry->pw_uid, owner, admitted);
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

bool PlantedRule::group_holds_others(gid_t group, uid_t owner, Admitted admitted) const {
    const auto key = std::make_tuple(group, owner, admitted);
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
        others = !uid || other_writer(*uid, owner, admitted);
    }
    if (!others) others = primary_group_of_another(group, owner, admitted);
    groups_.emplace(key, others);
    return others;
}

std::optional<std::string> PlantedRule::writers(const struct stat& st, const AccessList& acl,
                                                Admitted admitted) const {
    const auto own_group = [&] {
        return fmt::format("writable by its group (gid {}), which holds other users", st.st_gid);
    };
    if ((st.st_mode & S_IWOTH) != 0) return std::string("writable by every user");
    if (acl.state != AccessList::State::Entries) {
        if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
        if (group_holds_others(st.st_gid, st.st_uid, admitted)) return own_group();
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
                if (mask_writes && other_writer(e.id, st.st_uid, admitted))
                    return fmt::format("writable by another user (uid {}) through its access list", e.id);
                break;
            case AclEntry::kGroupObj:
                if (mask_writes && group_holds_others(st.st_gid, st.st_uid, admitted)) return own_group();
                break;
            case AclEntry::kGroup:
                if (mask_writes && group_holds_others(e.id, st.st_uid, admitted))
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

// The hint of a warning where the user's explicit trust would use the
// file, naming the ways that would.
std::string opt_in_text(bool option, bool saved) {
    if (!option && !saved) return {};
    return fmt::format("; trust a folder holding it to use it ({}{}{})", option ? "the trust_project_files option" : "",
                       option && saved ? ", or " : "", saved ? "a saved trust" : "");
}

}  // namespace

void PlantedRule::above_checkout(const struct stat& folder) {
    if (!ids_) ids_ = id_map::IdMap::current();
    above_folders_.insert(key_of(folder));
    if (ids_->unmapped(folder.st_uid)) system_folders_.insert(key_of(folder));
    above_.clear();
}

void PlantedRule::above_checkout_links(const Way& way) {
    for (const Way::Node* n = way.last(); n; n = n->before.get()) {
        if (n->step.is_link() && system_link(*n)) system_links_.insert(key_of(n->step.st));
    }
    above_.clear();
}

void PlantedRule::trust_owner_within(const Entry& folder) { trusted_within_ = folder.st; }

void PlantedRule::opt_ins(OptIns ways) { opt_ins_ = std::move(ways); }

bool PlantedRule::system_link(const Way::Node& node) const {
    if (!ids_ || !ids_->unmapped(node.step.st.st_uid)) return false;
    if (system_links_.contains(key_of(node.step.st))) return true;
    // The step before a link is the folder its name was looked up in.
    const Way::Node* holder = node.before.get();
    return holder && !holder->step.is_link() && above_folders_.contains(key_of(holder->step.st));
}

bool PlantedRule::owner_trusted(const Way::Node& node, Admitted admitted) const {
    const Step& step = node.step;
    if (uid_admitted(step.st.st_uid, admitted)) return true;
    if (step.is_link()) return system_link(node);
    return system_folders_.contains(key_of(step.st));
}

namespace {

// The folder holding the entry and every folder above it, as the system
// holds them; empty when the entry has no holder.
std::set<std::pair<dev_t, ino_t>> folders_holding(const Entry& entry) {
    std::set<std::pair<dev_t, ino_t>> out;
    struct stat st {};
    if (!entry.holder || ::fstat(entry.holder.get(), &st) != 0) return out;
    out.insert(key_of(st));
    lineage::walk_up(entry.holder.get(), [&out](ralo_runtime::Fd, const struct stat& up) {
        out.insert(key_of(up));
        return true;
    });
    return out;
}

}  // namespace

PlantedRule::Admitted PlantedRule::admitted_for(const Entry& entry) const {
    if (!trusted_within_ || !admitting(trusted_within_->st_uid)) return std::nullopt;
    if (!folders_holding(entry).contains(key_of(*trusted_within_))) return std::nullopt;
    return trusted_within_->st_uid;
}

std::string PlantedRule::opt_in_hint(const Entry& entry) const {
    if (!opt_ins_.option && opt_ins_.saved.empty()) return {};
    const auto holding = folders_holding(entry);
    // Trusting a folder admits its owner; the answer depends on nothing else.
    std::map<uid_t, bool> used_by;
    const auto uses = [&](const struct stat& folder) {
        if (!holding.contains(key_of(folder))) return false;
        const auto it = used_by.find(folder.st_uid);
        if (it != used_by.end()) return it->second;
        const bool used = !reason(entry, admitting(folder.st_uid));
        used_by.emplace(folder.st_uid, used);
        return used;
    };
    const bool option = opt_ins_.option && uses(*opt_ins_.option);
    const bool saved = std::any_of(opt_ins_.saved.begin(), opt_ins_.saved.end(), uses);
    return opt_in_text(option, saved);
}

std::optional<std::string> PlantedRule::step_reason(const Entry& entry, const Way::Node& node, bool holder,
                                                    bool holder_may_be_sticky, Admitted admitted) const {
    const Step& step = node.step;
    if (step.is_link()) {
        if (!owner_trusted(node, admitted)) return link_reason(entry, step);
        return std::nullopt;
    }
    if (!owner_trusted(node, admitted))
        return fmt::format("{} is owned by another user (uid {})", folder_subject(step, holder), step.st.st_uid);
    // In a sticky folder only a name's owner (and the folder's) may
    // rename or remove it, so names already judged stay. The folder
    // holding a loaded file is judged whole: another user could have
    // put the name there first.
    const bool sticky = (step.st.st_mode & S_ISVTX) != 0;
    if (sticky && (!holder || holder_may_be_sticky)) return std::nullopt;
    if (auto who = writers(step.st, step.acl, admitted))
        return fmt::format("{} is {}", folder_subject(step, holder), *who);
    return std::nullopt;
}

std::optional<std::string> PlantedRule::above_reason_unkept(const Way::Node* node, Admitted admitted) const {
    // A step above an entry's own name is never that name.
    const Entry none;
    for (; node; node = node->before.get()) {
        if (auto why = step_reason(none, *node, false, false, admitted)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> PlantedRule::above_reason(const std::shared_ptr<const Way::Node>& node,
                                                     Admitted admitted) const {
    Kept& kept = above_[admitted];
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
        if (auto why = step_reason(none, *at, false, false, admitted)) known = std::move(why);
        kept.emplace(at.get(), std::make_pair(at, known));
    }
    assert(known == above_reason_unkept(node.get(), admitted));
    return known;
}

std::optional<std::string> PlantedRule::way_reason(const Entry& entry, bool holder_may_be_sticky,
                                                   Admitted admitted) const {
    // Nearest first; the last step is the folder holding the entry. The
    // steps of the entry's own name are judged for it; those before are
    // shared with other entries.
    const Way::Node* last = entry.way.last();
    for (const auto* at = &entry.way.last_shared(); *at; at = &(*at)->before) {
        const Way::Node* node = at->get();
        const bool holder = node == last;
        if (!holder && node->size <= entry.own_from) return above_reason(*at, admitted);
        if (auto why = step_reason(entry, *node, holder, holder_may_be_sticky, admitted)) return why;
    }
    return std::nullopt;
}

std::optional<std::string> PlantedRule::reason(const Entry& entry) const {
    return reason(entry, admitted_for(entry));
}

std::optional<std::string> PlantedRule::reason(const Entry& entry, Admitted admitted) const {
    // The links the name itself led through come first, the first followed
    // first: the name is theirs.
    std::optional<std::string> link_first;
    for (const Way::Node* n = entry.way.last(); n && n->size > entry.own_from; n = n->before.get()) {
        if (n->step.is_link() && !owner_trusted(*n, admitted)) link_first = link_reason(entry, n->step);
    }
    if (link_first) return link_first;
    if (!uid_admitted(entry.st.st_uid, admitted)) {
        if (entry.through_link())
            return fmt::format("it links to a {} owned by another user (uid {})", entry.is_dir() ? "folder" : "file",
                               entry.st.st_uid);
        return fmt::format("owned by another user (uid {})", entry.st.st_uid);
    }
    if (auto who = writers(entry.st, entry.acl, admitted)) return fmt::format("it is {}", *who);
    return way_reason(entry, false, admitted);
}

bool PlantedRule::usable(const Entry& entry) const {
    const auto why = reason(entry);
    if (why) ralo_ai::warn_skipping(entry.path, *why + opt_in_hint(entry));
    return !why;
}

std::optional<std::string> PlantedRule::key_reason(const Entry& folder) const {
    const uid_t owner = folder.st.st_uid;
    const Admitted admitted = admitting(owner);
    // Whoever owns a link on the way chose the folder, the folder's owner
    // too: they may have put it at the name of a removed folder.
    const auto other_link = [&]() -> const Step* {
        for (const Way::Node* n = folder.way.last(); n; n = n->before.get()) {
            if (n->step.is_link() && !owner_trusted(*n, std::nullopt)) return &n->step;
        }
        return nullptr;
    };
    // Admitting no one, the way's own judgement refuses those links.
    if (admitted) {
        if (const Step* link = other_link()) return link_reason(folder, *link);
    }
    auto way = way_reason(folder, true, admitted);
    assert(admitted || !other_link() || way);
    if (way) return way;
    if (!admitted || system_folders_.contains(key_of(folder.st))) return std::nullopt;
    // The folder holding it as the system holds it, whatever name led
    // there, judged whole as the folder holding a loaded file is.
    Step up;
    const ralo_runtime::Fd parent = open_entry::open_folder(folder.fd.get(), "..");
    if (!parent || ::fstat(parent.get(), &up.st) != 0)
        return fmt::format("it is owned by another user (uid {}), and the folder holding it cannot be opened", owner);
    up.acl = access_list::read(parent.get());
    up.path = lineage::resolved_path(parent.get()).value_or(open_entry::join_path(folder.path, ".."));
    Way holder;
    holder.push(std::move(up));
    const Entry none;
    if (auto why = step_reason(none, *holder.last(), true, false, owner))
        return fmt::format("it is owned by another user (uid {}), and {}: another user could have made it since the "
                           "trust was saved",
                           owner, *why);
    return std::nullopt;
}

bool PlantedRule::others_may_write(const Entry& folder) const {
    return !uid_trusted(folder.st.st_uid) || writers(folder.st, folder.acl, std::nullopt) ||
           way_reason(folder, true, std::nullopt);
}

}  // namespace ralo_coding::planted_files
