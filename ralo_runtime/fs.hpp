#pragma once

// State files: whole-file atomic replacement, synced appends, directories
// with exact modes, the home directory and private temporary directories.
// Every function here blocks; callers on the runtime run them through
// `spawn_blocking`.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ralo_runtime/error.hpp"

namespace ralo_runtime {

// The operating system's description of `err`, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// `os_error_text(err)` as an error, under `context` when one is given.
Error os_error(int err);
Error os_error(int err, std::string context);

// Writes every byte of `bytes` to `fd`, retrying interrupted and short
// writes. A write that accepts nothing fails with "failed to write whole
// buffer". Throws the bare OS error (no context). With `written`, it holds
// how many bytes reached the file, also when the call fails part way.
void write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Forces the data and metadata of `fd` to stable storage, retrying while
// interrupted. Throws the bare OS error.
void sync_fd(int fd);

// Replaces `target` with `bytes` in one step: a temporary file in the same
// directory (".{name}.tmp-{pid}-{nanos}", created exclusively, never through a
// symbolic link) receives the bytes with exactly `mode` (whatever the umask),
// is synced, renamed over the target, and the directory is synced. On any
// failure the temporary file is removed and the target is left as it was.
// Temporary files of `target` left by writers that no longer run (killed
// mid-write) are removed first.
// The parent directory must exist. Errors:
//   "create temporary file {tmp}", "write {tmp}", "sync {tmp}",
//   "replace {target}", "sync directory {dir}"
// each over the OS error.
// `Durability::RenameOnly` skips both syncs, for scratch files that must
// never be seen half-written but need not outlive a crash of the machine.
// `Umask::apply` gives the file `mode` less the process's umask instead, as
// any new file gets, for a file written for the user to keep rather than
// the engine's own state.
// A symbolic link standing at `target` is replaced itself; its target is
// never written.
enum class Durability { Synced, RenameOnly };
enum class Umask { ignore, apply };
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       mode_t mode = 0600, Durability durability = Durability::Synced,
                       Umask umask = Umask::ignore);

// Refuses a path whose text holds a NUL byte: the system calls would see only
// the part before it ("notes.env\0.md" would name "notes.env"). Error:
// "path contains a NUL byte: {quoted path}".
void refuse_nul(std::string_view path);

// Opens an existing file for reading. A FIFO or device is never waited on
// (the open does not block) and is refused, so is anything else that is not
// a regular file; a directory opens, and fails at its first read as before.
// Returns the descriptor, owned by the caller. Errors: the bare OS error, or
// "not a regular file". With `Missing::none`, nothing at the path (ENOENT)
// is no error: -1 is returned instead.
//
// Both wait, as `open_past_leases`, for another program's lease on the file.
enum class Missing { error, none };
int open_for_reading(const std::filesystem::path& path, Missing missing = Missing::error);

// Opens a file to be rewritten in place, creating it when missing (0666
// before the umask). As with `open_for_reading`, a FIFO or device is never
// waited on and is refused; the file is emptied only once it is known to be
// a regular file, and not at all with `Existing::keep` (for a caller that
// overwrites the old bytes itself). Returns the descriptor, owned by the
// caller. Errors: the bare OS error, or "not a regular file".
enum class Existing { empty, keep };
int open_for_rewriting(const std::filesystem::path& path, Existing existing = Existing::empty);

// open(2) of `path` with `flags` (which hold O_NONBLOCK, so that a FIFO or
// device is not waited on), made again while it is refused because another
// program holds a lease on the regular file there (a file server for its
// clients, a program that is told of opens): the open told the holder to
// give the lease up, and it is tried again at pauses growing from 1 ms to
// 100 ms until the holder lets go or the system takes the lease away. After
// 10 s of that it throws "Another program holds a lease on the file (...)
// and did not give it up within 10 s". Otherwise as open(2) (a file made
// with O_CREAT gets 0666 before the umask), retried while interrupted: -1
// with errno set.
int open_past_leases(const char* path, int flags);

// Kept out of a namespace named `testing`: this header is read by code that
// says `using namespace ralo_runtime;` beside GoogleTest's own `testing`.
namespace fs_testing {
// Called before each pause of `open_past_leases`; true ends the wait as its
// time running out. Only tests set it; empty by default.
void set_lease_wait_hook(std::function<bool()> hook);
}  // namespace fs_testing

// Creates `dir` and every missing ancestor. Directories created here get
// exactly `mode` whatever the umask; existing ones are left alone. An existing
// non-directory on the way fails. Error: "create directory {dir}" (the one
// that could not be created) over the OS error.
void create_dir_all(const std::filesystem::path& dir, mode_t mode = 0700);

// A file that only grows: each `append` writes all its bytes at the end and
// syncs them before it returns.
class AppendFile {
public:
    // Opens `path` for appending, never through a symbolic link. With
    // `create_mode`, a missing file is created with exactly that mode
    // (whatever the umask); without it, a missing file is an error. Error:
    // "open {path}" over the OS error.
    static AppendFile open(const std::filesystem::path& path,
                           std::optional<mode_t> create_mode = std::nullopt);

    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Whether `open` created the file.
    bool created() const noexcept { return created_; }
    // The open descriptor, for a caller that looks at the file it names
    // (fstat); -1 once moved from.
    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Appends `bytes` and syncs them. Errors: "write {path}", "sync {path}"
    // over the OS error.
    void append(std::string_view bytes);
    // How many bytes of the last `append` reached the file: all of them
    // after a success or a failed sync, fewer after a failed write.
    std::size_t written() const noexcept { return written_; }

private:
    AppendFile(int fd, std::filesystem::path path, bool created) noexcept
        : fd_(fd), path_(std::move(path)), created_(created) {}
    int fd_ = -1;
    std::filesystem::path path_;
    bool created_ = false;
    std::size_t written_ = 0;
};

// A path as text for messages and records: its bytes as UTF-8, invalid
// sequences replaced.
std::string path_text(const std::filesystem::path& path);

// The user's home directory: HOME when set and not empty, else the password
// database entry of the real user id (account_home); none when neither
// gives one.
std::optional<std::filesystem::path> home_dir();

// The home directory the password database gives the real user id, whatever
// HOME says; none when it gives none.
std::optional<std::filesystem::path> account_home();

// A new private directory (mode 0700) under the system's temporary
// directory, removed with its contents when the owner goes away unless
// `keep` was called.
class TempDir {
public:
    // `prefix` starts the directory's name; six random characters follow.
    // Error: "create temporary directory in {tmp}" over the OS error.
    static TempDir create(std::string_view prefix = "ralo-");

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    // Leaves the directory in place when this owner goes away.
    std::filesystem::path keep() noexcept;

private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;
    std::filesystem::path path_;
};

}  // namespace ralo_runtime
