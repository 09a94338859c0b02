#include "ralo_coding/context/planted_files.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace ralo_coding::planted_files {

namespace {

bool owner_trusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// A user who may write what `owner` owns besides the owner, the engine's
// user and root, who may write it anyway.
bool other_writer(uid_t uid, uid_t owner) { return uid != owner && !owner_trusted(uid); }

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
    struct passwd pw {};
    struct passwd* entry = nullptr;
    while (!found && ::getpwent_r(&pw, buf.data(), buf.size(), &entry) == 0 && entry) {
        found = entry->pw_gid == group && other_writer(entry->pw_uid, owner);
    }
    ::endpwent();
    return found;
}

}  // namespace

bool PlantedRule::group_holds_others(gid_t group, uid_t owner) const {
    const auto key = std::make_pair(group, owner);
    if (const auto it = groups_.find(key); it != groups_.end()) return it->second;
    bool others = false;
    std::vector<char> buf(65536);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(group, &gr, buf.data(), buf.size(), &found) != 0 || !found) {
        // A group the system cannot name: nobody can tell who is in it.
        others = true;
    } else {
        for (char** member = found->gr_mem; member && *member && !others; ++member) {
            const auto uid = member_uid(*member);
            others = !uid || other_writer(*uid, owner);
        }
        if (!others) others = primary_group_of_another(group, owner);
    }
    groups_.emplace(key, others);
    return others;
}

bool PlantedRule::writable_by_others(const struct stat& st) const {
    if ((st.st_mode & S_IWOTH) != 0) return true;
    return (st.st_mode & S_IWGRP) != 0 && group_holds_others(st.st_gid, st.st_uid);
}

bool PlantedRule::others_may_write(const struct stat& folder) const {
    return !owner_trusted(folder.st_uid) || writable_by_others(folder);
}

std::optional<std::string> PlantedRule::reason(const open_entry::Entry& entry, const struct stat& folder,
                                               const std::filesystem::path& folder_path) const {
    if (entry.link_owner && !owner_trusted(*entry.link_owner))
        return fmt::format("owned by another user (uid {})", *entry.link_owner);
    if (!owner_trusted(entry.st.st_uid)) {
        if (entry.link_owner) return fmt::format("it links to a file owned by another user (uid {})", entry.st.st_uid);
        return fmt::format("owned by another user (uid {})", entry.st.st_uid);
    }
    // A folder's own write permission only lets others add names to it, and
    // whatever they add is theirs: judged when it is opened.
    if (entry.is_regular()) {
        if ((entry.st.st_mode & S_IWOTH) != 0) return std::string("it is writable by every user");
        if ((entry.st.st_mode & S_IWGRP) != 0 && group_holds_others(entry.st.st_gid, entry.st.st_uid))
            return fmt::format("it is writable by its group (gid {}), which holds other users", entry.st.st_gid);
    }
    // The folder the name lies in: whoever may write there may replace it.
    if ((folder.st_mode & S_IWOTH) != 0)
        return fmt::format("its folder {} is writable by every user", ralo_runtime::path_text(folder_path));
    return std::nullopt;
}

bool PlantedRule::usable(const open_entry::Entry& entry, const open_entry::Entry& folder) const {
    const auto why = reason(entry, folder.st, folder.path);
    if (why) ralo_ai::warn_skipping(entry.path, *why);
    return !why;
}

}  // namespace ralo_coding::planted_files
