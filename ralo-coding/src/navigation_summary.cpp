// The summary of an abandoned branch. A small self-contained producer: one
// model call over a plain transcript of the branch, and the files its tool
// calls read and changed. The shared summary generation of compaction
// takes its place once both live on the same branch.

#include "ralo_coding/navigation.hpp"

#include "ralo_ai/stream.hpp"
#include "ralo_runtime/error.hpp"

#include <set>

namespace ralo_coding::navigation {

namespace {

using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;

// Messages go through the same conversion as for a model call, then become one labelled entry
// each, in order. A user text "hi" gives "[User]: hi" and a line feed.
std::string navigation_transcript(std::span<const ralo_agent::message::AgentMessage> abandoned) {
    std::string out;
    for (const auto& message : ralo_agent::message::convert_to_llm(abandoned)) {
        if (const auto* user = message.get_if<ralo_ai::types::UserMessage>()) {
            out += "[User]: " + user->content.as_text() + "\n";
        } else if (const auto* assistant = message.get_if<ralo_ai::types::AssistantMessage>()) {
            // An assistant message holding only tool calls has no text and leaves no line, though
            // the results of those calls still appear below.
            if (const auto text = assistant->text(); !text.empty()) out += "[Assistant]: " + text + "\n";
        } else if (const auto* result = message.get_if<ralo_ai::types::ToolResultMessage>()) {
            std::string text;
            for (const auto& block : result->content) {
                // The separator is added only once some text is there, so blocks "a" and "b"
                // become "a", a line feed, "b". Blocks other than text are skipped, and a result
                // without text still gets its label.
                if (const auto* t = block.get_if<ContentBlock::Text>()) text += (text.empty() ? "" : "\n") + t->text;
            }
            out += "[Tool result]: " + text + "\n";
        }
    }
    return out;
}

// Files are gathered from the tool calls' arguments, not from their results, so a call that failed
// counts too. The sets drop repeats and sort the paths; a file both read and edited is in both
// lists.
ralo_runtime::json::Value navigation_file_details(std::span<const ralo_agent::message::AgentMessage> abandoned) {
    std::set<std::string> read;
    std::set<std::string> modified;
    for (const auto& message : abandoned) {
        const auto* assistant = message.get_if<ralo_agent::message::AgentMessage::Assistant>();
        if (!assistant) continue;
        for (const auto& call : assistant->tool_calls()) {
            // The shape is checked before the lookup: a call whose arguments are no object, or
            // whose path is absent or not a string, adds nothing.
            if (!call.arguments.is_object()) continue;
            const auto path = call.arguments.find("path");
            if (path == call.arguments.end() || !path->is_string()) continue;
            if (call.name == "read") read.insert(path->get<std::string>());
            if (call.name == "write" || call.name == "edit") modified.insert(path->get<std::string>());
        }
    }
    ralo_runtime::json::Value details = ralo_runtime::json::Value::object();
    details["readFiles"] = ralo_runtime::json::Value(read);
    details["modifiedFiles"] = ralo_runtime::json::Value(modified);
    return details;
}

}  // namespace

// Parameters are taken by value because the coroutine still needs them after it has waited: the
// token for the cancel check, the messages for the file lists.
ralo_runtime::Task<BranchSummary> summarize_branch(std::optional<ralo_ai::stream::ResolvedCredential> credential,
                                                   ralo_ai::model::Model model,
                                                   std::vector<ralo_agent::message::AgentMessage> abandoned,
                                                   ralo_runtime::CancellationToken token,
                                                   std::optional<std::string> custom_instructions) {
    std::string prompt = "# Conversation\n" + navigation_transcript(abandoned) +
                         "\n\n# Instructions\nSummarize the conversation so a coding agent can pick up where it "
                         "left off.";
    if (custom_instructions) prompt += "\n\nFocus: " + *custom_instructions;

    ralo_ai::types::Context context;
    context.messages.emplace_back(ralo_ai::types::UserMessage{std::move(prompt), ralo_ai::types::now_millis()});
    ralo_ai::stream::StreamOptions options;
    options.credential = std::move(credential);
    options.cancel_token = token;
    auto reply = co_await ralo_ai::stream::stream_simple(model, context, options).result();

    // A partial reply never stands for the branch.
    if (reply.stop_reason == StopReason::Aborted || token.is_cancelled()) {
        // Checked ahead of the error case, so a cancelled token gives this message even if the
        // reply ended in an error or ran to its end.
        throw ralo_runtime::Error("summary generation failed: the request was cancelled");
    }
    if (reply.stop_reason == StopReason::Error) {
        throw ralo_runtime::Error("summary generation failed: " + reply.error_message.value_or("unknown error"));
    }
    // The file lists come from the branch itself, so they don't depend on what the model chose to
    // mention.
    co_return BranchSummary{reply.text(), reply.usage, navigation_file_details(abandoned)};
}

}  // namespace ralo_coding::navigation
