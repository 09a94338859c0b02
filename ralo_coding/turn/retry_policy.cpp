#include "ralo_coding/turn/retry_policy.hpp"

#include "ralo_coding/compaction/compaction.hpp"

#include "ralo_runtime/json/parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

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

constexpr std::array<std::string_view, 15> kPhrases{
    "overloaded",         "currently experiencing high demand",    "rate limit",
    "timeout",            "timed out",                             "connection reset",
    "connection refused", "connection closed",                     "connection aborted",
    "connection error",   "failed to connect",                     "network error",
    "stream error",       "subscription_sharing_usage_unavailable", "subscription_sharing_user_unavailable",
};

// Whether a failure with this text passes; `marked` when its adapter
// already knows it does. A JSON body that says "isRetryable" false, or the
// shared-subscription usage limit, rules a retry out either way.
bool passes(std::string_view text, bool marked) {
    if (json_refuses_retry(text)) return false;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("subscription_sharing_usage_limit_exceeded") != std::string::npos) return false;
    if (marked) return true;
    for (const char* code : {"429", "500", "502", "503", "504", "520"}) {
        for (const char* form : {"http ", "status ", "status: ", "status code "}) {
            if (lower.find(std::string(form) + code) != std::string::npos) return true;
        }
    }
    return std::any_of(kPhrases.begin(), kPhrases.end(),
                       [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

}  // namespace

bool is_transient(std::string_view text) { return passes(text, false); }

bool is_transient(const ralo_ai::types::AssistantMessage& reply) {
    return passes(reply.error_message.value_or(std::string()), reply.transient_failure);
}

std::uint64_t context_token_budget(const settings::Settings& settings, const ralo_ai::model::Model& model) {
    const std::uint64_t reserve = settings.compaction.reserve_tokens_for(model.provider, model.id);
    return model.context_window > reserve ? model.context_window - reserve : 0;
}

bool auto_compaction_needed(const settings::Settings& settings,
                            std::span<const ralo_agent::message::AgentMessage> messages,
                            const ralo_ai::model::Model& model, bool aborted) {
    if (!settings.compaction.enabled || aborted || model.context_window == 0) return false;
    std::uint64_t tokens = 0;
    if (settings.experimental_context_file) {
        for (const auto& m : messages) tokens += compaction::estimate_message_tokens(m);
    } else {
        tokens = compaction::estimate_context_tokens(messages);
    }
    return tokens > context_token_budget(settings, model);
}

}  // namespace ralo_coding::session_runner
