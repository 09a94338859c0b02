#pragma once

// What each service documents that it takes of an image: its media types,
// the size of one image and the size of all the images of one request. A
// request that breaks one of them is refused, and a conversation keeps its
// images, so every later request would be refused too; the request step
// (image_input) sends a note in place of each image outside these limits.

#include <cstdint>
#include <span>
#include <string_view>

namespace ralo_ai::api {

// How a service counts an image's bytes: the bytes the image is made of
// (base64 decoded), or the base64 text the request carries.
enum class ImageMeasure { decoded, sent };

struct ImageLimits {
    // The media types the service names, compared exactly.
    std::span<const std::string_view> media_types;
    // The largest one image, counted as `per_image_measure` says.
    std::uint64_t per_image = 0;
    ImageMeasure per_image_measure = ImageMeasure::decoded;
    // The largest sum of the base64 text of the images one request carries.
    std::uint64_t per_request = 0;
    // Whether the API sends a tool result's images (the others send a text
    // in their place, so those images take nothing of the request).
    bool result_images = false;
};

// The limits of the service behind `api`; for an API whose service
// documents none, the narrowest of the others.
const ImageLimits& image_limits(std::string_view api);

}  // namespace ralo_ai::api
