/*
 * Turns a string into its index in a caller's list of names and uses that to judge the tag of a
 * tagged object. Members can be fed in one at a time, or a finished object is walked whole before
 * the result is asked for.
 */
#include "ralo_runtime/json/read.hpp"

namespace ralo_runtime::json {

std::string count_elements(std::size_t n) {
    return n == 1 ? "1 element" : std::to_string(n) + " elements";
}

std::size_t read_variant(const Node& n, std::span<const std::string_view> names) {
    if (!n.is_string()) n.fail_type("variant identifier");
    const std::string_view s = n.string_view();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == s) return i;
    }
    n.fail_unknown_variant(s, names);
}

void TagScanner::member(std::string_view key, const Node& value) {
    if (key != key_) return;
    // Tested before the value is read, so a repeated tag counts as a duplicate even when its value
    // names no variant.
    if (variant_) value.fail_at_key("duplicate field `" + std::string(key_) + "`");
    variant_ = read_variant(value, names_);
}

std::size_t TagScanner::finish(const Node& object) const {
    if (!variant_) object.fail_missing(key_);
    return *variant_;
}

std::size_t read_tag(const Node& object, std::string_view tag_key, std::span<const std::string_view> names,
                     std::string_view expected) {
    if (!object.is_object()) object.fail_type(expected);
    TagScanner scan(tag_key, names);
    object.for_each_member(
        [&](std::size_t, std::string_view key, const Node& value) { scan.member(key, value); });
    return scan.finish(object);
}

}  // namespace ralo_runtime::json
