#pragma once

// Two decisions taken after a run or a turn: whether a failed model call is
// worth retrying, and whether the context must be compacted.

#include "ralo_coding/settings/settings.hpp"

#include "ralo_agent/config.hpp"
#include "ralo_agent/message.hpp"
#include "ralo_ai/model.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ralo_coding::session_runner {

// True when the error text of a failed call describes a passing condition:
// not when a JSON body says "isRetryable" false, the shared-subscription
// usage limit was hit or a rate limit refuses for good (a spent quota, a
// request beyond the per-minute token limit, a quota of 0); yes when it names 429 or a 5xx status ("HTTP 503",
// "status: 429", "upstream returned 502") or a fault of the server, an
// overload, unavailability, a rate limit, exhausted resources, an expired
// deadline, a network failure or a proxy's lost upstream ("Internal server
// error", "Service Unavailable", "Too many requests", "Resource has been
// exhausted", "upstream connect error", "Provider returned error"), or
// asks for the same request again ("You can retry your request"). An
// error about the request itself ("invalid request", a 4xx other than 429,
// a content policy, a bad key) is not.
bool is_transient(std::string_view text);
// The same for a failed reply, which is also transient when its adapter
// marked it so (a body cut before its end event, an answer of 429 or 5xx),
// whatever its text; the two refusals above still hold.
bool is_transient(const ralo_ai::types::AssistantMessage& reply);

// True when the error text of a failed call is the service refusing a
// request longer than the model's window, in its own words: "maximum
// context length", `context_length_exceeded`, "exceeds the context window",
// "prompt is too long: N tokens > M maximum", "The input token count (N)
// exceeds the maximum number of tokens allowed (M).", "Input is too long
// for requested model.", "maximum prompt length", "Context size has been
// exceeded.", and the like. A limit on tokens per minute is a rate limit,
// not this. Such a failure is never transient, whatever its status.
bool is_context_overflow(std::string_view text);

// The counts a refusal for length states, in the service's own words:
// the tokens of the request's input as the service counted them, the reply
// limit it was asked for and the window it holds. Each is absent when the
// words do not say it.
struct StatedCounts {
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> reply;
    std::optional<std::uint64_t> window;
    friend bool operator==(const StatedCounts&, const StatedCounts&) = default;
};

// The counts of a refusal for length (is_context_overflow): "N + M > W"
// and "prompt is too long: N tokens > W" (Anthropic), "maximum context
// length is W tokens ... (N in the messages, M in the completion)" (vLLM),
// "your messages resulted in N tokens" (OpenAI), "maximum prompt length is
// W but the request contains N tokens" (xAI), "n_prompt_tokens" and
// "n_ctx" (llama.cpp), "The input token count (N) exceeds the maximum
// number of tokens allowed (W)" (Gemini), "Max input tokens: W, request
// input token count: N" (Bedrock), "keep the first N tokens ... context
// length of only W tokens" (LM Studio). None when no input count is stated.
std::optional<StatedCounts> stated_counts(std::string_view refusal);

// The most tokens a context may hold before it is compacted: the model's
// window less the reserve (a per-model override first; the default reserve
// and one as large as the window take at most a quarter of it), and never
// more than leaves the model a useful reply (ralo_ai::api::max_input_tokens).
std::uint64_t context_token_budget(const settings::Settings& settings, const ralo_ai::model::Model& model);

// The estimated tokens of a request carrying `messages` with the system
// prompt and tools of `context` (ralo_ai::api::estimate_request_tokens).
std::uint64_t estimate_request_tokens(const ralo_agent::config::AgentContext& context,
                                      std::span<const ralo_agent::message::AgentMessage> messages);

// The estimate is deliberately high for dense text (CJK, base64, symbols)
// and no tokenizer counts such text below two thirds of it. Where no count
// of the service confirms an estimate over the window, the request is
// judged by that share and, when it leaves this least reply, sent with it:
// the service's answer then tells its count.
inline constexpr std::uint64_t kLeastUnconfirmedReply = 1024;
// Whether an input estimated at `tokens`, counted at two thirds of that
// but never below `plain` (its texts' bytes / 4, as plain letters count),
// leaves the model the least reply (never more than its own reply limit).
bool may_fit_unconfirmed(const ralo_ai::model::Model& model, std::uint64_t tokens, std::uint64_t plain) noexcept;
// The bytes / 4 of the texts a request carries: its system prompt, the
// texts, thinking and call arguments of its messages, and its tools.
std::uint64_t plain_text_tokens(const ralo_ai::types::Context& request);

// When the latest user message of `context`, with its system prompt and
// tools, leaves the model no useful reply even with nothing else sent: the
// words that tell the user so. None when it fits or the window is unknown.
// `ratio` is the conversation's learned ratio of the service's count to the
// estimate (ServiceCount), taken as at least 1. Unless `confirmed` (a count
// of the service was learned), a prompt that may fit (may_fit_unconfirmed)
// is left to the service.
std::optional<std::string> prompt_too_large(const ralo_agent::config::AgentContext& context,
                                            const ralo_ai::model::Model& model, double ratio = 1.0,
                                            bool confirmed = true);

// True when the context's tokens exceed context_token_budget; never for an
// aborted run, a window of 0 or with compaction off. What came after the
// last reported usage is counted with `ratio`, the conversation's learned
// ratio (ServiceCount).
bool auto_compaction_needed(const settings::Settings& settings,
                            std::span<const ralo_agent::message::AgentMessage> messages,
                            const ralo_ai::model::Model& model, bool aborted, double ratio = 1.0);
// The same for a context already counted at `tokens` (with the ratio).
bool compaction_due(const settings::Settings& settings, const ralo_ai::model::Model& model, bool aborted,
                    std::uint64_t tokens);

}  // namespace ralo_coding::session_runner
