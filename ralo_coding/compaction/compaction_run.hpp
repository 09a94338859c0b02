#pragma once

// The pieces of a compaction run that decide what is stored: the choice
// between the local summary and the provider's server-side result, and the
// merge of the entry's details.

#include "ralo_coding/compaction/compaction_summary.hpp"

#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/error.hpp"

#include <optional>
#include <string>
#include <variant>

namespace ralo_coding::session_runner {

struct CompactionOutcome {
    std::optional<ralo_ai::types::Usage> local_usage;
    std::optional<ralo_ai::types::Usage> remote_usage;
    std::string summary;
    std::optional<ralo_ai::types::Json> details;  // the remote compaction record
};

// The local summary call's result, or its failure.
using LocalSummaryResult = std::variant<compaction::SummaryResult, ralo_runtime::Error>;
// The server-side half: absent when it did not run, else its result or failure.
using RemoteSummaryResult =
    std::optional<std::variant<ralo_ai::api::openai_compaction::RemoteCompactionResult, ralo_runtime::Error>>;

// The local summary wins when there is one (the remote result joins it as
// details); the server-side result alone gives a notice naming the model;
// with neither, the failure (both failures joined when both halves ran).
// Throws ralo_runtime::Error.
CompactionOutcome select_compaction_outcome(const ralo_ai::model::Model& model, const LocalSummaryResult& local,
                                            const RemoteSummaryResult& remote);

// `base` with every member of `extra` set in extra's order (existing keys
// keep their place); a non-object on either side leaves the other.
ralo_ai::types::Json merge_compaction_details(ralo_ai::types::Json base,
                                              const std::optional<ralo_ai::types::Json>& extra);

// The text of a compaction that found nothing before the kept tail.
inline constexpr std::string_view kNothingToCompact = "Nothing to compact";

// The text of a compaction whose run token fired before it could store.
inline constexpr std::string_view kCompactionCancelled = "Compaction cancelled";

}  // namespace ralo_coding::session_runner
