#pragma once

// Reading skill front matter: the top-level mapping of one YAML document, and
// the YAML 1.2 core-schema typing of its scalars. The parser hands back every
// scalar as untyped text; this decides whether a value is a string, a boolean
// or something else.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_coding::yaml_scalar {

enum class Kind { Null, Bool, Int, Float, String };

// One scalar as written: its tag in full ("tag:yaml.org,2002:str" for
// "!!str"), "?" when an untagged plain scalar, "!" when an untagged quoted or
// block one; and its text.
struct Scalar {
    std::string tag;
    std::string text;
};

// A mapping's entries by key text: the first value of each scalar key, none
// where the value is a sequence or a mapping. Aliases are followed.
using Entries = std::map<std::string, std::optional<Scalar>, std::less<>>;

// The entries of `yaml` when it holds exactly one document whose root is a
// mapping; none when it does not parse, holds no document or several, or its
// root is something else.
std::optional<Entries> read_root_mapping(std::string_view yaml);

// The type a plain (unquoted, untagged) scalar resolves to.
Kind resolve_plain(std::string_view text);

// The text of `scalar` when it is a string: quoted, tagged "!!str", or plain
// text that the core schema does not read as anything else. Other tags are
// looked through and the text typed as if plain.
std::optional<std::string> as_string(const Scalar& scalar);

// The value of `scalar` when it is a boolean.
std::optional<bool> as_bool(const Scalar& scalar);

}  // namespace ralo_coding::yaml_scalar
