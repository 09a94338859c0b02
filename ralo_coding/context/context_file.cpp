/*
 * Keeps a session's messages and an editable JSON file in step. Each synchronize call takes the
 * store's current messages, reads the file back if those messages still begin with the last
 * export, and parses and validates any edit. An accepted edit is joined to the messages added
 * since that export and recorded in the store as a compaction. The file is then rewritten if
 * needed, and the exported messages and text are remembered as the baseline for the next call.
 */
#include "ralo_coding/context/context_file.hpp"

#include "ralo_coding/compaction/compaction.hpp"

#include "ralo_ai/file_text.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

namespace ralo_coding::context_file {

namespace fs = std::filesystem;
using ralo_runtime::Error;
using ralo_runtime::json::Value;

namespace {

// FNV-1a: only compared with itself within one process.
std::uint64_t bytes_hash(std::string_view bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A temporary ".tmpXXXXXX" beside the target (created exclusively, 0600),
// renamed over it; not synced: the file is a scratch view of the session.
void replace_file(const fs::path& target, std::string_view bytes) {
    // The temporary file shares the target's directory so that the rename stays within one file
    // system and replaces the target in one step: a reader sees the old bytes or the new ones,
    // never a partial file.
    std::string tmpl = (target.parent_path() / ".tmpXXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw ralo_runtime::os_error(errno);
    try {
        ralo_runtime::write_all(fd, bytes);
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        ::unlink(tmpl.c_str());
        throw ralo_runtime::os_error(err);
    }
}

// Equal lists match, and so does an empty prefix. The size check must come first, because the loop
// indexes `all` by the prefix's length.
bool starts_with(std::span<const AgentMessage> all, std::span<const AgentMessage> prefix) {
    if (all.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (!(all[i] == prefix[i])) return false;
    }
    return true;
}

}  // namespace

// Walks the converted messages with `pending` holding the calls still unanswered. Calls a and b
// may be answered as b, a; any other message between them fails.
void validate_messages(std::span<const AgentMessage> messages) {
    using ralo_ai::types::ContentBlock;
    using ralo_ai::types::Message;
    const auto converted = ralo_agent::message::convert_to_llm(messages);
    std::map<std::string, std::string> pending;
    std::set<std::string> seen;
    for (const Message& m : converted) {
        if (const auto* r = m.get_if<Message::ToolResult>()) {
            const auto it = pending.find(r->tool_call_id);
            if (it == pending.end() || it->second != r->tool_name) {
                throw Error("tool result '" + r->tool_call_id + "' has no matching call and tool name");
            }
            // Once answered, a call leaves `pending`, so a second result for the same ID is
            // refused.
            pending.erase(it);
            continue;
        }
        if (!pending.empty()) throw Error("a tool call group is missing its results");
        if (const auto* a = m.get_if<Message::Assistant>()) {
            for (const auto& block : a->content) {
                const auto* call = block.get_if<ContentBlock::ToolCall>();
                if (!call) continue;
                // `seen` is never cleared, so an ID answered in an earlier group still cannot be
                // reused.
                if (call->id.empty() || !seen.insert(call->id).second) {
                    throw Error("tool call IDs must be nonempty and unique");
                }
                pending[call->id] = call->name;
            }
        }
    }
    // The loop notices a gap only at the following message, so a group at the very end needs this
    // check.
    if (!pending.empty()) throw Error("the last tool call group is missing its results");
}

std::string serialize(std::span<const AgentMessage> messages) {
    return ralo_runtime::json::to_pretty(ralo_agent::message::to_json(messages));
}

ContextFile ContextFile::create() { return ContextFile(ralo_runtime::TempDir::create("ralo-context-")); }

bool ContextFile::synchronize(session::manager::SessionManager& store) {
    std::vector<AgentMessage> current = store.build_session_context().messages;
    bool rewrite = false;
    bool changed = false;
    // On the first call, or when the session no longer begins with the export, the file is not
    // read and is simply written anew below.
    if (exported_ && starts_with(current, *exported_)) {
        std::string bytes;
        try {
            // Never waits in the open (a FIFO put there is refused) and
            // never loads more than the bound.
            bytes = ralo_ai::read_bounded(path_, kMaxFileBytes);
        } catch (const ralo_ai::FileTooLarge& e) {
            // Nothing was read: the size stands for the content, so a
            // different oversized edit is reported again.
            read_hash_ = bytes_hash("size " + std::to_string(e.size));
            throw Error("the edited file exceeds 16 MiB");
        }
        if (bytes != last_written_) {
            // Recorded before parsing, so that a rejected edit can still be told from a different
            // one.
            read_hash_ = bytes_hash(bytes);
            std::vector<AgentMessage> edited;
            try {
                edited = ralo_runtime::json::read_text(bytes, [](const ralo_runtime::json::Node& n) {
                    return ralo_runtime::json::read<std::vector<AgentMessage>>(n);
                });
            } catch (const std::exception& e) {
                throw Error("the edited file is not a valid message array",
                            Error(ralo_runtime::error_chain(e)));
            }
            validate_messages(edited);
            // With 5 messages exported, 7 current and 2 left in the file, the result is those 2
            // plus the last 2 of `current`. It is validated again because a kept ID may clash with
            // one in the tail.
            std::vector<AgentMessage> combined = edited;
            combined.insert(combined.end(), current.begin() + static_cast<std::ptrdiff_t>(exported_->size()),
                            current.end());
            validate_messages(combined);
            // Only the form differs, such as whitespace: no compaction is recorded, but the file
            // returns to the serialized form.
            if (combined == current) {
                rewrite = true;
            } else {
                std::uint64_t before = 0;
                for (const auto& m : current) before += compaction::estimate_message_tokens(m);
                Value details = Value::object();
                details["contextFile"] = Value::object({{"version", 1}});
                store.append_compaction(std::string(), before, combined, std::nullopt, std::move(details));
                current = std::move(combined);
                rewrite = true;
                changed = true;
            }
        }
    }
    std::string text = serialize(current);
    const bool unchanged = exported_ && *exported_ == current && !rewrite;
    // Must precede the two assignments below: if it throws, they still describe the previous
    // export.
    if (!unchanged) replace_file(path_, text);
    exported_ = std::move(current);
    last_written_ = std::move(text);
    return changed;
}

std::string failure_notice(const fs::path& path, const std::string& error_chain) {
    return "Context file update failed for " + ralo_runtime::json::utf8_lossy(path.native()) + ": " + error_chain +
           ". Use a JSON array of RALO messages, at most 16 MiB, with complete tool call/result groups and unique "
           "call IDs. Repair the file or write [] to discard the exported history. New messages stay in the live "
           "context.";
}

}  // namespace ralo_coding::context_file
