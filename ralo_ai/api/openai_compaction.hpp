#pragma once

// Remote compaction: the provider compacts the conversation into one opaque
// "compaction" item; the engine keeps the most recent user messages that fit
// a budget and puts that item after them.

#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/json/scan.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api::openai_compaction {

struct RemoteCompactionResult {
    std::vector<types::Json> replacement_history;
    std::optional<types::Usage> usage;
};

// The official OpenAI API with provider "openai", or the ChatGPT backend
// with provider "openai-codex".
bool supports_remote_compaction(const model::Model& model);

// Whether `base_url` (trimmed; empty counts as official) names exactly `host`.
bool official_host(std::string_view base_url, std::string_view host);

// The "x-codex-beta-features" value: the model's configured list, trimmed,
// with "remote_compaction_v2" added when missing.
std::string beta_features(const model::Model& model);

// Far beyond any real installation file (one id of 36 characters).
inline constexpr std::uint64_t kMaxInstallationIdBytes = 4096;

// The installation id from "installation_id" under CODEX_HOME or ~/.codex,
// normalised; else the process's random fallback id. Never fails. A FIFO or
// device there is not opened, nor is a file over `kMaxInstallationIdBytes`
// read: a warning names it and the fallback id is used.
std::string codex_installation_id();

// The random version-4 id used when no installation file can be read; the
// same text for the whole process.
const std::string& fallback_installation_id();

// The Responses body with the compaction trigger appended to "input".
// Throws ralo_runtime::Error when an extra parameter replaced "input" by
// something that is not an array.
types::Json build_remote_request(const model::Model& model, const types::Context& context,
                                 const stream::StreamOptions& options);

// The deepest a compaction item may nest. The session keeps it in the
// details of its compaction record, four levels below the top of the
// record's line (the record, its details, "remoteCompaction",
// "replacementHistory"), and the line must read back under the JSON
// reader's limit.
inline constexpr int kMaxCompactionItemDepth = ralo_runtime::json::kMaxDepth - 4;

// One event's data: collects compaction items, the last usage and the
// completion flag. Throws ralo_runtime::Error for error events, data that
// is not JSON and a compaction item nested deeper than
// kMaxCompactionItemDepth.
void parse_remote_event(std::string_view data, std::vector<types::Json>& items, std::optional<types::Json>& usage,
                        bool& completed);

// Keeps the user-message part filter's rule for one part: images stay and
// cost nothing; text is cut to the characters still allowed.
bool keep_part(std::size_t& budget, types::Json& part);

// Cuts one message's parts to a shared character budget; whether any part
// remains.
bool truncate_message(types::Json& message, std::size_t& budget);

// The newest user messages within about 20000 tokens, then the compaction
// item. Throws ralo_runtime::Error when the item is not a compaction.
std::vector<types::Json> build_replacement_history(const std::vector<types::Json>& input_items,
                                                   types::Json compaction_item);

// Token counts in the Responses naming, priced by the model.
types::Usage parse_usage(const model::Model& model, const types::Json& usage);

// {"remoteCompaction": {...}} stored with a compaction that used the result.
types::Json build_remote_compaction_details(const model::Model& model, const RemoteCompactionResult& result);

// Checks that the model may be compacted remotely and that a credential is
// given, works out the endpoint from the model's base URL, then runs
// `compact_at_url`. Throws ralo_runtime::Error with the failure's text.
ralo_runtime::Task<RemoteCompactionResult> compact(model::Model model, types::Context context,
                                                   stream::StreamOptions options);

// The whole exchange. Throws ralo_runtime::Error with the failure's text.
ralo_runtime::Task<RemoteCompactionResult> compact_at_url(std::string url, model::Model model, types::Context context,
                                                          stream::StreamOptions options);

}  // namespace ralo_ai::api::openai_compaction
