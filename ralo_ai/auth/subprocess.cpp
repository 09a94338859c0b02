#include "ralo_ai/auth/subprocess.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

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
    // The runtime's children report their exit through a pidfd, so the
    // status stays right in a host that ignores SIGCHLD or reaps every child
    // itself (Python code does), where a waitpid of our own would find the
    // child gone.
    try {
        return ralo_runtime::block_on(run_program(program, args));
    } catch (const std::exception&) {
        return std::nullopt;
    }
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
