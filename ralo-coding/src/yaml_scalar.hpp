#pragma once

// The YAML 1.2 core-schema reading of a front-matter scalar. The YAML
// library hands back every scalar as untyped text; this decides whether a
// value is a string, a boolean or something else.

#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace ralo_coding::yaml_scalar {

enum class Kind { Null, Bool, Int, Float, String };

// The type a plain (unquoted, untagged) scalar resolves to.
Kind resolve_plain(std::string_view text);

// The text of `node` when it is a string scalar: quoted, tagged "!!str", or
// plain text that the core schema does not read as anything else. Other
// tags are looked through and the text typed as if plain.
std::optional<std::string> as_string(const YAML::Node& node);

// The value of `node` when it is a boolean scalar.
std::optional<bool> as_bool(const YAML::Node& node);

}  // namespace ralo_coding::yaml_scalar
