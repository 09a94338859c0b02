#include "ralo_ai/api/image_limits.hpp"

#include <array>

namespace ralo_ai::api {
namespace {

// Megabytes as the services write them: 10^6 bytes, the smaller reading
// of "MB", so an image within it is within either.
constexpr std::uint64_t kMB = 1000 * 1000;

// Anthropic Messages: image/jpeg, image/png, image/gif, image/webp.
constexpr std::array<std::string_view, 4> kAnthropicTypes = {"image/jpeg", "image/png", "image/gif", "image/webp"};
// OpenAI chat completions and Responses (Azure alike): PNG, JPEG, WEBP and
// non-animated GIF.
constexpr std::array<std::string_view, 4> kOpenAiTypes = {"image/png", "image/jpeg", "image/webp", "image/gif"};
// Gemini (Google AI and Vertex AI): PNG, JPEG, WEBP, HEIC and HEIF; no GIF.
constexpr std::array<std::string_view, 5> kGeminiTypes = {"image/png", "image/jpeg", "image/webp", "image/heic",
                                                          "image/heif"};
// Bedrock Converse: png, jpeg, gif, webp (sent as the block's "format").
constexpr std::array<std::string_view, 4> kBedrockTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
// The types every service above takes.
constexpr std::array<std::string_view, 3> kCommonTypes = {"image/png", "image/jpeg", "image/webp"};

// Anthropic: 5 MB per image through the API, counted on the base64 text
// the request carries; 32 MB per request.
constexpr ImageLimits kAnthropic{kAnthropicTypes, 5 * kMB, ImageMeasure::sent, 32 * kMB, true};
// OpenAI: 20 MB per image file; 50 MB of images in one request's payload.
// Tool results go as text on both of its APIs.
constexpr ImageLimits kOpenAi{kOpenAiTypes, 20 * kMB, ImageMeasure::decoded, 50 * kMB, false};
// Gemini API: inline data up to 20 MB for the whole request, no separate
// figure for one image. Function responses go as text.
constexpr ImageLimits kGemini{kGeminiTypes, 20 * kMB, ImageMeasure::sent, 20 * kMB, false};
// Vertex AI: 7 MB per inline image, the request within the same 20 MB.
constexpr ImageLimits kVertex{kGeminiTypes, 7 * kMB, ImageMeasure::decoded, 20 * kMB, false};
// Bedrock Converse: 3.75 MB per image (its bytes). No total is documented:
// the Gemini figure of 20 MB is kept. Tool results go as text.
constexpr ImageLimits kBedrock{kBedrockTypes, 3750 * 1000, ImageMeasure::decoded, 20 * kMB, false};
// The quarle gateway and Cursor document no image limits and hand the
// request to models behind them: the types all of the above take, the
// smallest image (Bedrock's) and the smallest total (Gemini's). Both
// carry a tool result's images.
constexpr ImageLimits kUndocumented{kCommonTypes, 3750 * 1000, ImageMeasure::decoded, 20 * kMB, true};

}  // namespace

const ImageLimits& image_limits(std::string_view api) {
    if (api == "anthropic-messages") return kAnthropic;
    if (api == "openai-completions" || api == "openai-responses" || api == "openai-codex-responses" ||
        api == "azure-openai-responses") {
        return kOpenAi;
    }
    if (api == "google-generative-ai") return kGemini;
    if (api == "google-vertex") return kVertex;
    if (api == "bedrock-converse-stream") return kBedrock;
    return kUndocumented;
}

}  // namespace ralo_ai::api
