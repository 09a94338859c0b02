#pragma once

// Child processes with piped standard streams on the shared runtime.
//
// We live inside someone else's process (a Python interpreter): no SIGCHLD
// handler is installed and nothing process-wide is changed. Each child's exit
// is watched through a pidfd; every child is reaped, also when its owner goes
// away early.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_runtime {

// Where a standard stream of the child goes.
enum class Stdio {
    inherit,  // the engine process's own stream
    null,     // the null device
    pipe,     // a new pipe whose other end the caller takes from the Child
};

// How a child ended. `code` is known when it exited normally (0 to 255),
// `signal` when a signal ended it. Should someone else in the process reap
// the child first (a host that ignores SIGCHLD or waits for any child), the
// status comes from the kernel's record kept with the pidfd (Linux 6.15 and
// later); both are empty where the kernel keeps none.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const noexcept { return code == 0; }
};

// The read end of a pipe from the child. Use it from one task at a time.
class PipeReader {
public:
    explicit PipeReader(int fd);  // takes ownership of `fd`
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // The next bytes as they arrive, at most `max` of them; empty at end of
    // file. Cancellable through the awaiting coroutine's cancellation slot
    // (a cancelled read consumes nothing). Throws the OS error on failure.
    Task<std::string> read_chunk(std::size_t max = 8192);
    // Everything up to end of file.
    Task<std::string> read_to_end();
    // The bytes readable at once, at most `max` of them, without waiting:
    // empty at end of file, none when nothing is there yet. Throws the OS
    // error on failure.
    std::optional<std::string> read_now(std::size_t max = 65536);
    // The other processes that hold this pipe open (its writers), by
    // number, as far as this process may look at them. Walks /proc: a
    // blocking call.
    std::vector<pid_t> holders() const;
    // Closes the pipe (from the task that reads it).
    void close() noexcept;

    struct Impl;

private:
    friend void drain_in_background(PipeReader pipe);
    std::shared_ptr<Impl> impl_;
};

// The write end of a pipe to the child's standard input. Use it from one
// task at a time.
class PipeWriter {
public:
    explicit PipeWriter(int fd);  // takes ownership of `fd`
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // Writes all of `bytes`. A child that has closed its end gives the OS
    // error EPIPE; no SIGPIPE reaches the engine process.
    Task<void> write_all(std::string bytes);
    // Closes the pipe, so the child reads end of file.
    void close() noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Reads `pipe` to its end on the shared pool and drops what comes, so that
// a process left writing to it neither blocks nor meets a closed pipe; the
// pipe is closed once its writers have all closed it, or on a read error.
void drain_in_background(PipeReader pipe);

class Child;

// A set of processes ended together: those started by the commands in the
// tree, and everything they start in turn, wherever it goes (another
// process group or session, job control, a parent that ended). They are
// found by the engine's mark in their environment, which they inherit (see
// `kill_at_exit`); what clears its environment, writes over the kernel's
// copy of it, or cannot be inspected by the engine's user (a set-user-ID
// program, one that made itself undumpable) is not found. Copies are the
// same tree.
class ProcessTree {
public:
    ProcessTree();

    // SIGKILL to the process groups its commands made (what stayed in them
    // is reached even without the mark), then to every process of the tree
    // that still runs, in passes until two in a row find none, so that what
    // a process forked meanwhile goes too. A process or group that merely
    // took the number of one that ended is never reached. Walks /proc: a
    // blocking call.
    void kill() const noexcept;
    // `kill` on the blocking pool.
    Task<void> end() const;

    std::uint64_t id() const noexcept { return id_; }

private:
    std::uint64_t id_;
};

// The tree an owner's new commands join, replaced by a fresh one when the
// owner ends what its commands started so far: an end still under way for
// the old tree never reaches a command started after it. Safe to use from
// any thread.
class CurrentProcessTree {
public:
    CurrentProcessTree() = default;
    // A copy starts with the same tree.
    CurrentProcessTree(const CurrentProcessTree& other) : tree_(other.get()) {}
    CurrentProcessTree& operator=(const CurrentProcessTree& other) {
        const ProcessTree tree = other.get();
        std::lock_guard lock(mu_);
        tree_ = tree;
        return *this;
    }

    ProcessTree get() const {
        std::lock_guard lock(mu_);
        return tree_;
    }
    // The tree so far; new commands join a fresh one from now on.
    ProcessTree renew() {
        ProcessTree fresh;
        std::lock_guard lock(mu_);
        return std::exchange(tree_, fresh);
    }

private:
    mutable std::mutex mu_;
    ProcessTree tree_;
};

// A start that failed as the child entered its working directory
// (`Command::current_dir`). The message is the system's description, as for
// every failure to start; the type tells a caller that the folder, not the
// program, is at fault, as the child found it at the moment it started: no
// look at the folder before or after can say so without a race.
class WorkingDirectoryError : public Error {
public:
    using Error::Error;
};

// What to start: program, arguments and the settings of the child. The
// program is looked up on the engine's PATH when it holds no "/".
class Command {
public:
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string value) {
        args_.push_back(std::move(value));
        return *this;
    }
    Command& args(std::vector<std::string> values) {
        for (auto& v : values) args_.push_back(std::move(v));
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) {
        cwd_ = std::move(dir);
        return *this;
    }
    // Sets one variable in the child's environment.
    Command& env(std::string name, std::string value) {
        env_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // Removes one variable from the child's environment.
    Command& env_remove(std::string name) {
        env_.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
    // Starts the child from an empty environment (then `env` adds to it)
    // instead of the engine's.
    Command& env_clear() {
        env_clear_ = true;
        env_.clear();
        return *this;
    }
    Command& stdin_to(Stdio s) {
        stdin_ = s;
        return *this;
    }
    Command& stdout_to(Stdio s) {
        stdout_ = s;
        return *this;
    }
    Command& stderr_to(Stdio s) {
        stderr_ = s;
        merge_stderr_ = false;
        return *this;
    }
    // Standard error goes wherever standard output goes; with a pipe both
    // streams share it, so their bytes arrive in the order they were written.
    Command& stderr_to_stdout() {
        merge_stderr_ = true;
        return *this;
    }
    // Starts the child as the leader of a new process group (its id is the
    // child's pid), so that killing it reaches everything it started.
    Command& process_group(bool on = true) {
        process_group_ = on;
        return *this;
    }
    // Kills the child (and its group, when it leads one) when the Child is
    // dropped while the child still runs; with `kill_at_exit`, its tree too.
    Command& kill_on_drop(bool on = true) {
        kill_on_drop_ = on;
        return *this;
    }
    // Kills the child (and its group, when it leads one) and reaps it when
    // the host process exits while the child still runs (stop_for_exit).
    // A group stays on record after its leader ended while jobs of it live
    // on: they are killed at the exit too, and when the process ends without
    // its exit hook (a signal, `os._exit`) the watchdog program
    // (ralo-watchdog, beside the module) kills every group on record. A
    // child started from a pool thread also gets SIGKILL
    // from the kernel when the engine's process ends.
    Command& kill_at_exit(bool on = true) {
        kill_at_exit_ = on;
        return *this;
    }
    // Puts the child, and everything it starts, in `tree` as well (besides
    // its own, Child::tree). Only for a command started with `kill_at_exit`,
    // whose mark carries the trees.
    Command& in_tree(const ProcessTree& tree) {
        trees_.push_back(tree.id());
        return *this;
    }

    const std::string& program() const noexcept { return program_; }
    const std::vector<std::string>& arguments() const noexcept { return args_; }
    const std::optional<std::filesystem::path>& cwd() const noexcept { return cwd_; }

    // Starts the child. Failures to start (missing program, unusable working
    // directory, a NUL byte in the program, an argument, the directory or the
    // environment) throw an Error whose message is the system's description,
    // e.g. "No such file or directory (os error 2)"; one entering the working
    // directory throws a WorkingDirectoryError.
    Child spawn() const;

private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;
    bool env_clear_ = false;
    Stdio stdin_ = Stdio::inherit;
    Stdio stdout_ = Stdio::inherit;
    Stdio stderr_ = Stdio::inherit;
    bool merge_stderr_ = false;
    bool process_group_ = false;
    bool kill_on_drop_ = false;
    bool kill_at_exit_ = false;
    std::vector<std::uint64_t> trees_;
};

// A started child process. `kill` and `try_wait` may be called from any
// thread; one task at a time waits for the exit.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // A child still running is killed first when the command asked for
    // kill-on-drop; the child is reaped now, or in the background whenever it
    // ends.
    ~Child();

    pid_t id() const noexcept;
    // Everything the child started, wherever it went (for a command started
    // with `kill_at_exit`; else a tree nothing is in). A child dropped while
    // it runs with `kill_on_drop` has its tree ended too, in the background.
    const ProcessTree& tree() const noexcept;

    // The parent's ends of the pipes, each available once.
    std::optional<PipeWriter> take_stdin() noexcept { return std::exchange(stdin_, std::nullopt); }
    std::optional<PipeReader> take_stdout() noexcept { return std::exchange(stdout_, std::nullopt); }
    std::optional<PipeReader> take_stderr() noexcept { return std::exchange(stderr_, std::nullopt); }

    // SIGKILL to the child's process group (when it leads one), then to the
    // child. The group is reached through the child's pidfd while anything
    // is left in it, also after the child was reaped, and a group that took
    // its number since is never reached. Failures are ignored.
    void kill() noexcept;
    // `sig` to the child's process group (when it leads one), then to the
    // child while it runs; the same reach as `kill`.
    void signal(int sig) noexcept;

    // Waits for the child to end and collects its status. Cancellable through
    // the awaiting coroutine's cancellation slot (the child then keeps running).
    Task<ExitStatus> wait();
    // Waits until the child ends, `token` is cancelled or `deadline` passes,
    // whichever comes first; none in the last two cases (the child is left
    // running: call `kill` and `wait` to end it).
    Task<std::optional<ExitStatus>> wait(CancellationToken token,
                                         std::optional<std::chrono::steady_clock::time_point> deadline =
                                             std::nullopt);
    // The status when the child has already ended, else none.
    std::optional<ExitStatus> try_wait();

    struct State;

private:
    friend class Command;
    explicit Child(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::optional<PipeWriter> stdin_;
    std::optional<PipeReader> stdout_;
    std::optional<PipeReader> stderr_;
};

// One user of the commands started with `kill_at_exit` (a session), from
// its making until `release` or its end. In a host that inherits the exit
// watchdog as its own child (PID 1 of a PID namespace, a child subreaper),
// the watchdog leaves once no user is left and every command on record has
// ended or been killed, so that a host that waits for all its children is
// not held up by it; the next command starts a fresh one. Elsewhere the
// watchdog is no child of the host and stays.
class CommandUser {
public:
    CommandUser() noexcept;
    CommandUser(CommandUser&& other) noexcept : held_(other.held_.exchange(false)) {}
    CommandUser& operator=(CommandUser&& other) noexcept {
        if (this != &other) {
            release();
            held_.store(other.held_.exchange(false));
        }
        return *this;
    }
    CommandUser(const CommandUser&) = delete;
    CommandUser& operator=(const CommandUser&) = delete;
    ~CommandUser() { release(); }
    // Lets go once, however many threads release it at the same time (two
    // closes of one session): the watchdog's count of users is shared by
    // every session.
    void release() noexcept;

private:
    std::atomic<bool> held_;
};

// Why commands run without the exit watchdog, once per process: the first
// time a command started without one (its program missing, refused, stuck,
// no resources left), the text that says what is lost and why, taken by the
// first caller; none before and after. The Python module hands it to the
// host as a RuntimeWarning.
std::optional<std::string> take_unwatched_notice();

namespace detail {

// The exit path (stop_for_exit): SIGKILL to every child started with
// `kill_at_exit` that has not been reaped yet, its group first, and to every
// group of such a child still on record; then each child is reaped, waiting
// for its end at most until `deadline`.
void kill_children_at_exit();
void reap_children_at_exit(std::chrono::steady_clock::time_point deadline);

}  // namespace detail

}  // namespace ralo_runtime
