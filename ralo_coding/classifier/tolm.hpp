#pragma once

// Client of the tolm classifier service: one POST of a JSON question set to
// "/v1/sorvex" and one JSON answer per exchange. Two operations use it:
// pruning old tool output during compaction and choosing the reasoning
// effort of the next model calls. The service host is a constant; tests
// reach a loopback fake only through the HTTP client's in-process seam.

#include "ralo_agent/message.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_coding::tolm {

using Json = ralo_runtime::json::Value;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::ThinkingLevel;

// ------------------------------------------------------------ protocol

// A question answered by one probability.
struct VantleQuestion {
    std::string instructions;
};

// A question answered by picking one option; criteria map each option to
// its description.
struct ChoiceQuestion {
    std::string instructions;
    std::map<std::string, std::string> criteria;
};

// std::map of std::string orders its keys byte-wise, the order the wire
// format asks for.
template <class Question>
struct TolmRequest {
    Json state = Json::object();
    std::string model = "tolm-latest";
    std::map<std::string, Question> questions;
};

struct TolmUsage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

struct VantleAnswer {
    double vantle = 0.0;
};
struct ChoiceAnswer {
    std::string choice;
    std::map<std::string, double> probabilities;
    double confidence = 0.0;
};
using TolmAnswer = std::variant<VantleAnswer, ChoiceAnswer>;

struct TolmResponse {
    std::map<std::string, TolmAnswer> answers;
    TolmUsage usage;
};

// The compact JSON body: {"state","model","questions"}.
std::string request_body(const TolmRequest<VantleQuestion>& request);
std::string request_body(const TolmRequest<ChoiceQuestion>& request);

// Reads a response body; throws json::ReadError (the reader's message).
TolmResponse read_response(std::string_view body);

// The probability of a vantle answer, or an Error.
double vantle_probability(const std::map<std::string, TolmAnswer>& answers, const std::string& id);

// The chosen option of a choice answer, checked against `allowed` (in the
// order given, which is the order the failure text lists them), or an Error.
std::string validated_choice(const std::map<std::string, TolmAnswer>& answers, const std::string& id,
                             std::span<const std::string> allowed);

// The texts and time limit of one operation's exchange.
struct ExchangeTexts {
    std::chrono::milliseconds limit;
    std::string_view cancelled;
    std::string_view send;
    std::string_view read;
    std::string_view status;  // "{}" for the status, "{}" for the trimmed body
    std::string_view parse;
};
extern const ExchangeTexts kPruningTexts;
extern const ExchangeTexts kReasoningTexts;

// The endpoint: the classifier host constant and "/v1/sorvex".
std::string endpoint_url();

// One exchange: POST `body` with the bearer `key`, racing `token`. The
// body text of a 2xx response, or an Error whose outermost message is one
// of `texts`. The key never appears in an error.
ralo_runtime::Task<std::string> exchange(std::string body, std::string key, ralo_runtime::CancellationToken token,
                                          const ExchangeTexts& texts);

// ------------------------------------------------------------ text helpers

// Unicode scalar values of UTF-8 text (bytes that begin no sequence count
// one each).
std::size_t char_count(std::string_view text);
// The first `n` characters of `text` (all of it when shorter).
std::string_view char_prefix(std::string_view text, std::size_t n);
// The last `n` characters of `text` (all of it when shorter).
std::string_view char_suffix(std::string_view text, std::size_t n);

// ------------------------------------------------------------ pruning

struct Interaction {
    std::string call_id;
    std::string tool_name;
};

enum class Decision : std::uint8_t { Keep, Truncate, Drop };

struct TolmCompaction {
    std::vector<AgentMessage> messages;
    std::uint64_t eligible = 0;
    std::uint64_t kept = 0;
    std::uint64_t truncated = 0;
    std::uint64_t dropped = 0;
    std::uint64_t chars_before = 0;
    std::uint64_t chars_after = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;

    // The statistics: {"eligible","kept","truncated","dropped","charsBefore",
    // "charsAfter","inputTokens","outputTokens"}.
    Json stats_json() const;
};

std::vector<Interaction> collect_interactions(std::span<const AgentMessage> messages, std::size_t older_count);
TolmRequest<VantleQuestion> build_request(std::span<const AgentMessage> messages,
                                          std::span<const Interaction> interactions);
// Throws Error ("parse Tolm response" over the reader's message, or the
// texts of `vantle_probability`).
std::pair<std::vector<Decision>, TolmUsage> parse_response(std::string_view body, std::size_t interactions);
TolmCompaction apply_decisions(std::span<const AgentMessage> messages, std::span<const Interaction> interactions,
                               std::span<const Decision> decisions, TolmUsage usage);
// Bytes of the compact JSON array of the messages; 0 when they cannot be
// written.
std::uint64_t serialized_len(std::span<const AgentMessage> messages);

// The whole pruning step; throws Error.
ralo_runtime::Task<TolmCompaction> compact(std::vector<AgentMessage> messages, std::size_t older_count,
                                           std::string key, ralo_runtime::CancellationToken token);

// ------------------------------------------------------------ reasoning effort

// `text` cut to `n` characters followed by "…" when longer.
std::string bounded_text(std::string_view text, std::size_t n);
std::string content_excerpt(std::span<const ralo_ai::types::ContentBlock> blocks, std::size_t budget);
std::string tool_output_excerpt(std::span<const ralo_ai::types::ContentBlock> blocks);

TolmRequest<ChoiceQuestion> build_reasoning_request(std::span<const AgentMessage> context,
                                                    std::span<const AgentMessage> pending,
                                                    const ralo_ai::model::Model& model,
                                                    std::span<const ThinkingLevel> levels);
// Throws Error with the reasoning-selection texts.
std::pair<ThinkingLevel, std::uint8_t> parse_reasoning_response(std::string_view body,
                                                                std::span<const ThinkingLevel> levels);

// One selection for the next model calls; throws Error.
ralo_runtime::Task<std::pair<ThinkingLevel, std::uint8_t>> select_reasoning(std::vector<AgentMessage> context,
                                                                            std::vector<AgentMessage> pending,
                                                                            ralo_ai::model::Model model,
                                                                            std::string key,
                                                                            ralo_runtime::CancellationToken token);

}  // namespace ralo_coding::tolm
