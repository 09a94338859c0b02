// What a write or an edit leaves when it is stopped or fails part way: an
// engine process killed at each system call of the change, or that call
// failing, on each file system the test can make; the file-size limit
// around the file's size; lines another program appends while an edit runs;
// and two engine processes editing one file under several names.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ralo_agent/tests/file_tool_run.hpp"
#include "ralo_agent/tools/edit.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_agent/tools/mutation_queue.hpp"
#include "ralo_agent/tools/write.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/other_user.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"
#include "ralo_runtime/tests/support/self_process.hpp"
#include "ralo_runtime/tests/support/test_file_systems.hpp"

namespace file_change_stops_test {

// Every test of this program keeps the engine's own files (copies of old
// bytes, locks) in a home folder of its own; a copy of the program a test
// starts keeps its parent's.
class OwnHome : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("RALO_TEST_OWN_HOME")) return;
        home_.emplace(ralo_runtime::TempDir::create("ralo-tests-home-"));
        if (const char* old = std::getenv("HOME")) saved_ = old;
        ::setenv("HOME", home_->path().c_str(), 1);
        ::setenv("RALO_TEST_OWN_HOME", "1", 1);
    }
    void TearDown() override {
        if (!home_) return;
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
        ::unsetenv("RALO_TEST_OWN_HOME");
        home_.reset();
    }

private:
    std::optional<ralo_runtime::TempDir> home_;
    std::optional<std::string> saved_;
};
[[maybe_unused]] ::testing::Environment* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

namespace stdfs = std::filesystem;
namespace fw = ralo_agent::tools::file_write;
using ralo_agent::tool::AgentTool;
using ralo_agent::tool::Json;
using ralo_agent::tool::ToolResult;
using Step = fw::testing::Step;

using ralo_agent::tests::Outcome;
using ralo_agent::tests::put;
using ralo_agent::tests::run_tool;
using ralo_agent::tests::slurp;

ino_t inode_of(const stdfs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names in `dir` other than `keep`.
std::vector<std::string> others_in(const stdfs::path& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end() && name != "lost+found") out.push_back(name);
    }
    return out;
}

// Sets the step hook for one scope.
struct StepHook {
    explicit StepHook(std::function<int(Step)> hook) { fw::testing::set_step_hook(std::move(hook)); }
    ~StepHook() { fw::testing::set_step_hook({}); }
};

std::string old_content() {
    std::string s;
    for (int i = 1; i <= 4000; ++i) s += fmt::format("line {}\n", i);
    return s;
}

// A change of "f.txt" by the write or the edit tool that makes the file
// longer or shorter, starting in its middle (or near its start).
struct Change {
    Json args;
    std::string after;
};

Change change_of(bool editing, bool growing) {
    const std::string old = old_content();
    if (editing) {
        const std::string from = growing ? "line 2000\n" : old.substr(old.find("line 10\n"), 30000);
        const std::string to = growing ? std::string(30000, 'g') + "\n" : "cut\n";
        std::string after = old;
        after.replace(after.find(from), from.size(), to);
        return {{{"path", "f.txt"}, {"edits", {{{"oldText", from}, {"newText", to}}}}}, after};
    }
    const std::string after = growing ? old.substr(0, old.size() / 2) + std::string(30000, 'w') + old.substr(old.size() / 2)
                                      : old.substr(0, 100) + "short\n";
    return {{{"path", "f.txt"}, {"content", after}}, after};
}

// The kinds of file a change takes different ways: an ordinary one is
// replaced by a new file renamed over it; one with a second name, one
// another program holds open for writing, and one with an inode flag a new file would
// lack are changed in place.
enum class Kind { ordinary, hard_linked, held_writing, flagged };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::ordinary: return "an ordinary file";
        case Kind::hard_linked: return "a hard-linked file";
        case Kind::held_writing: return "a file a program writes";
        case Kind::flagged: return "a file with a flag";
    }
    return "";
}

// Puts `old` in dir/f.txt as a file of kind `k` (the second name is g.txt);
// why not, where this file system cannot make it.
std::string set_up(const stdfs::path& dir, Kind k, const std::string& old) {
    for (const char* name : {"f.txt", "g.txt"}) ::unlink((dir / name).c_str());
    put(dir / "f.txt", old);
    if (k == Kind::hard_linked && ::link((dir / "f.txt").c_str(), (dir / "g.txt").c_str()) != 0)
        return std::string("link: ") + std::strerror(errno);
    if (k == Kind::flagged) {
        const int fd = ::open((dir / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        std::string why;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) why = std::string("no flags here: ") + std::strerror(errno);
        flags |= FS_NODUMP_FL;
        if (why.empty() && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) why = std::string("no +d here: ") + std::strerror(errno);
        ::close(fd);
        return why;
    }
    return {};
}

const Step kRenamed[] = {Step::temp_open, Step::temp_write, Step::temp_sync, Step::temp_link, Step::rename};
const Step kInPlace[] = {Step::backup_open, Step::backup_write,   Step::backup_sync, Step::backup_name,
                         Step::reserve,     Step::write_past_end, Step::overwrite,   Step::cut,
                         Step::sync,        Step::backup_remove};
const Step kNewFile[] = {Step::new_write, Step::new_name};

// Whether a change that grows (or shrinks) the file makes the call of `step`.
bool reached(Step step, bool growing, bool unnamed) {
    if (step == Step::temp_link) return unnamed;
    if (step == Step::cut) return !growing;
    if (step == Step::reserve || step == Step::write_past_end) return growing;
    return true;
}

constexpr const char* kStopDir = "RALO_TEST_STOP_DIR";
constexpr const char* kStopRow = "RALO_TEST_STOP_ROW";

// The killed engine process: runs the row's change and is killed at its
// step, as SIGKILL ends a process, with nothing of it running on.
void killed_process(const stdfs::path& dir, const std::string& row) {
    int editing = 0, growing = 0, step = 0, fresh = 0, no_unnamed = 0;
    if (std::sscanf(row.c_str(), "%d %d %d %d %d", &editing, &growing, &step, &fresh, &no_unnamed) != 5) std::_Exit(3);
    fw::testing::set_no_unnamed_files(no_unnamed != 0);
    fw::testing::set_step_hook([step](Step s) {
        if (static_cast<int>(s) == step) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    const Change c = change_of(editing != 0, growing != 0);
    const Outcome o = editing ? run_tool(ralo_agent::tools::edit::EditTool(dir), c.args)
                              : run_tool(ralo_agent::tools::write::WriteTool(dir), c.args);
    std::_Exit(o.result ? 0 : 4);
}

// The engine's folder of copies of old bytes.
stdfs::path copies() { return stdfs::path(std::getenv("HOME")) / ".ralo/agent/file-changes/copies"; }

// The whole copies in it (unfinished ones are not).
std::vector<stdfs::path> whole_copies() {
    std::vector<stdfs::path> out;
    if (!stdfs::exists(copies())) return out;
    for (const auto& e : stdfs::directory_iterator(copies()))
        if (e.path().filename().string().find(".unfinished-") == std::string::npos) out.push_back(e.path());
    return out;
}

int run_shell(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return ralo_runtime::testing::exit_code_of(pid);
}

// After a change stopped or failed: the file holds its old or its new
// content, or, where a copy of its old bytes was kept, the old content is
// its start and that copy; then a further change, under each of its names,
// is refused giving a command that, run as written, puts the old content
// back. A temporary name a killed process left in the folder goes with the
// next change, and nothing else is ever left there: the next change lands
// and leaves the folder holding only the file. Returns whether a copy was
// kept.
bool check_left(const stdfs::path& dir, const std::string& old, const std::string& after, const std::string& row,
                const std::vector<std::string>& names) {
    const std::string now = slurp(dir / "f.txt");
    for (const auto& name : others_in(dir, names))
        if (!name.starts_with(".f.txt.ralo-tmp-")) ADD_FAILURE() << row << ": left " << name;
    const auto kept = whole_copies();
    EXPECT_LE(kept.size(), 1u) << row;
    ralo_agent::tools::edit::EditTool edit(dir);
    const Json next = {{"path", "f.txt"}, {"edits", {{{"oldText", "line 1\n"}, {"newText", "first\n"}}}}};
    if (kept.empty()) {
        EXPECT_TRUE(now == old || now == after) << row << ": the file is neither old nor new (" << now.size()
                                                << " bytes)";
    } else {
        const std::string name = kept.front().filename().string();
        const std::size_t from = std::stoull(name.substr(name.find("-from-byte-") + 11));
        EXPECT_TRUE(now.substr(0, from) + slurp(kept.front()) == old) << row << ": the copy does not give the old content";
        std::string command;
        for (const auto& under : names) {
            Json args = next;
            args["path"] = under;
            const Outcome refused = run_tool(edit, args);
            const auto at = refused.error.find("run: ");
            EXPECT_NE(at, std::string::npos) << row << " (" << under << "): " << refused.error;
            // The command of the name the file is read through below (on a
            // FUSE file system two names of a file are cached apart).
            if (at != std::string::npos && command.empty()) command = refused.error.substr(at + 5);
            EXPECT_TRUE(slurp(dir / "f.txt") == now) << row << ": a refused edit changed the file";
        }
        EXPECT_EQ(run_shell(command), 0) << row << ": " << command;
        EXPECT_TRUE(slurp(dir / "f.txt") == old) << row << ": the command did not put the old content back";
        EXPECT_EQ(whole_copies().size(), 0u) << row << ": the command left the copy";
    }
    const Outcome o = run_tool(edit, next);
    EXPECT_TRUE(o.result) << row << ": the next change: " << o.error;
    EXPECT_EQ(others_in(dir, names), std::vector<std::string>{}) << row << ": after the next change";
    return !kept.empty();
}

// Where the change is tried: each file system the test can make, and one
// that makes no unnamed files (a FUSE passthrough; where none can be
// mounted, the temporary folder with unnamed files refused).
struct Where {
    std::string name;
    stdfs::path dir;
    bool unnamed = true;  // makes unnamed files
    bool seam = false;    // refused by the test seam
};

std::vector<Where> places_of(const ralo_runtime::testing::TestFileSystems& systems) {
    std::vector<Where> out;
    bool fuse = false;
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) {
            std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        const bool is_fuse = place.name == "a FUSE passthrough";
        fuse = fuse || is_fuse;
        out.push_back({place.name, place.dir, !is_fuse, false});
    }
    if (!fuse) {
        std::cout << "[ NOTE ] no FUSE file system here: unnamed files are refused in the temporary folder instead\n";
        out.push_back({"the temporary folder, unnamed files refused", out.front().dir.parent_path() / "no-unnamed",
                       false, true});
        stdfs::create_directories(out.back().dir);
    }
    return out;
}

// write and edit, growing and shrinking the file, the process killed at
// each system call of the change or that call failing with EIO, for each
// kind of file on each file system the test can make; and a new file
// killed or failing while it is written.
// One test per file system and part of the table (the file replaced by
// rename and new files; changed in place, growing; changed in place,
// shrinking), so that each stays short on a loaded machine.
class FileToolsStops : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FileToolsStops, NoMixedFileAfterAKillOrAFailure) {
    if (const char* dir = std::getenv(kStopDir)) killed_process(dir, std::getenv(kStopRow));
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::testing::TestFileSystems systems(ralo_runtime::testing::TestFileSystems::Fuse::with);
    const std::string old = old_content();
    const std::string io = "Input/output error (os error 5)";
    const auto places = places_of(systems);
    const auto [at, part] = GetParam();
    if (static_cast<std::size_t>(at) >= places.size()) GTEST_SKIP() << "no such file system here";
    {
        const Where& place = places[static_cast<std::size_t>(at)];
        const stdfs::path dir = place.dir;
        struct Seam {
            explicit Seam(bool on) { fw::testing::set_no_unnamed_files(on); }
            ~Seam() { fw::testing::set_no_unnamed_files(false); }
        } seam(place.seam);
        ralo_agent::tools::write::WriteTool write(dir);
        ralo_agent::tools::edit::EditTool edit(dir);
        for (const Kind kind : {Kind::ordinary, Kind::hard_linked, Kind::held_writing, Kind::flagged}) {
            if ((kind == Kind::ordinary) != (part == 0)) continue;
            if (const std::string why = set_up(dir, kind, old); !why.empty()) {
                std::cout << "[ SKIPPED ] " << kind_name(kind) << " on " << place.name << ": " << why << "\n";
                continue;
            }
            const std::vector<std::string> names =
                kind == Kind::hard_linked ? std::vector<std::string>{"f.txt", "g.txt"} : std::vector<std::string>{"f.txt"};
            const bool renamed = kind == Kind::ordinary;
            std::vector<Step> steps(renamed ? std::begin(kRenamed) : std::begin(kInPlace),
                                    renamed ? std::end(kRenamed) : std::end(kInPlace));
            // A file held for writing or flagged takes the way of a hard-linked
            // one: a kill in its middle shows it.
            if (kind == Kind::held_writing || kind == Kind::flagged) steps = {Step::overwrite};
            for (const bool editing : {false, true}) {
                for (const bool growing : {false, true}) {
                    if (part != 0 && growing != (part == 1)) continue;
                    const Change c = change_of(editing, growing);
                    const std::string prefix = editing ? "Could not edit file: f.txt. " : "Could not write file: f.txt. ";
                    for (const Step step : steps) {
                        const bool comes = reached(step, growing, place.unnamed);
                        const std::string row =
                            fmt::format("{} on {}: {} {} at step {}", kind_name(kind), place.name,
                                        editing ? "edit" : "write", growing ? "growing" : "shrinking",
                                        static_cast<int>(step));
                        // Killed.
                        set_up(dir, kind, old);
                        const ino_t ino = inode_of(dir / "f.txt");
                        const int held = ::open((dir / "f.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                        if (kind != Kind::held_writing) ::close(held);
                        const pid_t pid = ralo_runtime::testing::start_self(
                            {std::string(kStopDir) + "=" + dir.string(),
                             fmt::format("{}={:d} {:d} {} 0 {:d}", kStopRow, editing, growing, static_cast<int>(step),
                                         place.seam)});
                        const int code = ralo_runtime::testing::exit_code_of(pid);
                        EXPECT_EQ(code, comes ? -1 : 0) << row << ": killed";
                        if (!renamed) {
                            EXPECT_EQ(inode_of(dir / "f.txt"), ino) << row << ": replaced";
                        }
                        check_left(dir, old, c.after, row + ", killed", names);
                        if (kind == Kind::held_writing) ::close(held);

                        // The call fails there.
                        set_up(dir, kind, old);
                        const ino_t ino2 = inode_of(dir / "f.txt");
                        const int held2 = ::open((dir / "f.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                        if (kind != Kind::held_writing) ::close(held2);
                        std::optional<Outcome> o;
                        {
                            StepHook hook([step](Step s) { return s == step ? EIO : 0; });
                            o = run_tool(editing ? static_cast<const AgentTool&>(edit) : write, c.args);
                        }
                        if (kind == Kind::held_writing) ::close(held2);
                        if (!comes) {
                            EXPECT_TRUE(o->result) << row << ": " << o->error;
                            EXPECT_TRUE(slurp(dir / "f.txt") == c.after) << row;
                        } else if (step == Step::backup_remove) {
                            EXPECT_TRUE(o->error.starts_with(prefix + "The file holds its new content, but the copy of "
                                                                      "its old bytes, " + copies().string()))
                                << row << ": " << o->error;
                            EXPECT_TRUE(o->error.ends_with(", could not be removed: " + io)) << row << ": " << o->error;
                        } else if (step >= Step::backup_open && step <= Step::backup_name) {
                            // The copy could not be made: the file is not touched.
                            EXPECT_TRUE(o->error.starts_with(prefix + io + ": the copy of the ")) << row << ": " << o->error;
                            EXPECT_TRUE(o->error.ends_with(", cannot be made in " + copies().string() +
                                                           ". The file was not changed"))
                                << row << ": " << o->error;
                            EXPECT_TRUE(slurp(dir / "f.txt") == old) << row;
                        } else {
                            const bool touched = !renamed && step >= Step::write_past_end;
                            EXPECT_EQ(o->error, prefix + io + (touched ? ". The file keeps its old content" : "")) << row;
                            EXPECT_TRUE(slurp(dir / "f.txt") == old) << row;
                        }
                        if (renamed) {
                            if (o->result) {
                                EXPECT_NE(inode_of(dir / "f.txt"), ino2) << row << ": changed in place";
                            }
                        } else {
                            EXPECT_EQ(inode_of(dir / "f.txt"), ino2) << row << ": replaced";
                        }
                        const bool kept = check_left(dir, old, c.after, row + ", failing", names);
                        EXPECT_EQ(kept, comes && step == Step::backup_remove) << row;
                    }
                }
            }
        }
        // A new file leaves nothing, or a temporary name the next change
        // in that folder removes.
        for (const char* name : {"f.txt", "g.txt"}) ::unlink((dir / name).c_str());
        if (part != 0) return;
        const Change c = change_of(false, true);
        for (const Step step : kNewFile) {
            const std::string row = fmt::format("on {}: a new file at step {}", place.name, static_cast<int>(step));
            ::unlink((dir / "f.txt").c_str());
            const pid_t pid = ralo_runtime::testing::start_self(
                {std::string(kStopDir) + "=" + dir.string(),
                 fmt::format("{}=0 1 {} 1 {:d}", kStopRow, static_cast<int>(step), place.seam)});
            EXPECT_EQ(ralo_runtime::testing::exit_code_of(pid), -1) << row;
            for (const auto& name : others_in(dir, {}))
                EXPECT_TRUE(name.starts_with(".f.txt.ralo-tmp-")) << row << ": left " << name;
            EXPECT_TRUE(run_tool(write, {{"path", "h.txt"}, {"content", "h\n"}}).result) << row;
            EXPECT_EQ(others_in(dir, {}), std::vector<std::string>{"h.txt"}) << row << ": after the next change";
            ::unlink((dir / "h.txt").c_str());
            std::optional<Outcome> o;
            {
                StepHook hook([step](Step s) { return s == step ? EIO : 0; });
                o = run_tool(write, c.args);
            }
            EXPECT_EQ(o->error, "Could not write file: f.txt. Input/output error (os error 5)") << row;
            EXPECT_EQ(others_in(dir, {}), std::vector<std::string>{}) << row;
        }
    }
}

// The temporary folder, tmpfs, ext4, ext2, an overlay, a FUSE passthrough
// (or, where none can be mounted, unnamed files refused).
std::string stop_row_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    constexpr const char* kParts[] = {"renamed", "in_place_growing", "in_place_shrinking"};
    return fmt::format("fs{}_{}", std::get<0>(info.param), kParts[std::get<1>(info.param)]);
}
INSTANTIATE_TEST_SUITE_P(EachFileSystem, FileToolsStops, ::testing::Combine(::testing::Range(0, 6), ::testing::Range(0, 3)),
                         stop_row_name);

// The engine's folder for copies as it may be found: writable, full, not
// writable (an immutable folder, which refuses root too), on a read-only
// file system. A change in place (of a hard-linked file, by write and by
// edit) killed at each of its steps, and run to its end: it starts only
// once its copy is whole and synced, so where the folder cannot take the
// copy the answer says why in words, the file keeps its old content and
// stays the file it was, and no copy is left.
enum class CopyFolder { writable, full, not_writable, read_only };

struct CopyFolderRow {
    CopyFolder folder;
    const char* name;
    const char* error;  // what the refusal begins with, after the tool's prefix
};

const CopyFolderRow kCopyFolders[] = {
    {CopyFolder::writable, "writable", ""},
    {CopyFolder::full, "full", "No space left on device (os error 28): there is no room in "},
    {CopyFolder::not_writable, "not writable", "Operation not permitted (os error 1): the copy of the "},
    {CopyFolder::read_only, "read-only", "Read-only file system (os error 30): the copy of the "},
};

// Sets or clears the immutable flag of the folder `dir`; whether done.
bool set_immutable(const stdfs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
}

TEST(FileToolsCopies, NoChangeInPlaceWithoutItsCopy) {
    if (const char* dir = std::getenv(kStopDir)) killed_process(dir, std::getenv(kStopRow));
    ralo_runtime::testing::ScopedHome outer;
    ralo_runtime::testing::TestFileSystems systems;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-copy-folder-");
    const stdfs::path dir = tmp.path();
    const std::string old = old_content();
    const std::vector<std::string> names{"f.txt", "g.txt"};
    for (const CopyFolderRow& cf : kCopyFolders) {
        // The home folder, and what undoes its state.
        ralo_runtime::testing::ScopedHome home;
        std::function<void()> undo = [] {};
        const stdfs::path copies_dir = home.path() / ".ralo/agent/file-changes/copies";
        std::string skip;
        if (cf.folder == CopyFolder::full) {
            const ralo_runtime::testing::TestFileSystems::Place* small = nullptr;
            for (const auto& place : systems.places())
                if (!place.dir.empty() && place.own_disk && !small) small = &place;
            if (!small) {
                skip = "no small disk can be made here";
            } else {
                const stdfs::path on_disk = small->dir / "home";
                stdfs::create_directories(on_disk / ".ralo/agent/file-changes/copies");
                ::setenv("HOME", on_disk.c_str(), 1);
                const int filler = ::open((on_disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const std::string block(4096, 'f');
                for (int i = 0; i < 1 << 16 && ::write(filler, block.data(), block.size()) > 0; ++i) {
                }
                undo = [filler] {
                    ::ftruncate(filler, 0);
                    ::close(filler);
                };
            }
        } else if (cf.folder == CopyFolder::not_writable) {
            stdfs::create_directories(copies_dir);
            if (!set_immutable(copies_dir, true)) skip = std::string("no immutable folder here: ") + std::strerror(errno);
            undo = [copies_dir] { set_immutable(copies_dir, false); };
        } else if (cf.folder == CopyFolder::read_only) {
            const stdfs::path mount = home.path() / ".ralo";
            stdfs::create_directories(mount);
            if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0) {
                skip = std::string("cannot mount here: ") + std::strerror(errno);
            } else {
                stdfs::create_directories(copies_dir);
                if (::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                    skip = std::string("cannot make it read-only: ") + std::strerror(errno);
                undo = [mount] { ::umount2(mount.c_str(), MNT_DETACH); };
            }
        }
        if (!skip.empty()) {
            std::cout << "[ SKIPPED ] the copies folder " << cf.name << ": " << skip << "\n";
            undo();
            continue;
        }
        for (const bool editing : {false, true}) {
            const Change c = change_of(editing, false);
            const std::string prefix = editing ? "Could not edit file: f.txt. " : "Could not write file: f.txt. ";
            for (const Step step : kInPlace) {
                if (!reached(step, false, true)) continue;
                const std::string row = fmt::format("the copies folder {}: {} killed at step {}", cf.name,
                                                    editing ? "edit" : "write", static_cast<int>(step));
                set_up(dir, Kind::hard_linked, old);
                const ino_t ino = inode_of(dir / "f.txt");
                const pid_t pid = ralo_runtime::testing::start_self(
                    {std::string(kStopDir) + "=" + dir.string(),
                     fmt::format("{}={:d} 0 {} 0 0", kStopRow, editing, static_cast<int>(step))});
                const int code = ralo_runtime::testing::exit_code_of(pid);
                EXPECT_EQ(inode_of(dir / "f.txt"), ino) << row << ": replaced";
                if (cf.folder == CopyFolder::writable) {
                    EXPECT_EQ(code, -1) << row;
                    check_left(dir, old, c.after, row, names);
                    continue;
                }
                // Killed before the copy was made, or refused.
                EXPECT_TRUE(code == -1 || code == 4) << row << ": " << code;
                EXPECT_TRUE(slurp(dir / "f.txt") == old) << row << ": the file was changed";
                EXPECT_EQ(whole_copies().size(), 0u) << row;
            }
            if (cf.folder == CopyFolder::writable) continue;
            const std::string row = fmt::format("the copies folder {}: {}", cf.name, editing ? "edit" : "write");
            set_up(dir, Kind::hard_linked, old);
            const Outcome o = editing ? run_tool(ralo_agent::tools::edit::EditTool(dir), c.args)
                                      : run_tool(ralo_agent::tools::write::WriteTool(dir), c.args);
            EXPECT_TRUE(o.error.starts_with(prefix + cf.error)) << row << ": " << o.error;
            EXPECT_TRUE(o.error.ends_with(". The file was not changed")) << row << ": " << o.error;
            EXPECT_TRUE(slurp(dir / "f.txt") == old) << row << ": the file was changed";
            EXPECT_EQ(slurp(dir / "g.txt"), old) << row << ": the other name was changed";
        }
        undo();
    }
}

// A temporary file a killed engine left, and what may stand under its name
// by the next change: the engine's own file, another file made there since,
// the folder swapped for a link to one holding a file of that name, another
// user's file in a sticky folder; or the engine's own file since appended
// to, given another mode or another name, or named by an older engine's
// note, which does not tell whether it changed. Each next change (a write
// of a new file, an edit replacing a file, a change in place), made in
// another folder, removes the engine's own file as it left it and nothing
// else, and the note goes.
enum class Leftover { own, another_file, folder_linked, other_users, appended, chmodded, linked, old_note };

struct LeftoverRow {
    Leftover left;
    const char* name;
    bool removed;
};

const LeftoverRow kLeftovers[] = {
    {Leftover::own, "the engine's own", true},
    {Leftover::another_file, "another file under that name", false},
    {Leftover::folder_linked, "the folder swapped for a link", false},
    {Leftover::other_users, "another user's in a sticky folder", false},
    {Leftover::appended, "the engine's own, appended to since", false},
    {Leftover::chmodded, "the engine's own, its mode changed since", false},
    {Leftover::linked, "the engine's own, given another name since", false},
    {Leftover::old_note, "the engine's own, named by an older engine's note", false},
};

// Rewrites the one note in `pending` as an older engine wrote it: the
// folder, the name and the file's identity without its size, times, mode,
// group and names, nor the change pending.
bool make_note_old(const stdfs::path& pending) {
    const auto notes = others_in(pending, {});
    if (notes.size() != 1) return false;
    const stdfs::path note = pending / notes.front();
    const std::string text = slurp(note);
    std::vector<std::string> fields;
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
        fields.push_back(text.substr(at, end - at));
    if (fields.size() != 7) return false;
    std::istringstream id(fields[5]);
    std::string field, older;
    for (int i = 0; i < 5 && id >> field; ++i) older += (i ? " " : "") + field;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fields[static_cast<std::size_t>(i)] + '\0';
    put(note, out + older + '\0');
    return true;
}

enum class NextChange { new_file, edit, in_place };

TEST(FileToolsLeftovers, OnlyTheKilledEnginesOwnFileIsRemoved) {
    if (const char* dir = std::getenv(kStopDir)) killed_process(dir, std::getenv(kStopRow));
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-leftovers-");
    ::chmod(tmp.path().c_str(), 0755);  // the other user reaches the sticky folder
    const stdfs::path work = tmp.path() / "work";
    stdfs::create_directories(work);
    const stdfs::path pending = home.path() / ".ralo/agent/file-changes/pending";
    for (const LeftoverRow& lr : kLeftovers) {
        for (const NextChange next : {NextChange::new_file, NextChange::edit, NextChange::in_place}) {
            const char* next_name = next == NextChange::new_file ? "a write of a new file"
                                    : next == NextChange::edit   ? "an edit"
                                                                 : "a change in place";
            const std::string row = fmt::format("{}, then {}", lr.name, next_name);
            const stdfs::path left = tmp.path() / "left";
            stdfs::remove_all(left);
            stdfs::remove_all(tmp.path() / "moved");
            stdfs::remove_all(tmp.path() / "decoy");
            stdfs::create_directories(left);
            if (lr.left == Leftover::other_users) {
                if (!ralo_runtime::testing::can_switch_user()) {
                    std::cout << "[ SKIPPED ] " << row << ": " << ralo_runtime::testing::kCannotSwitch << "\n";
                    continue;
                }
                ::chmod(left.c_str(), 01777);
            }
            // A new file's write, killed with its temporary name made.
            const pid_t pid = ralo_runtime::testing::start_self(
                {std::string(kStopDir) + "=" + left.string(),
                 fmt::format("{}=0 1 {} 1 1", kStopRow, static_cast<int>(Step::new_write))});
            ASSERT_EQ(ralo_runtime::testing::exit_code_of(pid), -1) << row;
            const auto names = others_in(left, {});
            ASSERT_EQ(names.size(), 1u) << row;
            const std::string temp = names.front();
            ASSERT_TRUE(temp.starts_with(".f.txt.ralo-tmp-")) << row << ": " << temp;
            ASSERT_FALSE(others_in(pending, {}).empty()) << row << ": no note";
            stdfs::path stays = left / temp;  // the file under that name that must stay
            switch (lr.left) {
                case Leftover::own: break;
                case Leftover::another_file:
                    ::unlink((left / temp).c_str());
                    put(left / temp, "someone's\n");
                    break;
                case Leftover::folder_linked:
                    stdfs::rename(left, tmp.path() / "moved");
                    stdfs::create_directories(tmp.path() / "decoy");
                    put(tmp.path() / "decoy" / temp, "someone's\n");
                    stdfs::create_directory_symlink(tmp.path() / "decoy", left);
                    stays = tmp.path() / "decoy" / temp;
                    break;
                case Leftover::appended: {
                    std::ofstream more(left / temp, std::ios::binary | std::ios::app);
                    more << "more\n";
                    break;
                }
                case Leftover::chmodded: ::chmod((left / temp).c_str(), 0600); break;
                case Leftover::linked: ::link((left / temp).c_str(), (left / "another-name").c_str()); break;
                case Leftover::old_note: ASSERT_TRUE(make_note_old(pending)) << row; break;
                case Leftover::other_users: {
                    ::unlink((left / temp).c_str());
                    const std::string path = (left / temp).string();
                    ASSERT_TRUE(ralo_runtime::testing::as_user(
                        ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid, [&path] {
                            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                            return fd >= 0 && ::write(fd, "someone's\n", 10) == 10 && ::close(fd) == 0;
                        }))
                        << row;
                    break;
                }
            }
            const std::string before = slurp(stays);
            for (const char* name : {"n.txt", "e.txt", "h.txt", "h2.txt"}) ::unlink((work / name).c_str());
            Outcome o;
            if (next == NextChange::new_file) {
                o = run_tool(ralo_agent::tools::write::WriteTool(work), {{"path", "n.txt"}, {"content", "new\n"}});
            } else {
                const char* file = next == NextChange::edit ? "e.txt" : "h.txt";
                put(work / file, "old\n");
                if (next == NextChange::in_place) ::link((work / file).c_str(), (work / "h2.txt").c_str());
                o = run_tool(ralo_agent::tools::edit::EditTool(work),
                             {{"path", file}, {"edits", {{{"oldText", "old"}, {"newText", "new"}}}}});
            }
            EXPECT_TRUE(o.result) << row << ": " << o.error;
            EXPECT_EQ(stdfs::exists(stdfs::symlink_status(stays)), !lr.removed)
                << row << (lr.removed ? ": the leftover stayed" : ": removed");
            if (!lr.removed) {
                EXPECT_EQ(slurp(stays), before) << row;
            }
            EXPECT_EQ(others_in(pending, {}), std::vector<std::string>{}) << row << ": the note stayed";
            if (lr.left == Leftover::folder_linked) {
                EXPECT_TRUE(stdfs::exists(tmp.path() / "moved" / temp)) << row << ": removed in the moved folder";
                ::unlink(left.c_str());
            }
        }
    }
}

// A write of a new file and an edit, in a folder whose file system makes no
// unnamed files (so the new file has a hidden temporary name from its
// making on), and an edit where it does (the name comes just before the
// rename), killed at each system call of the change: the change's own
// calls and each rewrite of its note, and in the middle of its write (a
// killed write stops at a page of the file). Then the leftover is left
// alone, or another program appends to it, changes its mode, gives it
// another name or touches it; the next change elsewhere removes it in the
// first case only, and its note goes in every case.
enum class Afterwards { nothing, appended, chmodded, linked, touched };

struct AfterwardsRow {
    Afterwards what;
    const char* name;
};

const AfterwardsRow kAfterwards[] = {
    {Afterwards::nothing, "left alone"},
    {Afterwards::appended, "appended to"},
    {Afterwards::chmodded, "its mode changed"},
    {Afterwards::linked, "given another name"},
    {Afterwards::touched, "touched"},
};

constexpr const char* kKillAt = "RALO_TEST_KILL_AT";
constexpr const char* kKillStep = "RALO_TEST_KILL_STEP";

// The killed engine process: counts the seam's calls and is killed at the
// row's one; exits 0 when the change ended first. Call 0 kills nowhere and
// marks each call with a getppid(), for a kill from outside at it (strace's
// injection); a third number writes that many MiB more.
void killed_at_call(const stdfs::path& dir, const std::string& row) {
    int editing = 0, call = 0, no_unnamed = 0, more = 0;
    if (std::sscanf(row.c_str(), "%d %d %d %d", &editing, &call, &no_unnamed, &more) < 3) std::_Exit(3);
    fw::testing::set_no_unnamed_files(no_unnamed != 0);
    if (call == 0) {
        fw::testing::set_step_hook([](Step) {
            (void)::getppid();
            return 0;
        });
        Change c = change_of(editing != 0, true);
        if (!editing) c.args["content"] = c.after + std::string(static_cast<std::size_t>(more) << 20, 'w');
        const Outcome o = editing ? run_tool(ralo_agent::tools::edit::EditTool(dir), c.args)
                                  : run_tool(ralo_agent::tools::write::WriteTool(dir), c.args);
        std::_Exit(o.result ? 0 : 4);
    }
    fw::testing::set_step_hook([call, calls = 0](Step s) mutable {
        if (++calls == call) {
            // Tells the test which call this is.
            put(std::getenv(kKillStep), std::to_string(static_cast<int>(s)));
            ::kill(::getpid(), SIGKILL);
        }
        return 0;
    });
    const Change c = change_of(editing != 0, true);
    const Outcome o = editing ? run_tool(ralo_agent::tools::edit::EditTool(dir), c.args)
                              : run_tool(ralo_agent::tools::write::WriteTool(dir), c.args);
    std::_Exit(o.result ? 0 : 4);
}

// The file's content, read without setting its access time.
std::string peek(const stdfs::path& file) {
    std::string out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Waits until the coarse clock the file system stamps files with has gone
// past the file's access time, so that a touch now changes it.
void past_access_time(const stdfs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    for (;;) {
        struct timespec t {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
        if (t.tv_sec > st.st_atim.tv_sec || (t.tv_sec == st.st_atim.tv_sec && t.tv_nsec > st.st_atim.tv_nsec)) return;
        std::this_thread::yield();
    }
}

TEST(FileToolsLeftovers, EachKillPointThenWhatAnotherProgramDid) {
    if (const char* dir = std::getenv(kStopDir)) killed_at_call(dir, std::getenv(kKillAt));
    ralo_runtime::testing::ScopedHome home;
    ralo_runtime::testing::TestFileSystems systems(ralo_runtime::testing::TestFileSystems::Fuse::with);
    const stdfs::path pending = home.path() / ".ralo/agent/file-changes/pending";
    const std::string old = old_content();
    struct Place {
        std::string name;
        stdfs::path dir;
        bool seam;  // unnamed files refused by the test seam
    };
    std::vector<Place> places;
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) {
            std::cout << "[ SKIPPED ] on " << place.name << ": " << place.why << "\n";
            continue;
        }
        if (place.name == "the temporary folder" || place.name == "tmpfs") {
            places.push_back({place.name + ", unnamed files refused", place.dir / "no-unnamed", true});
            stdfs::create_directories(places.back().dir);
        }
        if (place.name == "the temporary folder" || place.name == "a FUSE passthrough") {
            places.push_back({place.name, place.dir / "named-late", false});
            stdfs::create_directories(places.back().dir);
        }
    }
    const stdfs::path work = home.path() / "work";
    stdfs::create_directories(work);
    for (const Place& place : places) {
        const stdfs::path dir = place.dir;
        for (const bool editing : {false, true}) {
            const Change c = change_of(editing, true);
            bool ended = false;
            Step last = Step::note, previous = Step::note;  // the steps of this call and the one before
            for (int call = 1; !ended && call < 100; ++call) {
                previous = last;
                for (const bool mid_write : {false, true}) {
                    for (const AfterwardsRow& ar : kAfterwards) {
                        const std::string row = fmt::format("{} on {}, killed at call {}{}, then {}",
                                                            editing ? "an edit" : "a new file's write", place.name,
                                                            call, mid_write ? " in its write" : "", ar.name);
                        for (const auto& name : others_in(dir, {})) ::unlink((dir / name).c_str());
                        if (editing) put(dir / "f.txt", old);
                        const stdfs::path told_at = home.path() / "killed-at";
                        ::unlink(told_at.c_str());
                        const pid_t pid = ralo_runtime::testing::start_self(
                            {std::string(kStopDir) + "=" + dir.string(),
                             fmt::format("{}={:d} {} {:d}", kKillAt, editing, call, place.seam),
                             std::string(kKillStep) + "=" + told_at.string()});
                        const int code = ralo_runtime::testing::exit_code_of(pid);
                        const bool told = stdfs::exists(told_at);
                        if (code == 0) {
                            ended = true;
                            EXPECT_FALSE(told) << row;
                            EXPECT_EQ(slurp(dir / "f.txt"), c.after) << row;
                            break;
                        }
                        ASSERT_EQ(code, -1) << row;
                        ASSERT_TRUE(told) << row;
                        const int step = std::stoi(slurp(told_at));
                        const Step killed_at = static_cast<Step>(step);
                        last = killed_at;
                        std::vector<std::string> temps;
                        for (const auto& name : others_in(dir, {"f.txt"})) {
                            EXPECT_TRUE(name.starts_with(".f.txt.ralo-tmp-")) << row << ": left " << name;
                            temps.push_back(name);
                        }
                        ASSERT_LE(temps.size(), 1u) << row;
                        if (temps.empty()) {
                            // Killed before the name was made or after the
                            // rename: nothing to look at in its write.
                            EXPECT_EQ(others_in(pending, {}).size() <= 1, true) << row;
                            if (mid_write || ar.what != Afterwards::nothing) continue;
                            EXPECT_TRUE(run_tool(ralo_agent::tools::write::WriteTool(work),
                                                 {{"path", "n.txt"}, {"content", "n\n"}})
                                            .result)
                                << row;
                            ::unlink((work / "n.txt").c_str());
                            EXPECT_EQ(others_in(pending, {}), std::vector<std::string>{}) << row << ": the note stayed";
                            continue;
                        }
                        const stdfs::path left = dir / temps.front();
                        const std::string written = peek(left);
                        if (mid_write) {
                            // A kill as the content is about to be written
                            // stands for one in its middle.
                            if (killed_at != Step::new_write && killed_at != Step::temp_write) continue;
                            // As the killed write would have left it: whole
                            // pages of the content from its start.
                            const int fd = ::open(left.c_str(), O_WRONLY | O_CLOEXEC);
                            ASSERT_GE(fd, 0) << row;
                            ASSERT_EQ(::write(fd, c.after.data(), 8192), 8192) << row;
                            ::close(fd);
                        }
                        const bool own = written.empty() || written == c.after;
                        EXPECT_TRUE(own) << row << ": the leftover holds " << written.size() << " bytes";
                        switch (ar.what) {
                            case Afterwards::nothing: break;
                            case Afterwards::appended: {
                                std::ofstream more(left, std::ios::binary | std::ios::app);
                                more << "more\n";
                                break;
                            }
                            case Afterwards::chmodded: ::chmod(left.c_str(), 0604); break;
                            case Afterwards::linked: ::link(left.c_str(), (dir / "another-name").c_str()); break;
                            case Afterwards::touched:
                                past_access_time(left);
                                ::utimensat(AT_FDCWD, left.c_str(), nullptr, 0);
                                break;
                        }
                        const std::string before = peek(left);
                        EXPECT_TRUE(run_tool(ralo_agent::tools::write::WriteTool(work),
                                             {{"path", "n.txt"}, {"content", "n\n"}})
                                        .result)
                            << row;
                        ::unlink((work / "n.txt").c_str());
                        // An empty file made before its note could record
                        // it, touched since, cannot be told from one just
                        // made where no birth time is kept (FUSE).
                        struct statx sx {};
                        const bool born = ::statx(AT_FDCWD, left.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
                                          (sx.stx_mask & STATX_BTIME) != 0;
                        const bool unrecorded = previous == Step::hidden_open && killed_at == Step::note;
                        const bool removed = ar.what == Afterwards::nothing ||
                                             (ar.what == Afterwards::touched && unrecorded && !born);
                        std::cout << "[ ROW ] " << row << " (before step " << static_cast<int>(killed_at)
                                  << "): " << (stdfs::exists(stdfs::symlink_status(left)) ? "kept" : "removed") << "\n";
                        EXPECT_EQ(stdfs::exists(stdfs::symlink_status(left)), !removed)
                            << row << (removed ? ": the leftover stayed" : ": removed");
                        if (!removed && stdfs::exists(left)) {
                            EXPECT_TRUE(peek(left) == before) << row << ": changed";
                        }
                        EXPECT_EQ(others_in(pending, {}), std::vector<std::string>{}) << row << ": the note stayed";
                    }
                    if (ended) break;
                }
            }
            EXPECT_TRUE(ended) << place.name << (editing ? ": the edit" : ": the write") << " never ended";
        }
    }
}

// What the user's tools see in the project while changes are made and
// after: `git status` and a listing of the folder, taken at every system
// call of a change, show the file changed and nothing else, save for the
// instant a new file has a temporary name before it is renamed over the
// file (from its making on, where the file system makes no unnamed file);
// after the change, nothing but the file. For an ordinary and a
// hard-linked file, by write and edit, in a git repository on the temporary
// folder and on a file system without unnamed files.
TEST(FileToolsTraces, NothingButTheFileShowsInTheProject) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    ralo_runtime::testing::TestFileSystems systems(ralo_runtime::testing::TestFileSystems::Fuse::with);
    const std::string old = old_content();
    for (const auto& place : places_of(systems)) {
        if (place.name != "the temporary folder" && place.unnamed) continue;
        const stdfs::path dir = place.dir / "repo";
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        fw::testing::set_no_unnamed_files(place.seam);
        const std::string git = "git -C '" + dir.string() + "' ";
        ASSERT_EQ(std::system((git + "init -q && " + git + "config user.email t@t && " + git +
                               "config user.name t >/dev/null 2>&1").c_str()),
                  0);
        for (const Kind kind : {Kind::ordinary, Kind::hard_linked}) {
            for (const bool editing : {false, true}) {
                const std::string row = fmt::format("{} on {} by {}", kind_name(kind), place.name,
                                                    editing ? "edit" : "write");
                set_up(dir, kind, old);
                ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q --allow-empty -m start >/dev/null 2>&1").c_str()), 0);
                std::vector<std::string> seen;
                const auto look = [&](Step s) {
                    // The note is rewritten only around the name's making
                    // and while it is there.
                    const bool may = s == Step::rename || s == Step::note ||
                                     (!place.unnamed && (s == Step::temp_write || s == Step::temp_sync ||
                                                         s == Step::temp_mode || s == Step::temp_group));
                    FILE* out = ::popen((git + "status --porcelain --untracked-files=all 2>&1").c_str(), "r");
                    std::string status;
                    char buf[512];
                    while (out && std::fgets(buf, sizeof buf, out)) status += buf;
                    if (out) ::pclose(out);
                    std::istringstream lines(status);
                    for (std::string line; std::getline(lines, line);) {
                        const bool temp = line.starts_with("?? .f.txt.ralo-tmp-");
                        if (line != " M f.txt" && line != " M g.txt" && !(may && temp))
                            seen.push_back(fmt::format("at step {}: git status: {}", static_cast<int>(s), line));
                    }
                    for (const auto& name : others_in(dir, {".git", "f.txt", "g.txt"}))
                        if (!(may && name.starts_with(".f.txt.ralo-tmp-")))
                            seen.push_back(fmt::format("at step {}: listed {}", static_cast<int>(s), name));
                };
                const Change c = change_of(editing, true);
                Outcome o;
                {
                    StepHook hook([&](Step s) {
                        look(s);
                        return 0;
                    });
                    o = editing ? run_tool(ralo_agent::tools::edit::EditTool(dir), c.args)
                                : run_tool(ralo_agent::tools::write::WriteTool(dir), c.args);
                }
                ASSERT_TRUE(o.result) << row << ": " << o.error;
                EXPECT_EQ(seen, std::vector<std::string>{}) << row;
                std::vector<std::string> left = others_in(dir, {".git"});
                std::sort(left.begin(), left.end());
                const std::vector<std::string> want = kind == Kind::hard_linked
                                                          ? std::vector<std::string>{"f.txt", "g.txt"}
                                                          : std::vector<std::string>{"f.txt"};
                EXPECT_EQ(left, want) << row;
            }
        }
        fw::testing::set_no_unnamed_files(false);
    }
}

// The lock that keeps edits of one file from several engine processes apart
// is the engine's own: another program holding a lock (flock) on the file
// makes no edit wait, of an ordinary or a hard-linked file.
TEST(FileToolsLocks, AnotherProgramsLockMakesNoEditWait) {
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-their-lock-");
    const stdfs::path dir = tmp.path();
    for (const Kind kind : {Kind::ordinary, Kind::hard_linked}) {
        set_up(dir, kind, "a = 1\n");
        // Another open file description, as another program has.
        const int theirs = ::open((dir / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
        bool waited = false;
        ralo_agent::tools::mutation_queue::testing::set_wait_hook([&] {
            waited = true;
            ::flock(theirs, LOCK_UN);
        });
        const Outcome o = run_tool(ralo_agent::tools::edit::EditTool(dir),
                                   {{"path", "f.txt"}, {"edits", {{{"oldText", "a = 1"}, {"newText", "a = 2"}}}}});
        ralo_agent::tools::mutation_queue::testing::set_wait_hook({});
        ::close(theirs);
        EXPECT_TRUE(o.result) << kind_name(kind) << ": " << o.error;
        EXPECT_FALSE(waited) << kind_name(kind) << ": the edit waited for their lock";
        EXPECT_EQ(slurp(dir / "f.txt"), "a = 2\n") << kind_name(kind);
    }
}

// Where the engine's folder has no room for the copy of the bytes an edit
// in place would overwrite, the edit is refused saying so, the file as it
// was; an ordinary file, replaced by rename, needs no copy.
TEST(FileToolsLocks, NoRoomForTheCopyIsSaid) {
    ralo_runtime::testing::TestFileSystems systems;
    const ralo_runtime::testing::TestFileSystems::Place* small = nullptr;
    for (const auto& place : systems.places())
        if (!place.dir.empty() && place.own_disk && !small) small = &place;
    if (!small) GTEST_SKIP() << "no small disk can be made here";
    ralo_runtime::testing::ScopedHome outer;
    // The engine's folder on the small disk, filled up.
    const stdfs::path home = small->dir / "home";
    stdfs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ASSERT_TRUE(fw::state_folder("copies"));
    const int filler = ::open((home / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1 << 16 && ::write(filler, block.data(), block.size()) > 0; ++i) {
    }
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-no-room-");
    const stdfs::path dir = tmp.path();
    const std::string old = old_content();
    const Json args = {{"path", "f.txt"}, {"edits", {{{"oldText", "line 10\n"}, {"newText", "ten\n"}}}}};
    set_up(dir, Kind::hard_linked, old);
    const Outcome refused = run_tool(ralo_agent::tools::edit::EditTool(dir), args);
    EXPECT_TRUE(refused.error.starts_with("Could not edit file: f.txt. No space left on device (os error 28): there "
                                          "is no room in " + (home / ".ralo/agent/file-changes/copies").string() +
                                          " for the copy of the"))
        << refused.error;
    EXPECT_TRUE(refused.error.ends_with("The file was not changed")) << refused.error;
    EXPECT_TRUE(slurp(dir / "f.txt") == old);
    set_up(dir, Kind::ordinary, old);
    EXPECT_TRUE(run_tool(ralo_agent::tools::edit::EditTool(dir), args).result);
    ::ftruncate(filler, 0);
    ::close(filler);
}

// The file-size limit below, at and above the file's size: a change that
// would pass it, or that of a file already over it (whose old bytes could
// not be put back), is refused before the file is touched; the others land.
TEST(FileToolsSizeLimit, BelowAtAndAboveTheFile) {
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-size-limit-");
    const stdfs::path dir = tmp.path();
    ralo_agent::tools::write::WriteTool write(dir);
    ralo_agent::tools::edit::EditTool edit(dir);
    const std::string old = old_content();
    struct Row {
        const char* name;
        std::int64_t limit_over_file;  // the limit less the file's size
        bool growing;
        bool lands;
    } rows[] = {
        {"below, shrinking", -1, false, false}, {"below, growing", -1, true, false},
        {"at, shrinking", 0, false, true},      {"at, growing", 0, true, false},
        {"above, shrinking", 1 << 20, false, true}, {"above, growing", 1 << 20, true, true},
    };
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& r : rows) {
        for (const bool editing : {false, true}) {
            const std::string row = std::string(r.name) + (editing ? " (edit)" : " (write)");
            const Change c = change_of(editing, r.growing);
            put(dir / "f.txt", old);
            struct rlimit tight = saved;
            tight.rlim_cur = static_cast<rlim_t>(static_cast<std::int64_t>(old.size()) + r.limit_over_file);
            ::setrlimit(RLIMIT_FSIZE, &tight);
            const Outcome o = run_tool(editing ? static_cast<const AgentTool&>(edit) : write, c.args);
            ::setrlimit(RLIMIT_FSIZE, &saved);
            if (r.lands) {
                EXPECT_TRUE(o.result) << row << ": " << o.error;
                EXPECT_TRUE(slurp(dir / "f.txt") == c.after) << row;
            } else {
                EXPECT_EQ(o.error, std::string(editing ? "Could not edit file" : "Could not write file") +
                                       ": f.txt. File too large (os error 27)")
                    << row;
                EXPECT_TRUE(slurp(dir / "f.txt") == old) << row;
            }
            EXPECT_EQ(others_in(dir, {"f.txt"}), std::vector<std::string>{}) << row;
        }
    }
    std::signal(SIGXFSZ, saved_handler);
}

// Lines another program appends to the file while an edit runs, after the
// edit read it, follow the new content: appended when the copy of the old
// bytes is made, or while the file is rewritten, made longer or shorter. A
// file changed otherwise since the read is left as it is.
TEST(FileToolsAppends, LinesAppendedDuringAnEditAreKept) {
    ralo_runtime::testing::TestFileSystems systems;
    const std::string old = old_content();
    for (const auto& place : systems.places()) {
        if (place.dir.empty()) continue;
        const stdfs::path dir = place.dir;
        put(dir / "f.txt", old);
        std::string refused;
        try {
            fw::replace_contents(dir / "f.txt", "new\n", fw::read_before("line 0\n" + old.substr(7)));
        } catch (const ralo_runtime::Error& e) {
            refused = e.message();
        }
        EXPECT_EQ(refused, "The file was changed since it was read; nothing was written") << place.name;
        EXPECT_TRUE(slurp(dir / "f.txt") == old) << place.name;
        ralo_agent::tools::edit::EditTool edit(dir);
        for (const bool growing : {false, true}) {
            for (const Step step : {Step::backup_open, Step::write_past_end, Step::overwrite, Step::cut, Step::sync}) {
                if (!reached(step, growing, true)) continue;
                const std::string row = fmt::format("on {}: {} at step {}", place.name,
                                                    growing ? "growing" : "shrinking", static_cast<int>(step));
                put(dir / "f.txt", old);
                const int log = ::open((dir / "f.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(log, 0);
                const std::string line = "appended while the edit ran\n";
                std::atomic<bool> done{false};
                const Change c = change_of(true, growing);
                Outcome o;
                {
                    StepHook hook([&](Step s) {
                        if (s == step && !done.exchange(true)) {
                            EXPECT_EQ(::write(log, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                        }
                        return 0;
                    });
                    o = run_tool(edit, c.args);
                }
                ::close(log);
                ASSERT_TRUE(o.result) << row << ": " << o.error;
                EXPECT_TRUE(done) << row;
                EXPECT_TRUE(slurp(dir / "f.txt") == c.after + line) << row;
            }
        }
    }
}

// A file its user may write but not read (mode 0200): the write tool writes
// it, longer or shorter, without a copy of the old bytes it cannot read;
// the edit tool, which must read it, is refused. As an ordinary user (a
// copy of the test switched to one, when the test runs as root).
std::vector<std::string> write_only_rows(const stdfs::path& dir) {
    std::vector<std::string> failures;
    ralo_agent::tools::write::WriteTool write(dir);
    ralo_agent::tools::edit::EditTool edit(dir);
    for (const auto& [before, after] : {std::pair<std::string, std::string>{"a\n", "written, longer\n"},
                                        std::pair<std::string, std::string>{"a long old line\n", "b\n"}}) {
        const int fd = ::open((dir / "wo.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || ::write(fd, before.data(), before.size()) != static_cast<ssize_t>(before.size()))
            failures.push_back("cannot set the file up");
        if (fd >= 0) ::close(fd);
        const Outcome w = run_tool(write, {{"path", "wo.txt"}, {"content", after}});
        if (!w.result) failures.push_back(before + " to " + after + ": refused: " + w.error);
        const Outcome e = run_tool(edit, {{"path", "wo.txt"}, {"edits", {{{"oldText", "b"}, {"newText", "c"}}}}});
        if (e.error != "Could not edit file: wo.txt. Permission denied (os error 13)") failures.push_back("edit: " + e.error);
    }
    for (const auto& name : others_in(dir, {"wo.txt"})) failures.push_back("left " + name);
    return failures;
}

constexpr const char* kWriteOnlyDir = "RALO_TEST_WRITE_ONLY_DIR";

TEST(FileToolsWriteOnly, AFileTheUserMayOnlyWriteIsWritten) {
    if (const char* given = std::getenv(kWriteOnlyDir)) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(ralo_runtime::testing::kOtherGid) != 0 ||
            ::setuid(ralo_runtime::testing::kOtherUid) != 0)
            std::_Exit(2);
        const auto failures = write_only_rows(given);
        for (const auto& f : failures) std::fprintf(stderr, "%s\n", f.c_str());
        std::_Exit(failures.empty() ? 0 : 1);
    }
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-write-only-");
    const stdfs::path dir = tmp.path();
    put(dir / "wo.txt", "");
    if (::geteuid() != 0) {
        ::chmod((dir / "wo.txt").c_str(), 0200);
        for (const auto& f : write_only_rows(dir)) ADD_FAILURE() << f;
        return;
    }
    if (!ralo_runtime::testing::can_switch_user()) GTEST_SKIP() << ralo_runtime::testing::kCannotSwitch;
    ASSERT_EQ(::chown(dir.c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
    ASSERT_EQ(::chown((dir / "wo.txt").c_str(), ralo_runtime::testing::kOtherUid, ralo_runtime::testing::kOtherGid), 0);
    ::chmod((dir / "wo.txt").c_str(), 0200);
    const pid_t pid = ralo_runtime::testing::start_self({std::string(kWriteOnlyDir) + "=" + dir.string()});
    EXPECT_EQ(ralo_runtime::testing::exit_code_of(pid), 0) << "see the lines above";
    EXPECT_EQ(slurp(dir / "wo.txt"), "b\n");
}

// What another program makes under the name a new file is about to take:
// a file is replaced by the whole write, through a hidden name; a link is
// replaced itself, and what it points at stays as it was; a folder is
// refused and stays. With or without unnamed files, nothing else is left.
TEST(FileToolsNewFile, WhatIsMadeMeanwhileUnderItsName) {
    enum class Made { file, link, folder };
    for (const Made made_as : {Made::file, Made::link, Made::folder}) {
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", made_as == Made::file ? "file" : made_as == Made::link ? "link" : "folder",
                                     unnamed ? "unnamed files" : "hidden names only"));
            ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-new-meanwhile-");
            ralo_runtime::TempDir outside = ralo_runtime::TempDir::create("ralo-new-outside-");
            const stdfs::path dir = tmp.path();
            put(outside.path() / "o.txt", "outside\n");
            fw::testing::set_no_unnamed_files(!unnamed);
            bool made = false;
            const Outcome o = [&] {
                StepHook hook([&](Step s) {
                    if (s == Step::new_name && !made) {
                        made = true;
                        if (made_as == Made::file) put(dir / "n.txt", "made by another program\n");
                        if (made_as == Made::link) stdfs::create_symlink(outside.path() / "o.txt", dir / "n.txt");
                        if (made_as == Made::folder) stdfs::create_directory(dir / "n.txt");
                    }
                    return 0;
                });
                return run_tool(ralo_agent::tools::write::WriteTool(dir), {{"path", "n.txt"}, {"content", "new\n"}});
            }();
            fw::testing::set_no_unnamed_files(false);
            EXPECT_TRUE(made);
            EXPECT_EQ(slurp(outside.path() / "o.txt"), "outside\n");
            EXPECT_EQ(others_in(dir, {"n.txt"}), std::vector<std::string>{});
            if (made_as == Made::folder) {
                EXPECT_FALSE(o.result);
                EXPECT_TRUE(stdfs::is_directory(dir / "n.txt"));
            } else {
                EXPECT_TRUE(o.result) << o.error;
                EXPECT_FALSE(stdfs::is_symlink(dir / "n.txt"));
                EXPECT_EQ(slurp(dir / "n.txt"), "new\n");
            }
        }
    }
}

constexpr const char* kPeerDir = "RALO_TEST_PEER_DIR";
constexpr const char* kPeerPath = "RALO_TEST_PEER_PATH";
constexpr const char* kPeerOld = "RALO_TEST_PEER_OLD";
constexpr const char* kPeerNew = "RALO_TEST_PEER_NEW";

// The second engine process: says when it first finds the file's lock held
// by another process, then how its edit ended.
[[noreturn]] void peer() {
    ralo_agent::tools::mutation_queue::testing::set_wait_hook([] {
        std::fputs("waiting\n", stdout);
        std::fflush(stdout);
    });
    ralo_agent::tools::edit::EditTool edit(std::getenv(kPeerDir));
    const Outcome o = run_tool(
        edit, {{"path", std::getenv(kPeerPath)}, {"edits", {{{"oldText", std::getenv(kPeerOld)}, {"newText", std::getenv(kPeerNew)}}}}});
    std::fputs(o.result ? "done\n" : ("failed: " + o.error.substr(0, o.error.find('\n')) + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

// The lines of `fd` up to the first that `until` accepts (that line
// included), within a minute.
std::vector<std::string> lines_until(int fd, const std::function<bool(const std::string&)>& until) {
    std::vector<std::string> out;
    std::string pending;
    for (int waited = 0; waited < 600;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 0) {
            ++waited;
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            out.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            if (until(out.back())) return out;
        }
    }
    return out;
}

// Two engine processes edit one file, under several names: the first is
// held as it starts its write, holding the file's lock; the second must
// wait for it, and then edits what the first wrote. A hard-linked file is
// changed in place; a file of one name is replaced, so the second finds
// a new file behind the name and takes its lock. Different lines both
// land; the same line is taken by the first, and the second is told its
// text is no longer there.
TEST(FileToolsTwoProcesses, EditsOfOneFileAllLand) {
    if (std::getenv(kPeerDir)) peer();
    ralo_runtime::TempDir tmp = ralo_runtime::TempDir::create("ralo-two-processes-");
    const stdfs::path dir = tmp.path();
    stdfs::create_directories(dir / "sub");
    put(dir / "x.py", "");
    stdfs::create_symlink("x.py", dir / "link.py");
    ASSERT_EQ(::link((dir / "x.py").c_str(), (dir / "hard.py").c_str()), 0);
    // y.py has one name: each edit replaces it by a new file, so the second
    // process finds the file it waited for replaced and goes on to the new
    // one's lock.
    put(dir / "y.py", "");
    stdfs::create_symlink("y.py", dir / "ylink.py");
    ralo_agent::tools::edit::EditTool edit(dir);
    const std::string start = "first = 1\nsecond = 2\n";
    const std::pair<const char*, const char*> rows[] = {{"x.py", "x.py"},    {"x.py", "./x.py"},  {"x.py", "sub/../x.py"},
                                                        {"x.py", "link.py"}, {"x.py", "hard.py"}, {"y.py", "y.py"},
                                                        {"y.py", "./y.py"},  {"y.py", "ylink.py"}};
    for (const auto& [file, name] : rows) {
        const Step hold = std::string(file) == "x.py" ? Step::backup_open : Step::temp_open;
        for (const bool same_line : {false, true}) {
            const std::string row = fmt::format("{}, {}", name, same_line ? "the same line" : "different lines");
            put(dir / file, start);
            std::mutex mu;
            std::condition_variable cv;
            bool held = false, released = false;
            std::optional<Outcome> first;
            std::thread a;
            {
                StepHook hook([&](Step s) {
                    if (s != hold) return 0;
                    std::unique_lock lock(mu);
                    held = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return released; });
                    return 0;
                });
                a = std::thread([&] {
                    first = run_tool(edit, {{"path", file}, {"edits", {{{"oldText", "first = 1\n"}, {"newText", "first = 10\n"}}}}});
                });
                const auto release = [&] {
                    {
                        std::lock_guard lock(mu);
                        released = true;
                    }
                    cv.notify_all();
                    a.join();
                };
                {
                    std::unique_lock lock(mu);
                    cv.wait_for(lock, std::chrono::minutes(1), [&] { return held; });
                }
                if (!held) {
                    release();
                    ADD_FAILURE() << row << ": the first edit never came to its write";
                    continue;
                }
                int out[2];
                ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
                const pid_t pid = ralo_runtime::testing::start_self(
                    {std::string(kPeerDir) + "=" + dir.string(), std::string(kPeerPath) + "=" + name,
                     std::string(kPeerOld) + "=" + (same_line ? "first = 1\n" : "second = 2\n"),
                     std::string(kPeerNew) + "=" + (same_line ? "first = 11\n" : "second = 20\n")},
                    -1, out[1]);
                ::close(out[1]);
                const auto said = [](const std::string& l) {
                    return l == "waiting" || l == "done" || l.starts_with("failed: ");
                };
                const auto before = lines_until(out[0], said);
                EXPECT_TRUE(!before.empty() && before.back() == "waiting")
                    << row << ": the second process did not wait (" << (before.empty() ? "" : before.back()) << ")";
                release();
                const auto after = lines_until(out[0], [](const std::string& l) { return l != "waiting"; });
                ::close(out[0]);
                EXPECT_EQ(ralo_runtime::testing::exit_code_of(pid), 0) << row;
                ASSERT_TRUE(first->result) << row << ": " << first->error;
                const std::string ended = after.empty() ? "" : after.back();
                if (same_line) {
                    EXPECT_EQ(ended, fmt::format("failed: edits[0].oldText not found in file. Make sure it matches "
                                                 "the file content exactly, including whitespace."))
                        << row;
                    EXPECT_EQ(slurp(dir / file), "first = 10\nsecond = 2\n") << row;
                } else {
                    EXPECT_EQ(ended, "done") << row;
                    EXPECT_EQ(slurp(dir / file), "first = 10\nsecond = 20\n") << row;
                }
            }
        }
    }
}

}  // namespace file_change_stops_test
