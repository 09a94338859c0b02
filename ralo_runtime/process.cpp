#include "ralo_runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ralo_runtime/detail/process_groups.hpp"
#include "ralo_runtime/detail/process_mark.hpp"
#include "ralo_runtime/detail/process_start.hpp"
#include "ralo_runtime/detail/proc_scan.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/process_testing.hpp"
#include "ralo_runtime/runtime.hpp"

extern char** environ;

namespace ralo_runtime {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// An I/O failure as an error; a cancelled operation stays the Asio
// cancellation it is, so that races see it as such.
[[noreturn]] void throw_io(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec.category() == boost::system::system_category()) throw os_error(ec.value());
    throw Error(ec.message());
}

}  // namespace

// ---- pipes ----------------------------------------------------------------

struct PipeReader::Impl {
    explicit Impl(int fd) : sd(executor(), fd) {}
    stream_descriptor sd;
};

PipeReader::PipeReader(int fd) : impl_(std::make_shared<Impl>(fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

namespace {

Task<std::string> read_chunk_from(std::shared_ptr<PipeReader::Impl> impl, std::size_t max) {
    std::string buf(std::max<std::size_t>(max, 1), '\0');
    auto [ec, n] = co_await impl->sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::string();
    if (ec) throw_io(ec);
    buf.resize(n);
    co_return buf;
}

Task<std::string> read_all_from(std::shared_ptr<PipeReader::Impl> impl) {
    std::string out;
    for (;;) {
        std::string chunk = co_await read_chunk_from(impl, 65536);
        if (chunk.empty()) co_return out;
        out += chunk;
    }
}

}  // namespace

Task<std::string> PipeReader::read_chunk(std::size_t max) { return read_chunk_from(impl_, max); }

Task<std::string> PipeReader::read_to_end() { return read_all_from(impl_); }

void PipeReader::close() noexcept {
    boost::system::error_code ignored;
    if (impl_) impl_->sd.close(ignored);
}

std::optional<std::string> PipeReader::read_now(std::size_t max) {
    const int fd = impl_->sd.native_handle();
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) return std::nullopt;
        break;
    }
    std::string buf(std::max<std::size_t>(max, 1), '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got >= 0) {
            buf.resize(static_cast<std::size_t>(got));
            return buf;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw os_error(errno);
    }
}

std::vector<pid_t> PipeReader::holders() const {
    struct stat own {};
    if (::fstat(impl_->sd.native_handle(), &own) != 0) return {};
    return detail::pipe_holders(own.st_ino);
}

namespace {

Task<void> drain_pipe(std::shared_ptr<PipeReader::Impl> impl) {
    try {
        for (;;) {
            std::string chunk = co_await read_chunk_from(impl, 65536);
            if (chunk.empty()) co_return;
        }
    } catch (...) {
        // A failed read: the pipe closes as the task ends.
    }
}

}  // namespace

void drain_in_background(PipeReader pipe) {
    auto impl = std::move(pipe.impl_);
    if (!impl) return;
    asio::co_spawn(executor(), drain_pipe(std::move(impl)), asio::detached);
}

struct PipeWriter::Impl {
    explicit Impl(int fd) : sd(executor(), fd) {
        boost::system::error_code ignored;
        sd.non_blocking(true, ignored);
    }
    stream_descriptor sd;
};

PipeWriter::PipeWriter(int fd) : impl_(std::make_shared<Impl>(fd)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

namespace {

Task<void> write_all_to(std::shared_ptr<PipeWriter::Impl> impl, std::string bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        if (!impl->sd.is_open()) throw os_error(EBADF);
        const ssize_t n = detail::write_no_sigpipe(impl->sd.native_handle(), rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw os_error(errno);
        auto [ec] = co_await impl->sd.async_wait(stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) throw_io(ec);
    }
}

}  // namespace

Task<void> PipeWriter::write_all(std::string bytes) { return write_all_to(impl_, std::move(bytes)); }

void PipeWriter::close() noexcept {
    boost::system::error_code ignored;
    if (impl_) impl_->sd.close(ignored);
}

// ---- process trees ----------------------------------------------------------

ProcessTree::ProcessTree() : id_(detail::new_tree_id()) {}

void ProcessTree::kill() const noexcept {
    // The groups its commands made first, so that their members fork no
    // more, those without the mark included; then what left them.
    detail::kill_recorded_groups_in(id_);
    detail::kill_tree(id_);
    // Their pidfds go as soon as the groups have emptied.
    detail::forget_ended_groups_in(id_);
}

namespace {

Task<void> end_tree(ProcessTree tree) {
    // Named first: g++ 12 destroys a capturing lambda that is a temporary
    // inside a co_await expression twice.
    auto kill = [tree] { tree.kill(); };
    co_await spawn_blocking(std::move(kill));
}

}  // namespace

Task<void> ProcessTree::end() const { return end_tree(*this); }

// ---- the child's lifetime ---------------------------------------------------

namespace process_exit {

// The children to end with the host process (kill_at_exit), while their
// state lives. Never destroyed: the exit path may still walk it.
struct ExitList {
    std::mutex mu;
    std::unordered_set<Child::State*> states;
};

ExitList& exit_list() {
    static auto* const list = new ExitList();
    return *list;
}

}  // namespace process_exit

struct Child::State {
    State(pid_t p, int pidfd_, bool group, bool kill_drop, bool kill_exit, ProcessTree tree_)
        : pid(p),
          pidfd(executor(), pidfd_),
          own_group(group),
          kill_on_drop(kill_drop),
          kill_at_exit(kill_exit),
          tree(tree_) {
        if (kill_at_exit) {
            auto& list = process_exit::exit_list();
            std::lock_guard lock(list.mu);
            list.states.insert(this);
        }
    }
    ~State() {
        if (kill_at_exit) {
            auto& list = process_exit::exit_list();
            std::lock_guard lock(list.mu);
            list.states.erase(this);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const pid_t pid;
    stream_descriptor pidfd;  // readable once the child has ended
    const bool own_group;
    const bool kill_on_drop;
    const bool kill_at_exit;
    const ProcessTree tree;  // everything the child started

    std::mutex mu;                     // guards the fields below against kill()
    std::optional<ExitStatus> status;  // set once the exit was collected
    // The process entry is gone (reaped by us or by someone else): from then
    // on the pid, and the group id with it, may belong to another process.
    bool released = false;

    void kill() noexcept { send(SIGKILL); }

    // `sig` to the group the child made (when it leads one), through its
    // pidfd: that reaches the group while any member lives, also after the
    // child was reaped, and never a group that took the number since. Then
    // to the child while it runs.
    void send(int sig) noexcept {
        std::lock_guard lock(mu);
        if (own_group && detail::signal_group(pidfd.native_handle(), sig) == EINVAL && !released) {
            // A kernel before 6.9: by number, which the child's zombie keeps
            // from anyone else until it is reaped.
            ::kill(-pid, sig);
        }
        if (status || released) return;
        (void)::syscall(SYS_pidfd_send_signal, pidfd.native_handle(), sig, nullptr, 0);
    }

    // Collects the exit without reaping: the zombie stays until release().
    std::optional<ExitStatus> try_reap() {
        std::lock_guard lock(mu);
        if (status) return status;
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Someone else collected it (a host that ignores SIGCHLD, or
            // waits for any child): it has ended. The kernel may have kept
            // its status with the pidfd; else it is unknown.
            status = ExitStatus{};
            if (const auto raw = detail::exit_status_from_pidfd(pidfd.native_handle())) {
                if (WIFEXITED(*raw)) status->code = WEXITSTATUS(*raw);
                else if (WIFSIGNALED(*raw)) status->signal = WTERMSIG(*raw);
            }
            released = true;
            if (own_group && kill_at_exit) detail::group_leader_reaped(pid);
            return status;
        }
        if (info.si_pid == 0) return std::nullopt;
        ExitStatus s;
        if (info.si_code == CLD_EXITED) s.code = info.si_status;
        else s.signal = info.si_status;
        status = s;
        return status;
    }

    // Reaps the zombie of a child whose exit was collected.
    void release() noexcept {
        std::lock_guard lock(mu);
        if (released || !status) return;
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
        }
        released = true;
        if (own_group && kill_at_exit) detail::group_leader_reaped(pid);
    }
};

namespace {

Task<ExitStatus> wait_for_exit(std::shared_ptr<Child::State> st) {
    for (;;) {
        if (auto s = st->try_reap()) co_return *s;
        auto [ec] = co_await st->pidfd.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) throw_io(ec);
    }
}

Task<void> reap_in_background(std::shared_ptr<Child::State> st) {
    try {
        co_await wait_for_exit(st);
        st->release();
    } catch (...) {
        // Nothing to report to: the owner has gone.
    }
}

Task<std::optional<ExitStatus>> wait_bounded(std::shared_ptr<Child::State> st, CancellationToken token,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) co_return co_await race(std::move(token), wait_for_exit(st));
    const auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    auto done = co_await race(std::move(token), with_timeout(left, wait_for_exit(st)));
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
}

}  // namespace

Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child dropped(std::move(*this));
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() {
    if (!state_) return;
    if (state_->try_reap()) {
        state_->release();
        return;
    }
    if (state_->kill_on_drop) {
        state_->kill();
        // What left the group goes too, without holding up the caller.
        if (state_->kill_at_exit) {
            try {
                detail::run_blocking([tree = state_->tree] { tree.kill(); });
            } catch (...) {
                // Out of memory: the exit still ends what is left.
            }
        }
    }
    try {
        asio::co_spawn(executor(), reap_in_background(std::move(state_)), asio::detached);
    } catch (...) {
        // Out of memory: the child stays a zombie until the process ends.
    }
}

pid_t Child::id() const noexcept { return state_->pid; }

const ProcessTree& Child::tree() const noexcept { return state_->tree; }

void Child::kill() noexcept { state_->kill(); }

void Child::signal(int sig) noexcept { state_->send(sig); }

Task<ExitStatus> Child::wait() { return wait_for_exit(state_); }

Task<std::optional<ExitStatus>> Child::wait(CancellationToken token,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    return wait_bounded(state_, std::move(token), deadline);
}

std::optional<ExitStatus> Child::try_wait() { return state_->try_reap(); }

CommandUser::CommandUser() noexcept : held_(true) { detail::hold_watchdog(); }

void CommandUser::release() noexcept {
    if (held_.exchange(false)) detail::release_watchdog();
}

std::optional<std::string> take_unwatched_notice() { return detail::take_unwatched_notice(); }

namespace detail {

void kill_children_at_exit() {
    auto& list = process_exit::exit_list();
    std::lock_guard lock(list.mu);
    for (Child::State* st : list.states) st->kill();
    // Also the groups whose leader has ended, with jobs left behind, and
    // what left its group (`setsid`).
    detail::kill_recorded_groups();
    detail::kill_marked_processes();
}

void reap_children_at_exit(std::chrono::steady_clock::time_point deadline) {
    auto& list = process_exit::exit_list();
    std::lock_guard lock(list.mu);
    for (Child::State* st : list.states) {
        for (;;) {
            if (st->try_reap()) {
                st->release();
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{st->pidfd.native_handle(), POLLIN, 0};
            (void)::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100)));
        }
    }
}

}  // namespace detail

// ---- starting -------------------------------------------------------------

namespace {

std::atomic<void (*)(pid_t)> started_hook{nullptr};
std::atomic<void (*)()> listed_hook{nullptr};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Owns the descriptors made for a start until they are handed on.
struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }
    int release(int fd) {
        for (int& f : fds)
            if (f == fd) f = -1;
        return fd;
    }
};

// A pipe whose ends both sit above the standard descriptors, so that the
// child's dup2 steps can never overwrite one another even when the host has
// closed its own standard streams. Both ends close on exec.
void make_pipe(Fds& owned, int& read_end, int& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw os_error(errno);
    for (int& fd : p) {
        owned.keep(fd);
        if (fd < 3) {
            const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (high < 0) throw os_error(errno);
            owned.keep(high);
            ::close(owned.release(fd));
            fd = high;
        }
    }
    read_end = p[0];
    write_end = p[1];
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Child Command::spawn() const {
    if (has_nul(program_) || std::any_of(args_.begin(), args_.end(), [](const auto& a) { return has_nul(a); }) ||
        (cwd_ && has_nul(cwd_->native())))
        throw Error("data provided contains a nul byte");
    for (const auto& [name, value] : env_) {
        if (has_nul(name) || (value && has_nul(*value))) throw Error("data provided contains a nul byte");
        if (name.empty() || name.find('=') != std::string::npos) throw os_error(EINVAL);
    }

    std::vector<char*> argv;
    argv.reserve(args_.size() + 2);
    argv.push_back(const_cast<char*>(program_.c_str()));
    for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The environment: the engine's (or none), then the changes in order.
    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    char** child_env = environ;
    // What the command starts carries the mark, so that what leaves its
    // group can still be ended with the engine, and with each tree the mark
    // names: the child's own and those it was put in.
    assert(trees_.empty() || kill_at_exit_);  // only the mark carries a tree
    const ProcessTree own;
    std::vector<std::uint64_t> trees{own.id()};
    trees.insert(trees.end(), trees_.begin(), trees_.end());
    if (env_clear_ || !env_.empty() || kill_at_exit_) {
        if (!env_clear_)
            for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_entries.emplace_back(*e);
        for (const auto& [name, value] : env_) {
            std::erase_if(env_entries, [&](const std::string& e) { return env_name(e) == name; });
            if (value) env_entries.push_back(name + "=" + *value);
        }
        if (kill_at_exit_) env_entries.push_back(detail::process_mark_in(trees));
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        child_env = envp.data();
    }

    Fds owned;
    detail::StartPlan plan;
    int parent_stdin = -1, parent_stdout = -1, parent_stderr = -1;
    const auto setup = [&](int target, Stdio mode, int& parent_end) {
        switch (mode) {
            case Stdio::inherit:
                break;
            case Stdio::null:
                plan.fd_steps.push_back({detail::FdStep::open_null, -1, target});
                break;
            case Stdio::pipe: {
                int r = -1, w = -1;
                make_pipe(owned, r, w);
                const int child_end = target == STDIN_FILENO ? r : w;
                parent_end = target == STDIN_FILENO ? w : r;
                // dup2 clears close-on-exec on the child's copy only.
                plan.fd_steps.push_back({detail::FdStep::dup_to, child_end, target});
                break;
            }
        }
    };
    setup(STDIN_FILENO, stdin_, parent_stdin);
    setup(STDOUT_FILENO, stdout_, parent_stdout);
    if (merge_stderr_) plan.fd_steps.push_back({detail::FdStep::dup_to, STDOUT_FILENO, STDERR_FILENO});
    else setup(STDERR_FILENO, stderr_, parent_stderr);
    if (cwd_) plan.cwd = cwd_->c_str();

    // The program is looked up on the engine's PATH when it holds no "/".
    const char* search = nullptr;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::string_view(*e).starts_with("PATH=")) {
            search = *e + 5;
            break;
        }
    const std::vector<std::string> candidates = detail::exec_candidates(program_, search);
    for (const auto& c : candidates) plan.paths.push_back(c.c_str());
    plan.argv = argv.data();
    plan.envp = child_env;
    plan.new_group = process_group_;
    // The shell ends with the engine even when no exit hook runs. Only a
    // pool thread lives as long as the process; the kernel ties the signal
    // to the starting thread.
    plan.die_with_parent = kill_at_exit_ && on_runtime_thread();
    // A group the exit hook and the watchdog end is on their record before
    // the program runs.
    const bool recorded = process_group_ && kill_at_exit_;
    const detail::Started started =
        recorded ? detail::start_recorded_group(std::move(plan), std::move(trees)) : detail::start_process(plan);
    if (!recorded) detail::command_started(started.pid);
    const pid_t pid = started.pid;
    const int pidfd = started.pidfd;

    std::shared_ptr<Child::State> state;
    try {
        state = std::make_shared<Child::State>(pid, pidfd, process_group_, kill_on_drop_, kill_at_exit_, own);
    } catch (...) {
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
        if (recorded) detail::group_leader_reaped(pid);
        ::close(pidfd);
        throw;
    }
    Child child(std::move(state));
    // From here on the Child owns the process; the pipe ends in the parent
    // move into it, the child's ends close with `owned`.
    if (parent_stdin >= 0) {
        child.stdin_.emplace(parent_stdin);
        owned.release(parent_stdin);
    }
    if (parent_stdout >= 0) {
        child.stdout_.emplace(parent_stdout);
        owned.release(parent_stdout);
    }
    if (parent_stderr >= 0) {
        child.stderr_.emplace(parent_stderr);
        owned.release(parent_stderr);
    }
    return child;
}

namespace testing {

void on_command_started(void (*hook)(pid_t)) { started_hook.store(hook, std::memory_order_release); }

void on_processes_listed(void (*hook)()) { listed_hook.store(hook, std::memory_order_release); }

}  // namespace testing

namespace detail {

void command_started(pid_t pid) {
    if (auto* const hook = started_hook.load(std::memory_order_acquire)) hook(pid);
}

void processes_listed() {
    if (auto* const hook = listed_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace detail

}  // namespace ralo_runtime
