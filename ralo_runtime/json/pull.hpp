#pragma once

// A pull reader of strict JSON: the caller walks the text value by value
// and nothing is built, so a reader that wants a few fields of a large text
// pays for checking it, not for a document. Written on the same scanner as
// the document parser: it accepts and rejects exactly the texts
// parse_document does, with the same errors and positions, provided the
// whole text is walked (every value read or skipped, then `finish`).
//
// A key repeated in one object is met as often as it is written; a reader
// that wants the document's reading keeps the last value.

#include "ralo_runtime/json/scan.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ralo_runtime::json {

class PullReader : Scanner {
public:
    explicit PullReader(std::string_view text, int max_depth = kMaxDepth) noexcept
        : Scanner(text), max_depth_(max_depth) {}

    // The kind of the next value (white space before it is skipped).
    ValueKind peek_kind() {
        ws();
        return value_kind();
    }

    // At an object: enters it. Then `next_key` gives each key in turn, the
    // reader standing at its value, which must be read or skipped before
    // the next key; nothing once the object is closed.
    void begin_object();
    std::optional<std::string_view> next_key(std::string& scratch);

    // At an array: enters it. `next_element` is true while an element
    // follows, which must be read or skipped before asking again.
    void begin_array();
    bool next_element();

    // Scalars, each at a value of its kind (see peek_kind). A string is a
    // view of the text when it holds no escape, else decoded into `scratch`.
    std::string_view string(std::string& scratch) {
        ws();
        return string_view(scratch);
    }
    Number number() {
        ws();
        return Scanner::number();
    }
    bool boolean() {
        ws();
        return Scanner::boolean();
    }
    void null() {
        ws();
        literal("null");
    }

    // Reads the next value whole, whatever it is; its text.
    std::string_view skip();

    // After the outermost value: only white space may follow.
    void finish();

private:
    int max_depth_;
    int depth_ = 0;
    // The container just entered has not given its first key or element.
    bool first_ = false;
    std::string scratch_;
};

}  // namespace ralo_runtime::json
