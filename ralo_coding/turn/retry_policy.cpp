#include "ralo_coding/turn/retry_policy.hpp"

#include "ralo_coding/compaction/compaction.hpp"

#include "ralo_ai/api/reply_room.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <type_traits>

namespace ralo_coding::session_runner {

namespace {

using ralo_runtime::json::Value;

bool is_false(const Value* v) { return v && v->is_boolean() && !v->get<bool>(); }

const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The JSON from the first "{" says the error must not be retried.
bool json_refuses_retry(std::string_view text) {
    const auto brace = text.find('{');
    if (brace == std::string_view::npos) return false;
    Value value;
    try {
        ralo_runtime::json::ParseOptions options;
        options.positions = false;
        value = ralo_runtime::json::parse_document(text.substr(brace), options).take();
    } catch (const std::exception&) {
        return false;
    }
    const Value* error = member(value, "error");
    const Value& candidate = error ? *error : value;
    if (is_false(member(candidate, "isRetryable"))) return true;
    const Value* details = member(candidate, "details");
    if (details && details->is_array()) {
        for (const auto& d : *details) {
            const Value* debug = member(d, "debug");
            const Value* inner = debug ? member(*debug, "details") : nullptr;
            if (inner && is_false(member(*inner, "isRetryable"))) return true;
        }
    }
    return false;
}

// Phrases that name a failure on the provider's side or on the way to it,
// which passes: a fault of the server, an overload, unavailability, a rate
// limit, the network. A request error ("invalid request", "context length",
// "unauthorized") names none of them.
constexpr auto kPhrases = std::to_array<std::string_view>({
    // the server's fault
    "server error", "server_error", "internal error", "server had an error", "bad gateway",
    // an overload
    "overloaded", "currently experiencing high demand",
    // unavailability
    "service unavailable", "service_unavailable", "temporarily unavailable",
    // a rate limit
    "rate limit", "rate_limit", "too many requests",
    // exhausted resources (a quota that refills) and an expired deadline
    "resource has been exhausted", "resources have been exhausted", "resource exhausted", "resource_exhausted",
    "deadline expired", "deadline exceeded", "deadline_exceeded",
    // the network
    "timeout", "timed out", "connection reset", "connection refused", "connection closed", "connection aborted",
    "connection error", "failed to connect", "network error", "stream error",
    // a proxy that lost its upstream: "upstream connect error or
    // disconnect/reset before headers. reset reason: connection termination"
    "upstream connect", "reset before headers", "reset reason", "connection termination", "no healthy upstream",
    // the provider behind a router failed
    "provider returned error",
    // a shared subscription's passing states
    "subscription_sharing_usage_unavailable", "subscription_sharing_user_unavailable",
});

// Words with which a server asks for the same request again ("You can
// retry your request, or contact us ... if the error persists.").
constexpr auto kRetryAsks = std::to_array<std::string_view>({
    "retry your request", "retry the request", "you can retry", "retry later", "try again later",
});

// Whether the lower-cased text asks for the same request again: an ask
// that is denied just before it ("do not retry your request", "you cannot
// retry") or asks for a changed request ("retry your request with a
// smaller prompt") is no ask.
bool asks_to_retry(std::string_view lower) {
    constexpr std::size_t kLookBack = 12;
    for (const std::string_view ask : kRetryAsks) {
        for (auto at = lower.find(ask); at != std::string_view::npos; at = lower.find(ask, at + 1)) {
            const std::size_t from = at > kLookBack ? at - kLookBack : 0;
            const std::string_view before = lower.substr(from, at - from);
            const std::string_view after = lower.substr(at + ask.size());
            const bool denied = before.find("not ") != std::string_view::npos ||
                                before.find("n't ") != std::string_view::npos ||
                                before.find("never ") != std::string_view::npos;
            if (!denied && !after.starts_with(" with ")) return true;
        }
    }
    return false;
}

// Words after which a number is a status: "HTTP 503", "status: 429",
// "status code 520", "upstream returned 502", "error code: 500".
constexpr auto kStatusForms = std::to_array<std::string_view>({"http ", "status ", "status: ", "code ", "code: ", "returned "});

// Whether the lower-cased text names 429 or a 5xx status in one of the
// forms above, as an HTTP answer with that status would pass. A plain
// substring test: "status 5030" names 503.
bool names_passing_status(std::string_view lower) {
    for (const std::string_view form : kStatusForms) {
        for (auto at = lower.find(form); at != std::string_view::npos; at = lower.find(form, at + 1)) {
            const std::string_view code = lower.substr(at + form.size(), 3);
            if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            if (code == "429" || code[0] == '5') return true;
        }
    }
    return false;
}

// Whether the lower-cased text is a rate-limit refusal that no wait lifts:
// a spent balance ("insufficient_quota"), a single request larger than the
// per-minute token limit ("Request too large for gpt-4o ... on tokens per
// min (TPM): Limit 30000, Requested 50000"), or a quota whose limit is 0
// ("Quota exceeded for metric: ..._free_tier_requests, limit: 0, model:
// ..."), which a free tier gives to models it does not serve.
bool names_lasting_refusal(std::string_view lower) {
    if (lower.find("insufficient_quota") != std::string_view::npos) return true;
    const auto too_large = lower.find("request too large for");
    if (too_large != std::string_view::npos && lower.find("tokens per min", too_large) != std::string_view::npos)
        return true;
    if (lower.find("quota exceeded for metric") == std::string_view::npos) return false;
    constexpr std::string_view kZero = "limit: 0";
    for (auto at = lower.find(kZero); at != std::string_view::npos; at = lower.find(kZero, at + 1)) {
        const std::size_t end = at + kZero.size();
        if (end == lower.size() || !(std::isdigit(static_cast<unsigned char>(lower[end])) || lower[end] == '.'))
            return true;
    }
    return false;
}

// How services word a request longer than the model's window; lower-cased.
constexpr auto kOverflowPhrases = std::to_array<std::string_view>({
    "context_length_exceeded", "maximum context length", "context length exceeded", "exceeds the context window",
    "exceed context limit", "exceeds the available context size", "prompt is too long", "input is too long",
    "too many input tokens", "prompt too long", "input token count", "exceeds the maximum number of tokens",
    "reduce the length of the messages", "model_context_window_exceeded",
    // xAI: "This model's maximum prompt length is 131072 but the request
    // contains 136973 tokens."
    "maximum prompt length",
    // LM Studio: "Trying to keep the first 15857 tokens when context the
    // overflows. However, the model is loaded with context length of only
    // 4096 tokens, ..."
    "when context the overflows", "when context overflows", "loaded with context length of only",
    // llama.cpp and LM Studio, with HTTP 500: "Context size has been exceeded."
    "context size has been exceeded",
    // the engine's own, for a request it does not send
    "request is larger than the model's context window",
});

bool names_overflow(std::string_view lower) {
    if (lower.find("tokens per min") != std::string::npos) return false;
    return std::any_of(kOverflowPhrases.begin(), kOverflowPhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// Whether a failure with this text passes; `marked` when its adapter
// already knows it does. A JSON body that says "isRetryable" false, the
// shared-subscription usage limit or a lasting rate-limit refusal rules a
// retry out either way, as an HTTP answer and inside a stream alike. Otherwise
// the text passes when it names a passing status or phrase or asks for the
// same request again: the one rule for every adapter's error text, an error
// inside a stream that carries no code (a gateway's) included.
bool passes(std::string_view text, bool marked) {
    if (json_refuses_retry(text)) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("subscription_sharing_usage_limit_exceeded") != std::string::npos) return false;
    if (names_lasting_refusal(lower)) return false;
    // A request too long for the window fails the same way again, whatever
    // status it came with (llama.cpp answers 500): compaction, not a wait,
    // is what lets it through.
    if (names_overflow(lower)) return false;
    if (marked) return true;
    if (names_passing_status(lower) || asks_to_retry(lower)) return true;
    return std::any_of(kPhrases.begin(), kPhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

// The number that follows `phrase` in `lower` (its first occurrence from
// `from`), past at most a few spaces, quotes, colons, brackets or "=";
// none when no digits come there.
std::optional<std::uint64_t> number_after(std::string_view lower, std::string_view phrase, std::size_t from = 0) {
    const auto at = lower.find(phrase, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + phrase.size();
    for (std::size_t skipped = 0; i < lower.size() && skipped < 4; ++i, ++skipped) {
        const char c = lower[i];
        if (c != ' ' && c != '"' && c != ':' && c != '(' && c != '`' && c != '=' && c != '\\') break;
    }
    std::uint64_t n = 0;
    std::size_t digits = 0;
    for (; i < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i])) && digits < 12; ++i, ++digits) {
        n = n * 10 + static_cast<std::uint64_t>(lower[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    return n;
}

// The number whose digits end at `end` of `lower`, spaces before `end` skipped.
std::optional<std::uint64_t> number_ending_at(std::string_view lower, std::size_t end) {
    while (end > 0 && lower[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && end - begin < 12 && std::isdigit(static_cast<unsigned char>(lower[begin - 1]))) --begin;
    if (begin == end) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = begin; i < end; ++i) n = n * 10 + static_cast<std::uint64_t>(lower[i] - '0');
    return n;
}

// The number that ends just before `phrase` ("5088 in the messages").
std::optional<std::uint64_t> number_before(std::string_view lower, std::string_view phrase) {
    const auto at = lower.find(phrase);
    if (at == std::string_view::npos) return std::nullopt;
    return number_ending_at(lower, at);
}

// "N + M > W": the sum a service compared with its window.
std::optional<StatedCounts> stated_sum(std::string_view lower) {
    for (auto gt = lower.find(" > "); gt != std::string_view::npos; gt = lower.find(" > ", gt + 1)) {
        const auto plus = lower.rfind(" + ", gt);
        if (plus == std::string_view::npos || gt - plus > 16) continue;
        const auto input = number_ending_at(lower, plus);
        const auto reply = number_after(lower.substr(0, gt), " + ", plus);
        const auto window = number_after(lower, " > ", gt);
        if (input && reply && window) return StatedCounts{input, reply, window};
    }
    return std::nullopt;
}

}  // namespace

std::optional<StatedCounts> stated_counts(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!names_overflow(lower)) return std::nullopt;
    if (auto sum = stated_sum(lower)) return sum;
    StatedCounts out;
    const auto first = [&](std::optional<std::uint64_t>& field, std::optional<std::uint64_t> value) {
        if (!field && value) field = value;
    };
    // vLLM and OpenAI
    first(out.input, number_before(lower, " in the messages"));
    first(out.reply, number_before(lower, " in the completion"));
    first(out.input, number_after(lower, "your messages resulted in"));
    first(out.window, number_after(lower, "maximum context length is"));
    // Anthropic
    if (const auto too_long = lower.find("prompt is too long"); too_long != std::string::npos) {
        first(out.input, number_after(lower, "prompt is too long", too_long));
        first(out.window, number_after(lower, "tokens > ", too_long));
    }
    // xAI
    first(out.window, number_after(lower, "maximum prompt length is"));
    first(out.input, number_after(lower, "the request contains"));
    // llama.cpp
    first(out.input, number_after(lower, "\"n_prompt_tokens\""));
    first(out.window, number_after(lower, "\"n_ctx\""));
    // Gemini
    first(out.input, number_after(lower, "the input token count"));
    first(out.window, number_after(lower, "maximum number of tokens allowed"));
    // Bedrock
    first(out.input, number_after(lower, "request input token count"));
    first(out.window, number_after(lower, "max input tokens"));
    // LM Studio
    first(out.input, number_after(lower, "trying to keep the first"));
    first(out.window, number_after(lower, "context length of only"));
    if (!out.input) return std::nullopt;
    return out;
}

bool is_context_overflow(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return names_overflow(lower);
}

bool is_transient(std::string_view text) { return passes(text, false); }

bool is_transient(const ralo_ai::types::AssistantMessage& reply) {
    return passes(reply.error_message.value_or(std::string()), reply.transient_failure);
}

std::uint64_t context_token_budget(const settings::Settings& settings, const ralo_ai::model::Model& model) {
    // The default reserve, sized for large windows, and one that would take
    // the whole window take at most a quarter of it: in a window at or below
    // the default (8k and 16k local models) the budget would otherwise be 0
    // and every turn would compact. A reserve the user chose within the
    // window is theirs.
    std::uint64_t reserve = settings.compaction.reserve_tokens_for(model.provider, model.id);
    if (reserve >= model.context_window || reserve == settings::CompactionSettings{}.reserve_tokens) {
        reserve = std::min(reserve, model.context_window / 4);
    }
    const std::uint64_t budget = model.context_window - reserve;
    // Compacted before the input leaves less than a useful reply.
    return std::min(budget, ralo_ai::api::max_input_tokens(model));
}

namespace {

ralo_ai::types::Context request_of(const ralo_agent::config::AgentContext& context,
                                   std::span<const ralo_agent::message::AgentMessage> messages) {
    ralo_ai::types::Context request;
    request.system_prompt = context.system_prompt;
    request.replacement_history = context.provider_items;
    request.messages = ralo_agent::message::convert_to_llm(messages);
    for (const auto& tool : context.tools) {
        if (tool) request.tools.push_back(tool->to_def());
    }
    return request;
}

}  // namespace

std::uint64_t estimate_request_tokens(const ralo_agent::config::AgentContext& context,
                                      std::span<const ralo_agent::message::AgentMessage> messages) {
    return ralo_ai::api::estimate_request_tokens(request_of(context, messages));
}

bool may_fit_unconfirmed(const ralo_ai::model::Model& model, std::uint64_t tokens, std::uint64_t plain) noexcept {
    if (model.context_window == 0) return true;
    const std::uint64_t least = std::min(kLeastUnconfirmedReply, ralo_ai::api::useful_reply_tokens(model));
    const std::uint64_t share = std::max(tokens / 3 * 2 + (tokens % 3) * 2 / 3, plain);
    return share < model.context_window && model.context_window - share >= least;
}

std::uint64_t plain_text_tokens(const ralo_ai::types::Context& request) {
    using ralo_ai::types::ContentBlock;
    std::uint64_t bytes = request.system_prompt ? request.system_prompt->size() : 0;
    const auto add_blocks = [&](const std::vector<ContentBlock>& blocks) {
        for (const auto& b : blocks) {
            if (const auto* t = b.get_if<ContentBlock::Text>()) bytes += t->text.size();
            if (const auto* t = b.get_if<ContentBlock::Thinking>()) bytes += t->thinking.size();
            if (const auto* c = b.get_if<ContentBlock::ToolCall>()) {
                bytes += ralo_runtime::json::to_compact(c->arguments).size();
            }
        }
    };
    for (const auto& message : request.messages) {
        message.visit([&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ralo_ai::types::UserMessage>) {
                if (const auto* text = m.content.text_if()) bytes += text->size();
                if (const auto* blocks = m.content.blocks_if()) add_blocks(*blocks);
            } else {
                add_blocks(m.content);
            }
        });
    }
    for (const auto& tool : request.tools) bytes += tool.description.size();
    return bytes / 4;
}

std::optional<std::string> prompt_too_large(const ralo_agent::config::AgentContext& context,
                                            const ralo_ai::model::Model& model, double ratio, bool confirmed) {
    if (model.context_window == 0) return std::nullopt;
    for (auto it = context.messages.rbegin(); it != context.messages.rend(); ++it) {
        if (!it->is<ralo_agent::message::AgentMessage::User>()) continue;
        const auto request = request_of(context, std::span(&*it, 1));
        std::uint64_t tokens = ralo_ai::api::estimate_request_tokens(request);
        if (ratio > 1.0) tokens = static_cast<std::uint64_t>(std::ceil(static_cast<double>(tokens) * ratio));
        const std::uint64_t most = ralo_ai::api::max_input_tokens(model);
        if (tokens <= most) return std::nullopt;
        if (!confirmed && may_fit_unconfirmed(model, tokens, plain_text_tokens(request))) return std::nullopt;
        return fmt::format(
            "{}: about {} tokens with the system prompt and tools, "
            "and {}/{} takes at most {} with room for its reply (a window of {}). Shorten the prompt or switch to a "
            "model with a larger window.",
            ralo_agent::message::kPromptRefusedLead, tokens, model.provider, model.id, most, model.context_window);
    }
    return std::nullopt;
}

bool auto_compaction_needed(const settings::Settings& settings,
                            std::span<const ralo_agent::message::AgentMessage> messages,
                            const ralo_ai::model::Model& model, bool aborted, double ratio) {
    if (!settings.compaction.enabled || aborted || model.context_window == 0) return false;
    std::uint64_t tokens = 0;
    if (settings.experimental_context_file) {
        for (const auto& m : messages) tokens += compaction::estimate_message_tokens(m);
        if (ratio > 1.0) tokens = static_cast<std::uint64_t>(std::ceil(static_cast<double>(tokens) * ratio));
    } else {
        tokens = compaction::estimate_context_tokens(messages, ratio);
    }
    return compaction_due(settings, model, aborted, tokens);
}

bool compaction_due(const settings::Settings& settings, const ralo_ai::model::Model& model, bool aborted,
                    std::uint64_t tokens) {
    if (!settings.compaction.enabled || aborted || model.context_window == 0) return false;
    return tokens > context_token_budget(settings, model);
}

}  // namespace ralo_coding::session_runner
