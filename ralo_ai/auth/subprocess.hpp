#pragma once

// Running a credential helper program (gcloud, az, the Keychain command) and
// collecting its standard output.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ralo_runtime/process.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth {

struct ProgramOutput {
    ralo_runtime::ExitStatus status;
    std::string out;  // standard output, raw bytes
};

// Runs `program` with `args` (standard input inherited, standard error
// discarded) and waits for it. Throws the OS error when it cannot start.
// With `limit`, a child still running after it is killed and Error
// "{program} did not finish within {n} seconds" is thrown.
ralo_runtime::Task<ProgramOutput> run_program(std::string program, std::vector<std::string> args,
                                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The same, blocking the calling thread, which must not be a runtime thread
// (the blocking pool's are fine); none when the program cannot be started or
// its exit cannot be collected.
std::optional<ProgramOutput> run_program_blocking(const std::string& program, const std::vector<std::string>& args);

// Whether `name` names an executable file in a directory of PATH.
bool on_path(const std::string& name);

}  // namespace ralo_ai::auth
