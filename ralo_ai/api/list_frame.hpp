#pragma once

// A request body whose conversation is one JSON list among fields that do
// not depend on it message by message, for RequestMemo::compose to write:
// the body is written once with the list empty and split at the list's
// brackets, and compose writes the list's items between the two halves,
// converting only the messages new since the last request.

#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api {

struct ListFrame {
    std::string head;  // the body up to and with the list's "["
    std::string tail;  // from the list's "]" to the end
};

// `frame`, a compact body with the list empty, split at the list, which is
// the value right after `lead` (the body's first bytes up to it); nothing
// when the body does not read so.
std::optional<ListFrame> split_at_list(std::string_view frame, std::string_view lead);

// Whether the model's sampling parameters or the call's extra parameters
// set one of `keys`: a field they set replaces the body's own where it
// stands, so a frame split at it would not be the body sent.
bool params_set_any(const model::Model& model, const stream::StreamOptions& options,
                    std::initializer_list<std::string_view> keys);

}  // namespace ralo_ai::api
