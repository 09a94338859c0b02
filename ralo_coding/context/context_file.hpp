#pragma once

// The live context file: the session's current branch, as the model sees it
// (no system prompt), kept in an editable "context.json" in a private
// temporary directory. Reading it back accepts the agent's edits as a new
// live context, recorded in the session store as a compaction entry.

#include "ralo_coding/session/manager.hpp"

#include "ralo_agent/message.hpp"
#include "ralo_runtime/fs.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ralo_coding::context_file {

using ralo_agent::message::AgentMessage;

inline constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// Checks the tool call/result groups of the messages the model would see;
// throws ralo_runtime::Error with the first fault found.
void validate_messages(std::span<const AgentMessage> messages);

// The pretty JSON array the file holds.
std::string serialize(std::span<const AgentMessage> messages);

class ContextFile {
public:
    // A new private directory (0700) named "ralo-context-" and six random
    // characters in the temporary directory; nothing is written yet.
    // Throws the platform's error.
    static ContextFile create();

    // Reads the file back when the live context still begins with what was
    // last exported, accepts a valid edit (recording it in `store`) and
    // writes the current context out again when it or the file's form
    // changed. True when the live context was replaced. Throws an error
    // chain; a failure leaves the exported state and the file as they were.
    bool synchronize(session::manager::SessionManager& store);

    const std::filesystem::path& path() const noexcept { return path_; }
    const std::string& last_written() const noexcept { return last_written_; }
    std::uint64_t read_hash() const noexcept { return read_hash_; }

    // The last failure notice posted and the read hash it was posted at.
    std::optional<std::pair<std::string, std::uint64_t>> last_notice;

private:
    explicit ContextFile(ralo_runtime::TempDir dir) : dir_(std::move(dir)), path_(dir_.path() / "context.json") {}

    ralo_runtime::TempDir dir_;
    std::filesystem::path path_;
    std::string last_written_;
    std::optional<std::vector<AgentMessage>> exported_;
    std::uint64_t read_hash_ = 0;
};

// "Context file update failed for {path}: {error chain}. Use a JSON array
// ..." as posted to the conversation.
std::string failure_notice(const std::filesystem::path& path, const std::string& error_chain);

// The error of a context file that could not be created.
inline constexpr std::string_view kCreateFailed =
    "Cannot create a context file. A writable temporary directory is required. Set TMPDIR to a writable "
    "directory and restart RALO";

}  // namespace ralo_coding::context_file
