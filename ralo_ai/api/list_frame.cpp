/*
 * Splits a finished request body around its empty list, and tells whether the model's or the
 * call's parameters set given fields.
 */
#include "ralo_ai/api/list_frame.hpp"

namespace ralo_ai::api {

std::optional<ListFrame> split_at_list(std::string_view frame, std::string_view lead) {
    const std::size_t open = lead.size();
    if (frame.size() < open + 2 || frame.substr(0, open) != lead || frame.substr(open, 2) != "[]") return std::nullopt;
    // With lead {"a": the frame {"a":[],"b":1} gives head {"a":[ and tail ],"b":1}.
    return ListFrame{std::string(frame.substr(0, open + 1)), std::string(frame.substr(open + 1))};
}

bool params_set_any(const model::Model& model, const stream::StreamOptions& options,
                    std::initializer_list<std::string_view> keys) {
    for (const std::string_view key : keys) {
        const std::string name(key);
        if (model.sampling_params.contains(name) || options.extra_params.contains(name)) return true;
    }
    return false;
}

}  // namespace ralo_ai::api
