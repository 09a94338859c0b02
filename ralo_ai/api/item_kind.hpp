#pragma once

// The kind of content block a provider's block or item index opened.

#include <cstdint>

namespace ralo_ai::api {

enum class ItemKind : std::uint8_t { Text, Thinking, ToolCall };

}  // namespace ralo_ai::api
