#pragma once

// A model whose input kinds lack "image" refuses a request that carries an
// image, and a conversation keeps its images: every later request would be
// refused too. So each image such a request would carry (in a user
// message, a tool result, or the provider items a remote compaction kept)
// goes as a short text that says it was left out; the stored conversation
// keeps the image, and a model that takes images gets it. The stream
// dispatch applies this to every model call.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <optional>
#include <string_view>

namespace ralo_ai::api {

// The text sent in place of an image to a model that takes text only.
inline constexpr std::string_view kImageLeftOut = "[image left out: the model takes text only]";

// Whether `target`'s input kinds name "image".
bool takes_images(const model::Model& target);

// The context with each image replaced by kImageLeftOut when `target` takes
// text only; nothing when it takes images or the context holds none.
std::optional<types::Context> text_only_context(const types::Context& context, const model::Model& target);

}  // namespace ralo_ai::api
