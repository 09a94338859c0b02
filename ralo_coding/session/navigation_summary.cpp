// The summary of an abandoned branch: the local summary of compaction over
// the branch's messages, with the files its tool calls read and changed.

#include "ralo_coding/compaction/compaction_summary.hpp"
#include "ralo_coding/session/navigation.hpp"

namespace ralo_coding::navigation {

// Turns the messages into a transcript, has compaction's generator summarise it, and pairs the
// result with file lists taken from the same messages. An exception from the awaited call passes
// straight to the caller, so a half-filled BranchSummary never comes back.
ralo_runtime::Task<BranchSummary> summarize_branch(std::optional<ralo_ai::stream::ResolvedCredential> credential,
                                                   ralo_ai::model::Model model,
                                                   std::vector<ralo_agent::message::AgentMessage> abandoned,
                                                   ralo_runtime::CancellationToken token,
                                                   std::optional<std::string> custom_instructions,
                                                   compaction::SummaryRetry retry) {
    std::string transcript = compaction::summary_transcript(abandoned);
    auto call = compaction::generate_summary(std::move(credential), std::move(model), std::move(transcript),
                                             std::move(token), std::nullopt, std::move(custom_instructions), false,
                                             std::nullopt, std::move(retry));
    auto result = co_await std::move(call);
    // The messages are a by-value parameter, so they live in the coroutine frame and are still
    // there after the wait. The lists come from the messages themselves, so they do not depend on
    // what the model wrote.
    const auto ops = compaction::extract_file_ops(abandoned);
    co_return BranchSummary{std::move(result.summary), result.usage, compaction::file_ops_details(ops.read, ops.modified)};
}

}  // namespace ralo_coding::navigation
