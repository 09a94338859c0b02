/*
 * Runs one tool call that puts given text into a file. The path is resolved against the working
 * directory and the call waits its turn in the mutation queue, giving up if cancelled first.
 * Missing parent directories are then made and the content replaced, both as blocking jobs off the
 * coroutine. The queue's guard is held across both jobs. Failures leave as Error with the path as
 * the caller wrote it.
 */
#include "ralo_agent/tools/write.hpp"

#include "ralo_agent/tools/args.hpp"
#include "ralo_agent/tools/file_write.hpp"
#include "ralo_agent/tools/mutation_queue.hpp"
#include "ralo_agent/tools/path.hpp"
#include "ralo_agent/tools/schema.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <system_error>

namespace ralo_agent::tools::write {

using ralo_runtime::Error;

std::string WriteTool::description() const {
    return "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Automatically "
           "creates parent directories.";
}

Json WriteTool::parameters() const {
    Json props = Json::object();
    props["path"] = schema::property("string", "Path to the file to write (relative or absolute)");
    props["content"] = schema::property("string", "Content to write to the file");
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(props);
    s["required"] = Json::array({"path", "content"});
    return s;
}

ralo_runtime::Task<ToolResult> WriteTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                  tool::ToolUpdateFn) const {
    std::string shown = args::string_or(arguments, "path", "");
    std::string content = args::string_or(arguments, "content", "");
    // Counted before the content is moved into the write job; these are bytes, so "é" counts as 2.
    const std::size_t bytes = content.size();
    std::filesystem::path target = path::resolve(cwd_, shown);
    auto guard = co_await ralo_runtime::race(cancel, mutation_queue::lock_path(target));
    // Cancellation may arrive just as the lock is won, hence the second test. Past this point the
    // token is not looked at again.
    if (!guard || cancel.is_cancelled()) throw Error("Operation aborted");

    // A root directory is its own parent and needs no making.
    if (target.has_parent_path() && target.parent_path() != target) {
        // The error code is returned, not thrown, so an exception here means the background task
        // itself failed.
        auto make_dirs = [dir = target.parent_path()]() -> int {
            std::error_code ec;
            std::filesystem::create_directories(dir, ec);
            return ec.value();
        };
        int err = 0;
        try {
            err = co_await ralo_runtime::spawn_blocking(std::move(make_dirs));
        } catch (const std::exception&) {
            throw Error(fmt::format("Could not create parent directories for {}: background task failed", shown));
        }
        if (err != 0)
            throw Error(fmt::format("Could not create parent directories for {}: {}", shown,
                                    ralo_runtime::os_error_text(err)));
    }

    auto job = [target, content = std::move(content)] { file_write::replace_contents(target, content); };
    try {
        co_await ralo_runtime::spawn_blocking(std::move(job));
    } catch (const Error& e) {
        throw Error(fmt::format("Could not write file: {}. {}", shown, e.message()));
    } catch (const std::exception&) {
        throw Error(fmt::format("Could not write file: {}. background task failed", shown));
    }
    co_return ToolResult::text(fmt::format("Successfully wrote {} bytes to {}", bytes, shown));
}

}  // namespace ralo_agent::tools::write
