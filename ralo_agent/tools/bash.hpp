#pragma once

// The "bash" tool: runs one command line in the configured shell, in its own
// process group, with progress updates, an optional time-out, abort (which
// ends everything the call started, wherever it went), and the tail of long
// output kept (the whole output saved to a spill file).

#include "ralo_agent/tool.hpp"
#include "ralo_runtime/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ralo_agent::tools::bash {

using tool::Json;
using tool::ToolResult;

class BashTool final : public tool::AgentTool {
public:
    // shell_path "bash", no command prefix.
    static BashTool make(std::filesystem::path cwd);
    BashTool(std::filesystem::path cwd, std::optional<std::string> shell_path,
             std::optional<std::string> command_prefix)
        : cwd_(std::move(cwd)), shell_path_(std::move(shell_path)), command_prefix_(std::move(command_prefix)) {}

    std::string_view name() const override { return "bash"; }
    std::string description() const override;
    Json parameters() const override;
    ralo_runtime::Task<ToolResult> execute(std::string tool_call_id, Json arguments,
                                           ralo_runtime::CancellationToken cancel,
                                           tool::ToolUpdateFn on_update) const override;

    const std::filesystem::path& cwd() const noexcept { return cwd_; }
    const std::optional<std::string>& shell_path() const noexcept { return shell_path_; }
    const std::optional<std::string>& command_prefix() const noexcept { return command_prefix_; }
    // Everything this tool's calls started, also what outlived its call (a
    // background job) or left the call's process group: its owner ends it
    // when it is done with the tool. A stopped call ends what it started
    // itself.
    ralo_runtime::ProcessTree processes() const { return processes_.get(); }
    // The same, and later calls go into a fresh tree: for an owner that
    // ends what the calls so far started while the tool stays in use.
    ralo_runtime::ProcessTree take_processes() const { return processes_.renew(); }

private:
    std::filesystem::path cwd_;
    std::optional<std::string> shell_path_;
    std::optional<std::string> command_prefix_;
    mutable ralo_runtime::CurrentProcessTree processes_;
};

// The shortest decimal that reads back as `seconds`, without exponent and
// without a trailing ".0" (30 gives "30", 2.5 gives "2.5").
std::string seconds_text(double seconds);

// The folder `name` of the temporary directory, made (mode 0700) when
// missing, as a real directory (not a link) owned by the effective user and
// reachable by no one else (group and other bits are cleared when set).
// When someone else holds that name, "{name}-{euid}" instead; none when
// neither can be had.
std::optional<std::filesystem::path> private_temp_dir(const std::string& name);

// A new spill file "output-{ms}.txt" in the private folder "ralo-bash" of
// the temporary directory, opened for writing: its path and the descriptor
// (the caller closes it), or -1 when it could not be made.
std::pair<std::filesystem::path, int> open_spill();

}  // namespace ralo_agent::tools::bash
