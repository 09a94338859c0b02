#pragma once

// A service refuses a request that carries an image it does not take (any
// image for a model whose input kinds lack "image"; for the others an image
// of a media type or size its service does not document, or images over
// its total for one request), and a conversation keeps its images: every
// later request would be refused too. So each such image a request would
// carry (in a user message, a tool result, or the provider items a remote
// compaction kept) goes as a short text that says which image was left out
// and why; the stored conversation keeps the image, and a model that takes
// it gets it. The stream dispatch applies this to every model call.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <optional>
#include <string_view>

namespace ralo_ai::api {

// The text sent in place of an image to a model that takes text only.
inline constexpr std::string_view kImageLeftOut = "[image left out: the model takes text only]";

// Whether `target`'s input kinds name "image".
bool takes_images(const model::Model& target);

// The context with a note in place of each image `target`'s service would
// refuse (image_limits): all of them when it takes text only; when the
// images together are over the total of one request, the newest are kept.
// Nothing when every image goes or the context holds none.
std::optional<types::Context> fitted_image_context(const types::Context& context, const model::Model& target);

}  // namespace ralo_ai::api
