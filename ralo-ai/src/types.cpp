/*
 * Maps thinking levels and stop reasons to their JSON names and back. Both name tables are indexed
 * by the enum value, and parse(), name() and the JSON decoders rely on that.
 */
#include "ralo_ai/types.hpp"

namespace ralo_ai::types {
namespace {

// The order must match ThinkingLevel::Value: "high" sits at index 4, the value of High. A swapped
// entry would silently turn one level into another.
constexpr std::array<std::string_view, 7> kThinkingNames = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
// The same rule holds for StopReason::Value: "toolUse" is index 3, the value of ToolUse.
constexpr std::array<std::string_view, 6> kStopNames = {"pending", "stop", "length", "toolUse", "error", "aborted"};

}  // namespace

std::optional<ThinkingLevel> ThinkingLevel::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kThinkingNames.size(); ++i) {
        if (kThinkingNames[i] == text) return ThinkingLevel(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view ThinkingLevel::name() const noexcept { return kThinkingNames[v_]; }
const std::array<std::string_view, 7>& ThinkingLevel::names() noexcept { return kThinkingNames; }

std::optional<StopReason> StopReason::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kStopNames.size(); ++i) {
        if (kStopNames[i] == text) return StopReason(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view StopReason::name() const noexcept { return kStopNames[v_]; }
const std::array<std::string_view, 6>& StopReason::names() noexcept { return kStopNames; }

}  // namespace ralo_ai::types

namespace ralo_runtime::json {

ralo_ai::types::ThinkingLevel Decode<ralo_ai::types::ThinkingLevel>::read(const Node& n) {
    using ralo_ai::types::ThinkingLevel;
    // The number read_variant() returns is cast straight to the enum, with no lookup in between.
    return static_cast<ThinkingLevel::Value>(read_variant(n, ThinkingLevel::names()));
}

ralo_ai::types::StopReason Decode<ralo_ai::types::StopReason>::read(const Node& n) {
    using ralo_ai::types::StopReason;
    return static_cast<StopReason::Value>(read_variant(n, StopReason::names()));
}

}  // namespace ralo_runtime::json
