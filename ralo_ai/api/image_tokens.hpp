#pragma once

// What an image costs in a request, as the service behind each API counts
// it: by its pixels, which the engine reads from the image's own header
// (PNG, JPEG, GIF, WebP). Anthropic counts about width × height / 750 once
// the image is fitted within 1568 px; OpenAI 85 tokens and 170 a 512-px
// tile once fitted within 2048 px and its short side within 768 px; Gemini
// 258 for an image within 384 px and 258 a 768-px tile otherwise, once
// fitted within 3072 px. An image
// whose header cannot be read is guessed at kUnreadImageTokens.

#include "ralo_ai/types.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ralo_ai::api {

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The pixel size an image's base64 text declares in its header, read
// without decoding the rest; none for another format, a header cut short
// or a size of 0.
std::optional<ImageSize> image_size(std::string_view base64);

// How a service counts images.
enum class ImageRule : std::uint8_t {
    Pixels,   // Anthropic, and Claude on Bedrock
    Tiles512, // OpenAI chat completions and Responses
    Tiles768, // Gemini
    Largest,  // a service that documents none: the largest of the three
};

ImageRule image_rule(std::string_view api) noexcept;

inline constexpr std::uint64_t kUnreadImageTokens = 400;

// The tokens an image of `size` costs under `rule`.
std::uint64_t image_tokens(ImageRule rule, std::optional<ImageSize> size) noexcept;

// The tokens the images of `context` cost on `api`: those of user
// messages, and those of tool results where the API sends them as images
// (the others send a short note in their place, counted here too). A
// request whose ledger vouches for its messages is read from the ledger's
// tally, without a walk of the history.
std::uint64_t request_image_tokens(const types::Context& context, std::string_view api);

// The number of images `context` holds, in user messages and tool results.
std::uint64_t request_image_count(const types::Context& context) noexcept;

// The images of one message under every rule: what a request's ledger sums
// as its messages join.
types::ImageTally message_image_tally(const types::Message& message);
void add_tally(types::ImageTally& into, const types::ImageTally& more) noexcept;

}  // namespace ralo_ai::api
