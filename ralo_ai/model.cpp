// Thinking levels and fast mode of a model.

#include <algorithm>
#include <array>
#include <cctype>

#include "ralo_ai/model.hpp"

namespace ralo_ai::model {
namespace {

using types::ThinkingLevel;

// Levels from "xhigh" on are offered only when the map names them.
constexpr ThinkingLevel kFirstOptIn = ThinkingLevel::XHigh;

// Lowers byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// the negative values a plain char can hold.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::vector<ThinkingLevel> Model::supported_thinking_levels() const {
    if (!reasoning) return {ThinkingLevel::Off};
    std::vector<ThinkingLevel> out;
    for (const ThinkingLevel level : ThinkingLevel::all()) {
        const auto entry = thinking_level_map.find(std::string(level.name()));
        const bool listed = entry != thinking_level_map.end();
        // Below XHigh a level stays unless the map holds null for it; from XHigh on it needs an
        // entry with a value. An empty map therefore offers exactly the levels below XHigh.
        const bool keep = level < kFirstOptIn ? !(listed && !entry->second) : (listed && entry->second.has_value());
        if (keep) out.push_back(level);
    }
    return out;
}

ThinkingLevel Model::map_thinking_level(ThinkingLevel level) const {
    const auto supported = supported_thinking_levels();
    ThinkingLevel effective = ThinkingLevel::Off;
    if (!supported.empty()) {
        // The level itself, else the lowest above it, else the highest below.
        const auto above = std::find_if(supported.begin(), supported.end(),
                                        [&](ThinkingLevel l) { return l >= level; });
        // The search relies on the ascending order of the list. If Off is the sole level, a
        // request for XHigh finds nothing at or above it and takes back(), which is Off.
        effective = above != supported.end() ? *above : supported.back();
    }
    // Looked up by the level settled on, not by the one asked for.
    const auto entry = thinking_level_map.find(std::string(effective.name()));
    if (entry == thinking_level_map.end()) return effective;
    // The filter drops null entries, so null is met here only for Off, when the model has no
    // reasoning or offers no level at all.
    if (!entry->second) return ThinkingLevel::Off;
    const std::string lowered = ascii_lower(*entry->second);
    if (lowered == "none") return ThinkingLevel::Off;
    if (lowered.empty()) return effective;
    // The entry may name a different level, which is used without a second look at the supported
    // list. Text that parses as no level keeps the effective one.
    return ThinkingLevel::parse(lowered).value_or(effective);
}

bool Model::supports_fast_mode() const {
    constexpr std::array<std::string_view, 4> kOpenAiProviders{"xai", "openai", "openrouter", "openai-codex"};
    constexpr std::array<std::string_view, 3> kOpenAiApis{"openai-responses", "openai-completions",
                                                          "openai-codex-responses"};
    constexpr std::array<std::string_view, 4> kFastOpus{"claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-8",
                                                        "claude-opus-5"};
    auto among = [](const auto& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    // Any listed provider may pair with any listed api, but both must match exactly.
    if (among(kOpenAiProviders, provider) && among(kOpenAiApis, api)) return true;
    if (provider == "anthropic" && api == "anthropic-messages") {
        // Matched by prefix, so an id that adds a suffix to a listed name counts too.
        return std::any_of(kFastOpus.begin(), kFastOpus.end(),
                           [&](std::string_view prefix) { return id.starts_with(prefix); });
    }
    if (provider == "google-vertex" && api == "google-vertex") return true;
    if (provider == "amazon-bedrock" && api == "bedrock-converse-stream") return true;
    return false;
}

}  // namespace ralo_ai::model
