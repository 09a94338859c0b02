#pragma once

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/node.hpp"

#include <cstddef>
#include <optional>

namespace ralo_runtime::json {

// Where a value stood in its text: its first byte, its last byte, and for a
// member of an object the closing quote of its key (otherwise line 1
// column 0).
struct Span {
    Position start;
    Position end;
    Position key;
};

// The span of `target`, a value inside `source.root`; with `member`, the
// span of that element or member of `target` instead. Found by walking the
// (already parsed) text again, so it costs a pass over the text: meant for
// error reports only. Nothing when `target` is not part of the source.
std::optional<Span> locate(const Source& source, const Value& target, std::optional<std::size_t> member = {});

}  // namespace ralo_runtime::json
