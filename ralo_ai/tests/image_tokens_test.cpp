// An image is counted as its service counts it, from the pixel size its
// own header declares: every format the services take, headers deep in a
// file, sizes × each service's rule, and a request's images on each API
// (a tool result's images where the API sends them as text).

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_ai/api/reply_room.hpp"

#include "ralo_runtime/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ralo_ai::image_tokens_testing {

using api::ImageRule;
using api::ImageSize;

std::string be(std::uint32_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
std::string le(std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The first bytes of an image of each format, of `w` × `h` pixels, and a
// tail that stands for its pixels.
std::string png(std::uint32_t w, std::uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + be(13, 4) + "IHDR" + be(w, 4) + be(h, 4) + std::string(64, 'x');
}
std::string gif(std::uint32_t w, std::uint32_t h) { return "GIF89a" + le(w, 2) + le(h, 2) + std::string(64, 'x'); }
// A JFIF segment, a long metadata segment (as a camera writes), fill bytes
// and then the frame.
std::string jpeg(std::uint32_t w, std::uint32_t h) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xE0" + be(16, 2) + std::string("JFIF\0", 5) + std::string(9, '\x01');
    out += "\xFF\xE1" + be(40000, 2) + std::string(39998, 'm');
    out += "\xFF\xFF\xC2" + be(17, 2) + "\x08" + be(h, 2) + be(w, 2) + std::string(10, '\x11');
    return out + std::string(64, 'x');
}
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
    return "RIFF" + le(1000, 4) + "WEBPVP8X" + le(10, 4) + std::string(4, '\0') + le(w - 1, 3) + le(h - 1, 3) +
           std::string(64, 'x');
}
std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
    return "RIFF" + le(1000, 4) + "WEBPVP8L" + le(100, 4) + "\x2F" + le((w - 1) | ((h - 1) << 14), 4) +
           std::string(64, 'x');
}
std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
    return "RIFF" + le(1000, 4) + "WEBPVP8 " + le(100, 4) + std::string("\x10\x02\x00\x9D\x01\x2A", 6) + le(w, 2) +
           le(h, 2) + std::string(64, 'x');
}

std::string b64(const std::string& bytes) { return ralo_runtime::base64_encode(bytes); }

TEST(ImageTokens, TheSizeIsReadFromEachFormatsHeader) {
    struct Format {
        const char* name;
        std::string (*make)(std::uint32_t, std::uint32_t);
        std::size_t cut_from_end;  // where a cut leaves the size unread
    };
    constexpr Format kFormats[] = {{"PNG", png, 64 + 2},           {"GIF", gif, 64 + 1},
                                   {"JPEG", jpeg, 64 + 11},        {"WebP VP8X", webp_vp8x, 64 + 1},
                                   {"WebP VP8L", webp_vp8l, 64 + 1}, {"WebP VP8", webp_vp8, 64 + 1}};
    constexpr ImageSize kSizes[] = {{1, 1}, {200, 100}, {1568, 1568}, {3000, 1000}, {16383, 7}};
    for (const auto& f : kFormats) {
        for (const auto& size : kSizes) {
            SCOPED_TRACE(fmt::format("{} {}x{}", f.name, size.width, size.height));
            const std::string bytes = f.make(size.width, size.height);
            EXPECT_EQ(api::image_size(b64(bytes)), std::optional<ImageSize>(size));
            // Cut inside its header, it declares nothing.
            EXPECT_EQ(api::image_size(b64(bytes.substr(0, bytes.size() - f.cut_from_end))), std::nullopt);
        }
    }
    // Without its padding the text is read alike.
    std::string unpadded = b64(png(640, 480).substr(0, 26));
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(api::image_size(unpadded), (std::optional<ImageSize>(ImageSize{640, 480})));
    // Not an image, not base64, a size of 0, a scan before any frame.
    EXPECT_EQ(api::image_size(b64("BM" + std::string(60, 'x'))), std::nullopt);
    EXPECT_EQ(api::image_size("!!!!" + b64(png(10, 10))), std::nullopt);
    EXPECT_EQ(api::image_size(b64(png(0, 10))), std::nullopt);
    EXPECT_EQ(api::image_size(b64(std::string("\xFF\xD8\xFF\xDA", 4) + std::string(64, 'x'))), std::nullopt);
    EXPECT_EQ(api::image_size(""), std::nullopt);
}

TEST(ImageTokens, EachServiceCountsBySizeAsItDocuments) {
    struct Case {
        ImageSize size;
        std::uint64_t pixels, tiles512, tiles768;
    };
    constexpr Case kCases[] = {
        // w*h/750 within 1568 px; 85 + 170 a 512-px tile within 2048 px and
        // 768 px on the short side; 258 within 384 px, else 258 a 768-px
        // tile within 3072 px.
        {{200, 100}, 27, 255, 258},
        {{384, 384}, 197, 255, 258},
        {{1000, 1000}, 1334, 765, 516 * 2},
        {{1568, 1568}, 3279, 765, 2322},
        {{3136, 1568}, 1640, 1105, 258 * 4 * 2},
        {{4096, 2048}, 1640, 1105, 258 * 4 * 2},
        {{8000, 100}, 40, 85 + 170 * 4, 258 * 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.size.width, c.size.height));
        EXPECT_EQ(api::image_tokens(ImageRule::Pixels, c.size), c.pixels);
        EXPECT_EQ(api::image_tokens(ImageRule::Tiles512, c.size), c.tiles512);
        EXPECT_EQ(api::image_tokens(ImageRule::Tiles768, c.size), c.tiles768);
        EXPECT_EQ(api::image_tokens(ImageRule::Largest, c.size), std::max({c.pixels, c.tiles512, c.tiles768}));
    }
    for (const auto rule : {ImageRule::Pixels, ImageRule::Tiles512, ImageRule::Tiles768, ImageRule::Largest}) {
        EXPECT_EQ(api::image_tokens(rule, std::nullopt), api::kUnreadImageTokens);
    }
}

// A request with a prompt image and a read image on each API: the prompt's
// counted by the API's rule, the result's too where the API sends result
// images, else a short note; the text is the plain estimate without them.
TEST(ImageTokens, ARequestsImagesAreCountedByItsServicesRuleApartFromItsText) {
    using types::ContentBlock;
    types::Context context;
    context.system_prompt = "You are careful.";
    const std::string shot = b64(png(1568, 1568));
    context.messages.emplace_back(types::UserMessage{
        std::vector<ContentBlock>{ContentBlock::Text{"Look."}, ContentBlock::Image{shot, "image/png"}}, 1});
    types::ToolResultMessage result;
    result.tool_call_id = "c1";
    result.tool_name = "read";
    result.content = {ContentBlock::Image{b64(jpeg(200, 100)), "image/jpeg"}};
    struct Api {
        const char* api;
        std::uint64_t images;
    };
    constexpr Api kApis[] = {
        {"anthropic-messages", 3279 + 27},
        {"bedrock-converse-stream", 3279 + 32},
        {"openai-completions", 765 + 32},
        {"openai-responses", 765 + 32},
        {"google-generative-ai", 2322 + 32},
        {"google-vertex", 2322 + 32},
        {"vesk-messages", 3279 + 258},
    };
    types::Context text_only;
    text_only.system_prompt = context.system_prompt;
    text_only.messages.emplace_back(types::UserMessage{std::vector<ContentBlock>{ContentBlock::Text{"Look."}}, 1});
    types::ToolResultMessage empty_result = result;
    empty_result.content.clear();
    text_only.messages.emplace_back(std::move(empty_result));
    context.messages.emplace_back(std::move(result));
    for (const auto& a : kApis) {
        SCOPED_TRACE(a.api);
        const auto parts = api::estimate_request_parts(context, a.api);
        EXPECT_EQ(parts.images, a.images);
        EXPECT_EQ(api::request_image_count(context), 2u);
        // The text part is what the request would weigh without its images,
        // but for the blocks that held them.
        const std::uint64_t plain = api::estimate_request_tokens(text_only);
        EXPECT_GE(parts.text, plain);
        EXPECT_LE(parts.text, plain + 40);
    }
}

}  // namespace ralo_ai::image_tokens_testing
