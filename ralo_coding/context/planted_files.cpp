#include "ralo_coding/context/planted_files.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ralo_coding::planted_files {

namespace {

bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

}  // namespace

std::optional<std::string> planted_reason(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!trusted_owner(st.st_uid)) return fmt::format("owned by another user (uid {})", st.st_uid);
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && !trusted_owner(target.st_uid))
            return fmt::format("it links to a file owned by another user (uid {})", target.st_uid);
    }
    // The folder the name lies in: whoever may write there may replace it.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) != 0)
        return fmt::format("its folder {} is writable by every user", ralo_runtime::path_text(folder));
    return std::nullopt;
}

bool usable_above_cwd(const std::filesystem::path& path) {
    const auto reason = planted_reason(path);
    if (reason) ralo_ai::warn_skipping(path, *reason);
    return !reason;
}

}  // namespace ralo_coding::planted_files
