/*
 * Walks strict JSON text with one forward cursor, checking the grammar as it goes and keeping only
 * a nesting count. Opening a container sets a flag that the next request for a key or element
 * consumes; one flag serves every level because it is spent before a nested value is entered.
 * Those requests also consume the closing bracket, so a container must be drained before its
 * parent goes on.
 */
#include "ralo_runtime/json/pull.hpp"

namespace ralo_runtime::json {

void PullReader::begin_object() {
    ws();
    // Checked before the bracket is stepped over, so a depth error points at the bracket.
    enter(depth_ + 1, max_depth_);
    ++depth_;
    ++i_;
    first_ = true;
}

std::optional<std::string_view> PullReader::next_key(std::string& scratch) {
    if (first_) {
        first_ = false;
        ws();
        if (!eof() && peek() == '}') {
            ++i_;
            --depth_;
            return std::nullopt;
        }
    } else if (after_element('}', "EOF while parsing an object", "expected `,` or `}`")) {
        --depth_;
        return std::nullopt;
    }
    std::string_view key;
    // The key may lie in `scratch`, so it holds only until that buffer is reused.
    member_key([&] { key = string_view(scratch); });
    return key;
}

void PullReader::begin_array() {
    ws();
    enter(depth_ + 1, max_depth_);
    ++depth_;
    ++i_;
    first_ = true;
}

bool PullReader::next_element() {
    if (first_) {
        first_ = false;
        ws();
        if (!eof() && peek() == ']') {
            ++i_;
            --depth_;
            return false;
        }
        return true;
    }
    if (after_element(']', "EOF while parsing a list", "expected `,` or `]`")) {
        --depth_;
        return false;
    }
    return true;
}

std::string_view PullReader::skip() {
    ws();
    const std::size_t begin = i_;
    switch (value_kind()) {
        case ValueKind::Object:
            begin_object();
            while (next_key(scratch_)) skip();
            break;
        case ValueKind::Array:
            begin_array();
            while (next_element()) skip();
            break;
        case ValueKind::String:
            string_view(scratch_);
            break;
        case ValueKind::Number:
            skip_number();
            break;
        case ValueKind::Bool:
            Scanner::boolean();
            break;
        case ValueKind::Null:
            literal("null");
            break;
    }
    // Leading white space is left out, and a string keeps its quotes.
    return s_.substr(begin, i_ - begin);
}

void PullReader::finish() {
    ws();
    if (i_ < s_.size()) fail_at("trailing characters", i_);
}

}  // namespace ralo_runtime::json
