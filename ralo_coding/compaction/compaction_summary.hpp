#pragma once

// The local summary of a compaction or of an abandoned branch: messages
// rendered as a plain transcript, the fixed instruction prompt around it,
// one model call through the default stream function, the rule that tells
// whether the reply is usable, and the files read and changed by the tool
// calls being folded away.

#include "ralo_agent/message.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ralo_coding::compaction {

// "[User]: ", "[Assistant]: ", "[Assistant thinking]: ", "[Assistant tool
// calls]: " and "[Tool result]: " lines, each ending in a line feed; tool
// results longer than 2000 characters are cut with a marker.
std::string serialize_conversation(std::span<const ralo_ai::types::Message> messages);

// The transcript of agent messages as the model is sent them: converted,
// with only the calls that have their results and those results (a message
// stored while a reply's calls were being answered follows their results).
// `after` holds the messages that follow them in the conversation, read only
// to tell whether a failed reply near their end is sent.
std::string summary_transcript(std::span<const ralo_agent::message::AgentMessage> messages,
                               std::span<const ralo_agent::message::AgentMessage> after = {});

// What `text` costs inside a JSON request body: its bytes, with the escapes
// that quotes, backslashes and control characters take.
std::size_t json_text_cost(std::string_view text);

// The transcript cut so that it costs at most `room` (json_text_cost): the
// largest entries (one "[User]: ", "[Tool result]: " and so on each) are
// cut to a common length, each saying how many characters it lost; when
// even short entries do not fit, the oldest are left out, and a line says
// how many. A transcript that fits is returned unchanged.
std::string fit_transcript(std::string transcript, std::size_t room);

// The transcript inside the instruction prompt; a previous summary and the
// user's focus are added when given (also when empty).
std::string summary_prompt(const std::string& transcript, const std::optional<std::string>& previous_summary,
                           const std::optional<std::string>& custom_instructions, bool split_turn);

// Why a reply cannot serve as a summary (token limit, error, tool call);
// none when it can, an empty reply included.
std::optional<std::string> summary_failure(const ralo_ai::types::AssistantMessage& reply);

// The text a summary call that was cancelled fails with.
inline constexpr std::string_view kSummaryCancelled = "summary generation failed: the request was cancelled";

struct SummaryResult {
    std::string summary;
    ralo_ai::types::Usage usage;
};

// Whether a summary call that failed with `failed` (stop reason error), after
// `made` retries of it, is made again: true once the wait before it is
// spent, false to let the failure stand. The session gives the rule its
// model calls are retried by; empty: never.
using SummaryRetry = std::function<ralo_runtime::Task<bool>(ralo_ai::types::AssistantMessage failed, std::uint32_t made)>;

// One model call with the prompt as the only user message, no system
// prompt, no tools, reasoning off, made again while `retry` says so. The request fits the model's window:
// the reply is given at most a quarter of it, and the transcript is cut
// (fit_transcript) to what the rest leaves, counted at 3 bytes a token. Throws ralo_runtime::Error with the
// text of `summary_failure`, or kSummaryCancelled when the reply ended
// aborted or the token fired: a partial reply is never a summary.
// `reply_cap`, when given, lowers the reply's limit further: what the
// summary must leave room for beside it in the next request.
ralo_runtime::Task<SummaryResult> generate_summary(std::optional<ralo_ai::stream::ResolvedCredential> credential,
                                                   ralo_ai::model::Model model, std::string transcript,
                                                   ralo_runtime::CancellationToken token,
                                                   std::optional<std::string> previous_summary,
                                                   std::optional<std::string> custom_instructions, bool split_turn,
                                                   std::optional<std::uint64_t> reply_cap = std::nullopt,
                                                   SummaryRetry retry = {});

// The "path" arguments of read (read) and of write and edit (modified)
// calls, each list sorted by bytes without repeats. Only the calls that
// ran count, those `summary_transcript` shows (`after` as there): a call
// without a stored result (of an attempt a retry replaced, or of a reply
// stopped while it streamed the call) touched no file.
struct FileOps {
    std::vector<std::string> read;
    std::vector<std::string> modified;
};
FileOps extract_file_ops(std::span<const ralo_agent::message::AgentMessage> messages,
                         std::span<const ralo_agent::message::AgentMessage> after = {});

// {"readFiles": [...], "modifiedFiles": [...]}
ralo_ai::types::Json file_ops_details(const std::vector<std::string>& read, const std::vector<std::string>& modified);

}  // namespace ralo_coding::compaction
