#include "ralo_ai/auth/subprocess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"

extern char** environ;

namespace ralo_ai::auth {

ralo_runtime::Task<ProgramOutput> run_program(std::string program, std::vector<std::string> args,
                                              std::optional<std::chrono::milliseconds> limit) {
    ralo_runtime::Command command(program);
    command.args(std::move(args))
        .stdin_to(ralo_runtime::Stdio::inherit)
        .stdout_to(ralo_runtime::Stdio::pipe)
        .stderr_to(ralo_runtime::Stdio::null)
        .kill_on_drop(limit.has_value());
    ralo_runtime::Child child = command.spawn();
    auto reader = child.take_stdout();
    ProgramOutput output;
    if (!limit) {
        output.out = co_await reader->read_to_end();
        output.status = co_await child.wait();
        co_return output;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    auto text = co_await ralo_runtime::with_timeout(*limit, reader->read_to_end());
    std::optional<ralo_runtime::ExitStatus> status;
    if (text) status = co_await child.wait(ralo_runtime::CancellationToken{}, deadline);
    if (!text || !status) {
        child.kill();
        co_await child.wait();
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(*limit).count();
        throw ralo_runtime::Error(fmt::format("{} did not finish within {} seconds", program, seconds));
    }
    output.out = std::move(*text);
    output.status = *status;
    co_return output;
}

std::optional<ProgramOutput> run_program_blocking(const std::string& program, const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    ProgramOutput output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &wstatus, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return std::nullopt;
    if (WIFEXITED(wstatus)) output.status.code = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) output.status.signal = WTERMSIG(wstatus);
    return output;
}

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace ralo_ai::auth
