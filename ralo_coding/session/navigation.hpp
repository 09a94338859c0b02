#pragma once

// Moving the session leaf to another entry of the session tree, optionally
// leaving a summary of the abandoned branch at the new position.

#include "ralo_coding/compaction/compaction_summary.hpp"

#include "ralo_agent/message.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/task.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::navigation {

struct NavigationOutcome {
    // The text of a target user message (whose place a new message takes).
    std::optional<std::string> text;
    bool summarized = false;  // a branch-summary entry was written
    bool cancelled = false;   // the token had fired by the time the summary was ready
};

// The summary of an abandoned branch, ready to be stored.
struct BranchSummary {
    std::string summary;
    std::optional<ralo_ai::types::Usage> usage;
    ralo_runtime::json::Value details;  // the read and modified file lists
};

// Summarises `abandoned` with one model call, made again while `retry`
// says so; throws ralo_runtime::Error
// when the call fails or is cancelled.
ralo_runtime::Task<BranchSummary> summarize_branch(std::optional<ralo_ai::stream::ResolvedCredential> credential,
                                                   ralo_ai::model::Model model,
                                                   std::vector<ralo_agent::message::AgentMessage> abandoned,
                                                   ralo_runtime::CancellationToken token,
                                                   std::optional<std::string> custom_instructions,
                                                   compaction::SummaryRetry retry = {});

}  // namespace ralo_coding::navigation
