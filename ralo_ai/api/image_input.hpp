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

#include <cstdint>
#include <optional>
#include <vector>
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

struct ImageLimits;  // ralo_ai/api/image_limits.hpp

// The images of a growing conversation's messages as fitted_image_context
// weighs them, for a caller that keeps it from request to request and adds
// only the messages that are new: each image's data is read once.
class ImageFitScan {
public:
    explicit ImageFitScan(const model::Model& target);

    // The images of the next message.
    void add(const types::Message& message);
    // Whether fitted_image_context leaves every image as it is in a context
    // of the messages added and `replacement_history`.
    bool keeps_all(const std::optional<std::vector<types::Json>>& replacement_history) const;

private:
    struct Image {
        std::uint64_t sent_size;
        bool in_result;
        bool refused;  // by its service, whatever the others
    };
    bool takes_images_;
    const ImageLimits* limits_;  // a table entry, never owned
    std::vector<Image> images_;
};

}  // namespace ralo_ai::api
