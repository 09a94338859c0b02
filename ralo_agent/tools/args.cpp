/*
 * Every typed reader goes through one lookup that yields null for an absent key, so a single type
 * check covers both missing and mistyped arguments.
 */
#include "ralo_agent/tools/args.hpp"

#include <cmath>
#include <limits>

namespace ralo_agent::tools::args {

std::optional<std::uint64_t> count(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    // Settled before the cast below, which is undefined for NaN and out-of-range values.
    if (std::isnan(d) || d <= 0) return 0;
    // 2^64 as a double; anything at or above it saturates.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

const Json& member(const Json& args, std::string_view key) {
    // Static, so the returned reference outlives the call; a found member lives only as long as
    // `args`.
    static const Json null_value;
    if (!args.is_object()) return null_value;
    const auto it = args.find(std::string(key));
    return it == args.end() ? null_value : *it;
}

std::optional<std::string> string_of(const Json& args, std::string_view key) {
    const Json& v = member(args, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::string string_or(const Json& args, std::string_view key, std::string_view fallback) {
    auto s = string_of(args, key);
    return s ? std::move(*s) : std::string(fallback);
}

bool bool_or(const Json& args, std::string_view key, bool fallback) {
    const Json& v = member(args, key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

std::uint64_t count_or(const Json& args, std::string_view key, std::uint64_t fallback) {
    // Only non-numbers take the fallback: -3 still gives 0, and 2.9 gives 2.
    return count(member(args, key)).value_or(fallback);
}

}  // namespace ralo_agent::tools::args
