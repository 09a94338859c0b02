/*
 * Builds a read error's full message once, at construction, with the position only if there is
 * one.
 */
#include "ralo_runtime/json/error.hpp"

#include <fmt/format.h>

namespace ralo_runtime::json {
namespace {

std::string with_position(const std::string& text, const std::optional<Position>& p) {
    if (!p) return text;
    return fmt::format("{} at line {} column {}", text, p->line, p->column);
}

}  // namespace

// The base is built before the members, so `text` is still whole when the message copies it.
ReadError::ReadError(std::string text, std::optional<Position> position)
    : Error(with_position(text, position)), text_(std::move(text)), position_(position) {}

}  // namespace ralo_runtime::json
