#pragma once

// Repair of cut-off tool-call argument text.

#include "ralo_runtime/json/value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::json_salvage {

// The deepest nesting of arguments taken from a provider (the arguments
// value itself is the first level). Stored records carry arguments a few
// levels down (a session line holds them under the entry, the message, the
// content list and the block), and every record must read back under the
// reader's limit of ralo_runtime::json::kMaxDepth; this leaves ample room.
inline constexpr int kMaxArgumentDepth = 100;

// The JSON value of `text`: blank text gives {}; valid JSON is returned as
// parsed; text cut off inside a string, after a separator or with brackets
// open is repaired (string closed, dangling backslash, comma or key-colon
// dropped, closers appended innermost first) and parsed again. Mismatched
// brackets, text that still does not parse, or a value nested deeper than
// kMaxArgumentDepth give nothing; with `too_deep`, it tells whether the
// text nests deeper than that (whole or cut off), so that the caller can say
// why instead of taking the arguments as empty.
std::optional<ralo_runtime::json::Value> parse_salvage(std::string_view text, bool* too_deep = nullptr);

// Whether arguments a provider sent as a value nest deeper than
// kMaxArgumentDepth, as parse_salvage reports for text.
bool nests_too_deeply(const ralo_runtime::json::Value& arguments);

// What a call whose arguments nest too deeply is answered with.
std::string too_deep_reason();

}  // namespace ralo_ai::json_salvage
