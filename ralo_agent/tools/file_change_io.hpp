#pragma once

// The system calls every way of changing a file shares: reads and writes
// that retry an interrupted call, syncs, the file's extended attributes and
// inode flags, the engine's own folder, and the test seams that stop or
// fail a change at each of its steps.

#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_agent::tools::file_write::detail {

std::function<int(testing::Step)>& step_hook();
std::atomic<bool>& no_unnamed_files();

// Asks the test hook before the call of `step`; throws the error it names.
void before(testing::Step step);

// The errno the test hook makes the call of `step` fail with; 0 without.
int failing(testing::Step step);

int open_retry(const char* path, int flags, mode_t mode);

// Writes all bytes and closes; the system error otherwise.
void write_and_close(ralo_runtime::Fd& fd, std::string_view bytes);
void pwrite_all(int fd, std::string_view bytes, std::uint64_t at);

// The bytes of the file open at `fd` from `from` to its end as it is now.
std::string read_from(int fd, std::uint64_t from);

// Where `a` and `b` first differ (the shorter one's size when one begins
// the other).
std::size_t first_difference(std::string_view a, std::string_view b);

void truncate_to(int fd, std::uint64_t size);
void data_sync(int fd);

// Gives the file open at `fd` back the set-user-ID and set-group-ID bits of
// `mode` that a write took away, where the system lets this user set them.
void restore_id_bits(int fd, mode_t mode);

// Writes all of `bytes` to `fd` (0, or the errno of the failure); syncs.
int write_errno(int fd, std::string_view bytes);
int sync_errno(int fd);

std::filesystem::path folder_of(const std::filesystem::path& target);

// The file-size limit of this process, when it has one.
std::optional<std::uint64_t> size_limit();

// An unnamed file in the folder open at `dir`; -1 with errno set otherwise.
int open_unnamed(int dir, int flags, mode_t mode);

// Whether an unnamed file cannot be made there, as opposed to not at all.
bool no_unnamed(int err);
bool no_room(int err);

// Makes the folder `dir` and each missing folder above it (mode 0700): 0,
// or why not.
int make_folder(const std::filesystem::path& dir);

// ~/.ralo/agent/file-changes; empty without a home folder.
std::filesystem::path state_root();

// The file's identity, as the engine's own files about it are named.
std::string identity(const struct stat& st);

bool alive(pid_t pid);
int self_counter();

// The extended attributes of the file open at `fd`, by name; none when the
// file system keeps none. Empty optional when they cannot be read.
std::optional<std::map<std::string, std::string>> xattrs_of(int fd);

// Gives the file open at `to` exactly the extended attributes of the one at
// `from`. False when that cannot be done.
bool copy_xattrs(int from, int to);

// The inode flags of the file open at `fd` (as lsattr shows them); 0 where
// the file system keeps none, empty when they cannot be read.
std::optional<int> flags_of(int fd);

}  // namespace ralo_agent::tools::file_write::detail
