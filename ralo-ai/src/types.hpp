#pragma once

// The conversation vocabulary: content blocks, tool calls, user content,
// messages, request context, usage and cost, stop reasons and thinking
// levels, with their JSON forms.

#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/json/write.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::types {

using Json = ralo_runtime::json::Value;

// How much reasoning the engine asks of a model, from least to most; levels
// compare by this order.
class ThinkingLevel {
public:
    enum Value : std::uint8_t { Off, Minimal, Low, Medium, High, XHigh, Max };

    constexpr ThinkingLevel() noexcept = default;
    constexpr ThinkingLevel(Value v) noexcept : v_(v) {}  // NOLINT: a level is its value
    constexpr operator Value() const noexcept { return v_; }

    // The level whose name equals `text` byte for byte; nothing else (no
    // trimming, no case folding, no aliases).
    static std::optional<ThinkingLevel> parse(std::string_view text) noexcept;

    // "off", "minimal", "low", "medium", "high", "xhigh", "max".
    std::string_view name() const noexcept;

    static constexpr std::array<Value, 7> all() noexcept { return {Off, Minimal, Low, Medium, High, XHigh, Max}; }
    static const std::array<std::string_view, 7>& names() noexcept;

    Json to_json() const { return Json(std::string(name())); }

private:
    Value v_ = Off;
};

// How a model reply ended; "pending" while it is being built.
class StopReason {
public:
    enum Value : std::uint8_t { Pending, Stop, Length, ToolUse, Error, Aborted };

    constexpr StopReason() noexcept = default;
    constexpr StopReason(Value v) noexcept : v_(v) {}  // NOLINT
    constexpr operator Value() const noexcept { return v_; }

    static std::optional<StopReason> parse(std::string_view text) noexcept;
    // "pending", "stop", "length", "toolUse", "error", "aborted".
    std::string_view name() const noexcept;
    static const std::array<std::string_view, 6>& names() noexcept;

    Json to_json() const { return Json(std::string(name())); }

private:
    Value v_ = Pending;
};

}  // namespace ralo_ai::types

namespace ralo_runtime::json {

// Exactly the names; another string fails with
// "unknown variant `x`, expected one of ...".
template <>
struct Decode<ralo_ai::types::ThinkingLevel> {
    static ralo_ai::types::ThinkingLevel read(const Node& n);
};
template <>
struct Decode<ralo_ai::types::StopReason> {
    static ralo_ai::types::StopReason read(const Node& n);
};

}  // namespace ralo_runtime::json
