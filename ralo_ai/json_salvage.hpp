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

// How argument text read.
struct Reading {
    // The text is one whole JSON value (blank text counts as {}).
    bool whole = true;
    // The text nests deeper than kMaxArgumentDepth, whole or cut off.
    bool too_deep = false;
};

// The JSON value of `text`: blank text gives {}; valid JSON is returned as
// parsed; text cut off inside a string, after a separator or with brackets
// open is repaired (string closed, dangling backslash, comma or key-colon
// dropped, closers appended innermost first) and parsed again. Mismatched
// brackets, text that still does not parse, or a value nested deeper than
// kMaxArgumentDepth give nothing. A lone surrogate escape reads as U+FFFD.
// With `reading`, it tells whether the text was whole and whether it nests
// too deeply, so that the caller can say why instead of taking a repair or
// empty arguments as what the model meant.
std::optional<ralo_runtime::json::Value> parse_salvage(std::string_view text, Reading* reading = nullptr);

// Whether arguments a provider sent as a value nest deeper than
// kMaxArgumentDepth, as parse_salvage reports for text.
bool nests_too_deeply(const ralo_runtime::json::Value& arguments);

// What a call whose arguments nest too deeply is answered with.
std::string too_deep_reason();

// What a call whose argument text was not whole JSON is answered with:
// `repaired` when the text read as JSON cut off, else as no JSON at all.
std::string broken_reason(bool repaired);

}  // namespace ralo_ai::json_salvage
