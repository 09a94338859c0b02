/*
 * Maps provider ids to the environment variables that may hold their keys, and looks up provider
 * settings. The table is constant, checked for order at compile time and searched by bisection.
 * Setting lookups try the process environment first and then the values saved with the provider's
 * stored credential.
 */
#include "ralo_ai/auth/env.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <variant>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::auth {
namespace {

using namespace std::string_view_literals;

// Both members are views: the names point into the constant arrays below, which several rows may
// share, as "opencode" and "opencode-go" do.
struct ProviderVars {
    std::string_view provider;
    std::span<const std::string_view> names;
};

constexpr std::array kAmazonBedrock{"AWS_BEARER_TOKEN_BEDROCK"sv};
constexpr std::array kAntLing{"ANT_LING_API_KEY"sv};
constexpr std::array kAnthropic{"ANTHROPIC_AUTH_TOKEN"sv, "ANTHROPIC_OAUTH_TOKEN"sv, "ANTHROPIC_API_KEY"sv};
constexpr std::array kAzure{"AZURE_OPENAI_API_KEY"sv, "AZURE_OPENAI_AUTH_TOKEN"sv};
constexpr std::array kBaseten{"BASETEN_API_KEY"sv};
constexpr std::array kCerebras{"CEREBRAS_API_KEY"sv};
constexpr std::array kCloudflareGateway{"CLOUDFLARE_AI_GATEWAY_API_KEY"sv};
constexpr std::array kCloudflareWorkers{"CLOUDFLARE_API_TOKEN"sv};
constexpr std::array kCorvalis{"CORVALIS_API_KEY"sv};
constexpr std::array kCursor{"CURSOR_ACCESS_TOKEN"sv};
constexpr std::array kDatabricks{"DATABRICKS_TOKEN"sv};
constexpr std::array kDeepseek{"DEEPSEEK_API_KEY"sv};
constexpr std::array kFireworks{"FIREWORKS_API_KEY"sv};
constexpr std::array kCopilot{"COPILOT_GITHUB_TOKEN"sv};
constexpr std::array kGoogle{"GEMINI_API_KEY"sv};
constexpr std::array kGoogleVertex{"GOOGLE_CLOUD_API_KEY"sv};
constexpr std::array kGroq{"GROQ_API_KEY"sv};
constexpr std::array kHuggingface{"HF_TOKEN"sv};
constexpr std::array kKimi{"KIMI_API_KEY"sv};
constexpr std::array kLlamaCpp{"LLAMA_API_KEY"sv};
constexpr std::array kMeta{"META_API_KEY"sv};
constexpr std::array kMinimax{"MINIMAX_API_KEY"sv};
constexpr std::array kMinimaxCn{"MINIMAX_CN_API_KEY"sv};
constexpr std::array kMistral{"MISTRAL_API_KEY"sv};
constexpr std::array kMoonshot{"MOONSHOT_API_KEY"sv};
constexpr std::array kNvidia{"NVIDIA_API_KEY"sv};
constexpr std::array kOpenai{"OPENAI_API_KEY"sv};
constexpr std::array kOpencode{"OPENCODE_API_KEY"sv};
constexpr std::array kOpenrouter{"OPENROUTER_API_KEY"sv};
constexpr std::array kQuarle{"QUARLE_API_KEY"sv};
constexpr std::array kQwenTokenPlan{"QWEN_TOKEN_PLAN_API_KEY"sv};
constexpr std::array kQwenTokenPlanCn{"QWEN_TOKEN_PLAN_CN_API_KEY"sv};
constexpr std::array kSnowflake{"SNOWFLAKE_PAT"sv, "SNOWFLAKE_TOKEN"sv};
constexpr std::array kTogether{"TOGETHER_API_KEY"sv};
constexpr std::array kVercel{"AI_GATEWAY_API_KEY"sv};
constexpr std::array kXai{"XAI_API_KEY"sv};
constexpr std::array kXiaomi{"XIAOMI_API_KEY"sv};
constexpr std::array kXiaomiAms{"XIAOMI_TOKEN_PLAN_AMS_API_KEY"sv};
constexpr std::array kXiaomiCn{"XIAOMI_TOKEN_PLAN_CN_API_KEY"sv};
constexpr std::array kXiaomiSgp{"XIAOMI_TOKEN_PLAN_SGP_API_KEY"sv};
constexpr std::array kZai{"ZAI_API_KEY"sv};
constexpr std::array kZaiCodingCn{"ZAI_CODING_CN_API_KEY"sv};

// Sorted by provider id for the binary search below.
constexpr std::array<ProviderVars, 45> kTable{{
    {"amazon-bedrock", kAmazonBedrock},
    {"ant-ling", kAntLing},
    {"anthropic", kAnthropic},
    {"azure-openai-responses", kAzure},
    {"baseten", kBaseten},
    {"cerebras", kCerebras},
    {"cloudflare-ai-gateway", kCloudflareGateway},
    {"cloudflare-workers-ai", kCloudflareWorkers},
    {"corvalis", kCorvalis},
    {"cursor", kCursor},
    {"databricks-unity-gateway", kDatabricks},
    {"deepseek", kDeepseek},
    {"fireworks", kFireworks},
    {"github-copilot", kCopilot},
    {"google", kGoogle},
    {"google-vertex", kGoogleVertex},
    {"groq", kGroq},
    {"huggingface", kHuggingface},
    {"kimi-coding", kKimi},
    {"llama.cpp", kLlamaCpp},
    {"meta", kMeta},
    {"minimax", kMinimax},
    {"minimax-cn", kMinimaxCn},
    {"mistral", kMistral},
    {"moonshotai", kMoonshot},
    {"moonshotai-cn", kMoonshot},
    {"nvidia", kNvidia},
    {"openai", kOpenai},
    {"opencode", kOpencode},
    {"opencode-go", kOpencode},
    {"openrouter", kOpenrouter},
    {"quarle", kQuarle},
    {"qwen-token-plan", kQwenTokenPlan},
    {"qwen-token-plan-cn", kQwenTokenPlanCn},
    {"qwen-token-plan-individual", kQwenTokenPlan},
    {"snowflake-cortex", kSnowflake},
    {"together", kTogether},
    {"vercel-ai-gateway", kVercel},
    {"xai", kXai},
    {"xiaomi", kXiaomi},
    {"xiaomi-token-plan-ams", kXiaomiAms},
    {"xiaomi-token-plan-cn", kXiaomiCn},
    {"xiaomi-token-plan-sgp", kXiaomiSgp},
    {"zai", kZai},
    {"zai-coding-cn", kZaiCodingCn},
}};

// Strict comparison rejects duplicate ids as well as wrong order; a prefix sorts first, so
// "minimax" comes before "minimax-cn". If the array size is larger than the number of rows, the
// leftover rows have empty ids, which sort before "zai-coding-cn" and fail the check too.
constexpr bool table_sorted() {
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        if (!(kTable[i - 1].provider < kTable[i].provider)) return false;
    }
    return true;
}
static_assert(table_sorted(), "provider table must stay sorted by id");

}  // namespace

// An unknown provider gives an empty span. Otherwise the span points at static data, so it stays
// valid after the call, with names in the order of their array.
std::span<const std::string_view> env_var_names(std::string_view provider) {
    const auto* it = std::lower_bound(kTable.begin(), kTable.end(), provider,
                                      [](const ProviderVars& row, std::string_view id) { return row.provider < id; });
    // lower_bound gives the first id not less than the one asked for, so "mistra" lands on
    // "mistral"; only the equality test tells a match from a neighbour.
    if (it == kTable.end() || it->provider != provider) return {};
    return it->names;
}

std::optional<std::string> env_var(std::string_view name) {
    // std::getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer.
    std::string text(value);
    // A value that is not valid UTF-8 counts as unset. A variable set to nothing still returns an
    // empty string, so callers that need text must test for blank themselves.
    if (!ralo_runtime::json::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::map<std::string, std::string> stored_credential_env(std::string_view provider) {
    const AuthFile file = read_auth_file();
    const auto it = file.find(std::string(provider));
    if (it == file.end()) return {};
    // Only the detailed form carries settings; plain keys and OAuth entries give an empty map. The
    // map is returned by value because `file` ends with this call.
    if (const auto* detailed = std::get_if<AuthEntry::Detailed>(&it->second.value)) return detailed->env;
    return {};
}

std::optional<std::string> provider_env(std::string_view provider, std::string_view name) {
    // A blank variable does not hide a stored value: with the variable set to spaces and "eu"
    // stored, the result is "eu". A value that is not blank is returned as it stands, untrimmed.
    if (auto value = env_var(name); value && !unicode::is_blank(*value)) return value;
    const auto stored = stored_credential_env(provider);
    const auto it = stored.find(std::string(name));
    // A blank stored value counts as missing too, so a result from this function has visible text.
    if (it != stored.end() && !unicode::is_blank(it->second)) return it->second;
    return std::nullopt;
}

}  // namespace ralo_ai::auth
