#pragma once

// Typed readers of the model record and its parts on the shared JSON reader,
// for the catalog reader and the user models file.

#include <map>
#include <string>

#include "ralo_ai/model.hpp"
#include "ralo_runtime/json/read.hpp"

namespace ralo_ai::model {

// A JSON object read as a map ordered by key bytes; a key given twice keeps
// its last value. Anything else fails with "invalid type: ..., expected a map".
template <class T>
std::map<std::string, T> read_map(const ralo_runtime::json::Node& node) {
    if (!node.is_object()) node.fail_type("a map");
    std::map<std::string, T> out;
    node.for_each_member([&](std::size_t, std::string_view key, const ralo_runtime::json::Node& value) {
        out.insert_or_assign(std::string(key), ralo_runtime::json::read<T>(value));
    });
    return out;
}

// Reads a model; throws `ralo_runtime::json::ReadError`.
Model read_model(const ralo_runtime::json::Node& node);

}  // namespace ralo_ai::model

namespace ralo_runtime::json {

template <>
struct Decode<ralo_ai::model::ModelCostTier> {
    static ralo_ai::model::ModelCostTier read(const Node& n);
};
template <>
struct Decode<ralo_ai::model::ModelCost> {
    static ralo_ai::model::ModelCost read(const Node& n);
};
template <>
struct Decode<ralo_ai::model::PromptCache> {
    static ralo_ai::model::PromptCache read(const Node& n);
};
template <>
struct Decode<ralo_ai::model::OpenAICompat> {
    static ralo_ai::model::OpenAICompat read(const Node& n);
};

}  // namespace ralo_runtime::json
