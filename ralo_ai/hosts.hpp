#pragma once

// Roots (scheme and host, no path) of the real services the engine talks to.
// The built-in catalogs are generated from this table (catalogs/generate.py
// reads it), so a base URL in a catalog always starts with one of these roots
// or with a placeholder that the registry fills from the environment.
// The table also holds the sign-in hosts and the public OAuth client
// identifiers of the token refreshes. An identifier this build does not know
// is a value starting with "UNSET_": the flow that needs it fails with an
// error saying so instead of sending an invented value.
// Keep one definition per line in the form `inline constexpr std::string_view
// NAME = "...";`: the generator parses exactly that form.

#include <string_view>

namespace ralo_ai::hosts {

inline constexpr std::string_view AMAZON_BEDROCK_US_EAST_1 = "https://bedrock-runtime.us-east-1.amazonaws.com";
inline constexpr std::string_view AMAZON_BEDROCK_EU_CENTRAL_1 = "https://bedrock-runtime.eu-central-1.amazonaws.com";
// The Bedrock Runtime host of a region is this prefix, the region and the
// domain of its partition (China regions, "cn-...", use the second).
inline constexpr std::string_view AMAZON_BEDROCK_RUNTIME_PREFIX = "bedrock-runtime.";
inline constexpr std::string_view AMAZON_BEDROCK_FIPS_PREFIX = "bedrock-runtime-fips.";
inline constexpr std::string_view AWS_STANDARD_DOMAIN = ".amazonaws.com";
inline constexpr std::string_view AWS_CHINA_DOMAIN = ".amazonaws.com.cn";
inline constexpr std::string_view ANT_LING_API = "https://api.ant-ling.com";
inline constexpr std::string_view ANTHROPIC_API = "https://api.anthropic.com";
inline constexpr std::string_view BASETEN_INFERENCE = "https://inference.baseten.co";
inline constexpr std::string_view CEREBRAS_API = "https://api.cerebras.ai";
inline constexpr std::string_view CLOUDFLARE_AI_GATEWAY = "https://gateway.ai.cloudflare.com";
inline constexpr std::string_view CLOUDFLARE_API = "https://api.cloudflare.com";
inline constexpr std::string_view CURSOR_API = "https://api2.cursor.sh";
inline constexpr std::string_view DEEPSEEK_API = "https://api.deepseek.com";
inline constexpr std::string_view FIREWORKS_API = "https://api.fireworks.ai";
inline constexpr std::string_view GITHUB_COPILOT_INDIVIDUAL_API = "https://api.individual.githubcopilot.com";
// The Vertex AI endpoint of a region: "{location}" is the region, filled from
// GOOGLE_CLOUD_LOCATION when a registry is built or by the Google adapter.
inline constexpr std::string_view GOOGLE_VERTEX_REGIONAL = "https://{location}-aiplatform.googleapis.com";
inline constexpr std::string_view GOOGLE_GEMINI_API = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view GROQ_API = "https://api.groq.com";
inline constexpr std::string_view HUGGINGFACE_ROUTER = "https://router.huggingface.co";
inline constexpr std::string_view KIMI_CODING_API = "https://api.kimi.com";
inline constexpr std::string_view META_LLAMA_API = "https://api.llama.com";
inline constexpr std::string_view MINIMAX_CN_API = "https://api.minimaxi.com";
inline constexpr std::string_view MINIMAX_API = "https://api.minimax.io";
inline constexpr std::string_view MISTRAL_API = "https://api.mistral.ai";
inline constexpr std::string_view MOONSHOT_CN_API = "https://api.moonshot.cn";
inline constexpr std::string_view MOONSHOT_API = "https://api.moonshot.ai";
inline constexpr std::string_view NVIDIA_INTEGRATE_API = "https://integrate.api.nvidia.com";
inline constexpr std::string_view CHATGPT_BACKEND = "https://chatgpt.com";
inline constexpr std::string_view OPENAI_API = "https://api.openai.com";
inline constexpr std::string_view OPENCODE_API = "https://opencode.ai";
inline constexpr std::string_view OPENROUTER_API = "https://openrouter.ai";
inline constexpr std::string_view QWEN_TOKEN_PLAN_CN_BEIJING = "https://dashscope.aliyuncs.com";
inline constexpr std::string_view QWEN_TOKEN_PLAN_AP_SOUTHEAST_1 = "https://dashscope-intl.aliyuncs.com";
inline constexpr std::string_view QUARLE_GATEWAY = "https://gateway.quarle.ai";
inline constexpr std::string_view TOGETHER_API = "https://api.together.xyz";
// The tolm classifier service (https only).
inline constexpr std::string_view TOLM_CLASSIFIER_API = "https://api.corvalis.ai";
inline constexpr std::string_view VERCEL_AI_GATEWAY = "https://ai-gateway.vercel.sh";
inline constexpr std::string_view XAI_API = "https://api.x.ai";
inline constexpr std::string_view XIAOMI_TOKEN_PLAN_AMS = "https://token-plan-ams.xiaomimimo.com";
inline constexpr std::string_view XIAOMI_TOKEN_PLAN_CN = "https://token-plan-cn.xiaomimimo.com";
inline constexpr std::string_view XIAOMI_TOKEN_PLAN_SGP = "https://token-plan-sgp.xiaomimimo.com";
inline constexpr std::string_view XIAOMI_API = "https://api.xiaomimimo.com";
inline constexpr std::string_view ZAI_CN_API = "https://open.bigmodel.cn";
inline constexpr std::string_view ZAI_API = "https://api.z.ai";

// Sign-in and token hosts.
inline constexpr std::string_view OPENAI_AUTH = "https://auth.openai.com";
inline constexpr std::string_view ANTHROPIC_CONSOLE = "https://console.anthropic.com";
inline constexpr std::string_view ANTHROPIC_CLAUDE_WEB = "https://claude.ai";
inline constexpr std::string_view KIMI_CODE_OAUTH = "https://auth.kimi.com";
inline constexpr std::string_view XAI_OAUTH = "https://auth.x.ai";
inline constexpr std::string_view META_SIGNIN = "https://www.llama.com";
inline constexpr std::string_view CURSOR_WEB = "https://cursor.com";
inline constexpr std::string_view AZURE_AUTHORITY = "https://login.microsoftonline.com";
// The scope of Microsoft Entra tokens for Azure AI services.
inline constexpr std::string_view AZURE_AI_SCOPE = "https://cognitiveservices.azure.com/.default";
// A bare domain, not a URL root: the public GitHub instance.
inline constexpr std::string_view GITHUB_PUBLIC_DOMAIN = "github.com";

// Public OAuth client identifiers.
inline constexpr std::string_view OPENAI_CODEX_OAUTH_CLIENT_ID = "app_EMoamEEZ73f0CkXaXp7hrann";
// Kept base64-encoded (standard alphabet, padded); decoded when used.
inline constexpr std::string_view ANTHROPIC_OAUTH_CLIENT_ID_BASE64 = "OWQxYzI1MGEtZTYxYi00NGQ5LTg4ZWQtNTk0NGQxOTYyZjVl";
inline constexpr std::string_view KIMI_CODE_OAUTH_CLIENT_ID = "UNSET_KIMI_CODE_OAUTH_CLIENT_ID";
inline constexpr std::string_view XAI_OAUTH_CLIENT_ID = "UNSET_XAI_OAUTH_CLIENT_ID";

}  // namespace ralo_ai::hosts
