#pragma once

#include "ralo_runtime/error.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace ralo_runtime::json {

// A place in JSON text: 1-based line; the column counts the bytes of that
// line up to and including the byte the reader stood on (0 before the first).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// The reader's text for objects and arrays nested past its limit.
inline constexpr const char* kTooDeepText = "recursion limit exceeded";

// A failed parse or typed read. `text()` is the reader's message alone;
// the error's message (`what()`) appends " at line {} column {}" when the
// value was read from text at a known position.
class ReadError : public Error {
public:
    explicit ReadError(std::string text, std::optional<Position> position = std::nullopt);

    const std::string& text() const noexcept { return text_; }
    const std::optional<Position>& position() const noexcept { return position_; }
    // The text nests deeper than the reader takes: valid JSON as far as it
    // was read, refused for its depth alone.
    bool too_deep() const noexcept { return text_ == kTooDeepText; }

    // The same error without its position.
    ReadError without_position() const { return ReadError(text_); }

private:
    std::string text_;
    std::optional<Position> position_;
};

}  // namespace ralo_runtime::json
