/*
 * Decides which type a YAML scalar has from its tag and its text. resolve_plain tries null, bool,
 * int and float in that order and falls back to string. as_string and as_bool look at the tag
 * first, because quoting or an explicit tag can override what the text looks like, and return
 * nullopt for nodes that are not scalars.
 */
#include "ralo_coding/yaml_scalar.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>

namespace ralo_coding::yaml_scalar {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// An empty string fails, which is what keeps a bare "0x" or "+" from counting as a number.
bool all_of_set(std::string_view s, std::string_view set) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}

constexpr std::string_view kDigits = "0123456789";

bool is_int(std::string_view s) {
    if (s.starts_with("0o")) return all_of_set(s.substr(2), "01234567");
    if (s.starts_with("0x")) return all_of_set(s.substr(2), "0123456789abcdefABCDEF");
    // The sign is stripped after the prefix checks, so it goes with decimal digits alone: "-12" is
    // an int, while "-0x1F" stops at the x and ends up a string.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of_set(s, kDigits);
}

bool is_float(std::string_view s) {
    static constexpr std::array<std::string_view, 6> specials{".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF"};
    std::string_view unsigned_part = s;
    if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
    for (std::size_t i = 0; i < specials.size(); ++i) {
        // NaN takes no sign; infinity may have one.
        if (i < 3 ? s == specials[i] : unsigned_part == specials[i]) return true;
    }
    // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    std::string_view r = unsigned_part;
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < r.size() && r[i] == '.') {
        ++i;
        while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the dot: "1." and ".5" pass, "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
        ++i;
        if (i < r.size() && (r[i] == '-' || r[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < r.size() && kDigits.find(r[i]) != std::string_view::npos) ++i, ++exp_digits;
        // An exponent mark needs digits after it, so "1e" is not a float while "1e-3" is.
        if (exp_digits == 0) return false;
    }
    // Leftover text rules the number out, as in "1.2.3".
    return i == r.size();
}

std::optional<bool> bool_text(std::string_view s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

}  // namespace

Kind resolve_plain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::Null;
    if (bool_text(s)) return Kind::Bool;
    // Must come before is_float, which also accepts plain digits such as "12".
    if (is_int(s)) return Kind::Int;
    if (is_float(s)) return Kind::Float;
    return Kind::String;
}

std::optional<std::string> as_string(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    // "!" marks a quoted (non-plain) scalar: always a string.
    if (tag == "!" || tag == kStrTag) return node.Scalar();
    // Without this, "!!bool yes" would come back as a string, since "yes" is not one of the
    // accepted bool spellings.
    if (tag == kBoolTag) return std::nullopt;
    if (resolve_plain(node.Scalar()) == Kind::String) return node.Scalar();
    return std::nullopt;
}

std::optional<bool> as_bool(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    const std::string& tag = node.Tag();
    // A quoted "true" is text, not a boolean.
    if (tag == "!" || tag == kStrTag) return std::nullopt;
    return bool_text(node.Scalar());
}

}  // namespace ralo_coding::yaml_scalar
