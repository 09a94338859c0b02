/*
 * Prices the images of a conversation in tokens without decoding them whole. image_size reads
 * width and height out of the base64 text through Base64Bytes, image_rule turns an API name into a
 * way of counting, and image_tokens applies that way to the size. Request totals come by two
 * routes that must agree: a walk over the messages, or the ledger's tally, built with
 * message_image_tally and add_tally, when the context vouches for one. Token sums saturate instead
 * of wrapping, so a huge total never looks small.
 */
#include "ralo_ai/api/image_tokens.hpp"

#include "ralo_ai/api/image_limits.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace ralo_ai::api {

namespace image_tokens_detail {
namespace {

using types::ContentBlock;
using types::saturating_add;

// Reads bytes of a base64 text at any offset by decoding only the groups of
// four characters that hold them, so that a header deep in a large image
// (a JPEG's frame after its metadata) costs a few groups, not the image.
class Base64Bytes {
public:
    explicit Base64Bytes(std::string_view text) : text_(text) {}

    // The byte at `offset`, or -1 past the end or at a character that is not
    // base64.
    int at(std::uint64_t offset) const noexcept {
        // Three bytes take four characters: byte 16 lies in group 5, which starts at character 20,
        // as slot 1. The text must hold no line breaks or other filler, since they would shift the
        // groups after them.
        const std::uint64_t first = offset / 3 * 4;
        if (first >= text_.size()) return -1;
        // A last group without its padding has fewer characters.
        std::array<int, 4> v{-1, -1, -1, -1};
        for (std::size_t i = 0; i < 4 && first + i < text_.size(); ++i) v[i] = value(text_[first + i]);
        const int slot = static_cast<int>(offset % 3);
        // "=" ends the text: the byte it stands for is not there.
        if (v[0] < 0 || v[1] < 0) return -1;
        // Slot 0 needs two characters, slot 1 three and slot 2 all four, so the checks stand
        // between the returns: "QQ==" still yields its first byte, (16 << 2) | (16 >> 4) = 65.
        if (slot == 0) return (v[0] << 2) | (v[1] >> 4);
        if (v[2] < 0) return -1;
        if (slot == 1) return ((v[1] & 0xF) << 4) | (v[2] >> 2);
        if (v[3] < 0) return -1;
        return ((v[2] & 0x3) << 6) | v[3];
    }
    // `n` (at most 4) bytes at `offset`, big-endian; none when one is missing.
    std::optional<std::uint32_t> big(std::uint64_t offset, int n) const noexcept {
        std::uint32_t out = 0;
        for (int i = 0; i < n; ++i) {
            const int b = at(offset + static_cast<std::uint64_t>(i));
            if (b < 0) return std::nullopt;
            out = (out << 8) | static_cast<std::uint32_t>(b);
        }
        return out;
    }
    // Takes the same arguments as big but puts the lowest byte first, so the loop starts at the
    // last one: bytes 2C 01 give 0x012C, which is 300.
    std::optional<std::uint32_t> little(std::uint64_t offset, int n) const noexcept {
        std::uint32_t out = 0;
        for (int i = n - 1; i >= 0; --i) {
            const int b = at(offset + static_cast<std::uint64_t>(i));
            if (b < 0) return std::nullopt;
            out = (out << 8) | static_cast<std::uint32_t>(b);
        }
        return out;
    }
    bool starts(std::uint64_t offset, std::string_view bytes) const noexcept {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // The cast matters for bytes above 0x7F, such as the 0x89 that opens a PNG: at gives 0
            // to 255, which a negative char would never equal. A missing byte reads as -1 and so
            // never matches.
            if (at(offset + i) != static_cast<unsigned char>(bytes[i])) return false;
        }
        return true;
    }
    // An upper bound: padding counts as bytes, so eight characters ending in "==" give 6 where 4
    // exist. Callers still have to heed the -1 from at.
    std::uint64_t decoded_size() const noexcept { return (text_.size() + 3) / 4 * 3; }

private:
    static int value(char c) noexcept {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    }
    std::string_view text_;
};

std::optional<ImageSize> sized(std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
    if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
    return ImageSize{*w, *h};
}

std::optional<ImageSize> jpeg_size(const Base64Bytes& b) {
    // Segments from the start-of-image marker on, until a start-of-frame
    // marker, which holds the size. Bounded by the data itself: each step
    // moves forward by at least two bytes.
    std::uint64_t at = 2;
    const std::uint64_t end = b.decoded_size();
    while (at + 4 <= end) {
        if (b.at(at) != 0xFF) return std::nullopt;
        int marker = b.at(at + 1);
        // Fill bytes before a marker.
        while (marker == 0xFF) {
            ++at;
            marker = b.at(at + 1);
        }
        if (marker < 0) return std::nullopt;
        // These markers stand alone with no length after them; reading one would take the next
        // segment's bytes for a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end, or scan data before any frame
        const auto length = b.big(at + 2, 2);
        if (!length || *length < 2) return std::nullopt;
        // C4, C8 and CC lie in the range of the frame markers but do not start a frame, so they
        // are stepped over by their length like other segments.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        // Marker, length and one byte of sample precision come before the size, and the height
        // comes first: hence 5 for the height and 7 for the width.
        if (frame) return sized(b.big(at + 7, 2), b.big(at + 5, 2));
        // The length counts its own two bytes but not the marker: a segment at offset 2 with
        // length 16 puts the next marker at 2 + 2 + 16 = 20.
        at += 2 + *length;
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(const Base64Bytes& b) {
    if (b.starts(12, "VP8X")) {
        const auto w = b.little(24, 3);
        const auto h = b.little(27, 3);
        if (!w || !h) return std::nullopt;
        // The file stores each side less one: a stored 799 is a width of 800.
        return sized(*w + 1, *h + 1);
    }
    if (b.starts(12, "VP8L")) {
        const auto bits = b.little(21, 4);
        if (b.at(20) != 0x2F || !bits) return std::nullopt;
        // Both sides share one 32-bit word, 14 bits each and less one, with the width in the low
        // bits.
        return sized((*bits & 0x3FFF) + 1, ((*bits >> 14) & 0x3FFF) + 1);
    }
    if (b.starts(12, "VP8 ")) {
        if (!b.starts(23, "\x9D\x01\x2A")) return std::nullopt;
        const auto w = b.little(26, 2);
        const auto h = b.little(28, 2);
        if (!w || !h) return std::nullopt;
        // The top two bits of each field are a scaling hint, not part of the size.
        return sized(*w & 0x3FFF, *h & 0x3FFF);
    }
    return std::nullopt;
}

// Rounds up without adding b - 1 to a first, a sum that could overflow.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

// `size` scaled down, keeping its aspect, so that its longer side (or, with
// `shorter`, its shorter one) is at most `most`.
ImageSize fitted(ImageSize size, std::uint32_t most, bool shorter = false) noexcept {
    const std::uint32_t side = shorter ? std::min(size.width, size.height) : std::max(size.width, size.height);
    if (side <= most) return size;
    const auto scaled = [&](std::uint32_t v) {
        // The product is taken in 64 bits because it can pass 32, and the floor of 1 keeps a very
        // thin image from losing a side. 4000 × 3000 within 1568 gives 1568 × 1176.
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * most / side));
    };
    return {scaled(size.width), scaled(size.height)};
}

std::uint64_t pixel_tokens(ImageSize s) noexcept {
    const ImageSize f = fitted(s, 1568);
    // 4000 × 3000 is fitted to 1568 × 1176, or 1843968 pixels, and costs 2459.
    return std::max<std::uint64_t>(1, ceil_div(static_cast<std::uint64_t>(f.width) * f.height, 750));
}

std::uint64_t tile512_tokens(ImageSize s) noexcept {
    const ImageSize f = fitted(fitted(s, 2048), 768, true);
    // 4000 × 3000 shrinks to 2048 × 1536, then to 1024 × 768: 2 × 2 tiles, so 85 + 170 × 4 = 765.
    return 85 + 170 * ceil_div(f.width, 512) * ceil_div(f.height, 512);
}

std::uint64_t tile768_tokens(ImageSize s) noexcept {
    if (s.width <= 384 && s.height <= 384) return 258;
    // A larger image is scaled within 3072 px first: 16 tiles at most.
    const ImageSize f = fitted(s, 3072);
    // 4000 × 3000 shrinks to 3072 × 2304: 4 × 3 tiles, so 258 × 12 = 3096.
    return 258 * ceil_div(f.width, 768) * ceil_div(f.height, 768);
}

// The note an API that sends a tool result's images as text puts in place
// of one.
constexpr std::uint64_t kResultImageNoteTokens = 32;

template <class F>
void each_image_of(const types::Message& message, F&& f) {
    message.visit([&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        const std::vector<ContentBlock>* blocks = nullptr;
        if constexpr (std::is_same_v<T, types::UserMessage>) {
            blocks = m.content.blocks_if();
        } else {
            const std::vector<ContentBlock>& all = m.content;
            blocks = &all;
        }
        if (!blocks) return;
        for (const auto& block : *blocks) {
            if (const auto* image = block.template get_if<ContentBlock::Image>()) {
                f(*image, std::is_same_v<T, types::ToolResultMessage>);
            }
        }
    });
}

template <class F>
void each_context_image(const types::Context& context, F&& f) {
    for (const auto& message : context.messages) each_image_of(message, f);
}

}  // namespace
}  // namespace image_tokens_detail

using image_tokens_detail::Base64Bytes;
using types::ContentBlock;
using types::saturating_add;
using image_tokens_detail::each_context_image;
using image_tokens_detail::each_image_of;
using image_tokens_detail::jpeg_size;
using image_tokens_detail::kResultImageNoteTokens;
using image_tokens_detail::pixel_tokens;
using image_tokens_detail::sized;
using image_tokens_detail::tile512_tokens;
using image_tokens_detail::tile768_tokens;
using image_tokens_detail::webp_size;

std::optional<ImageSize> image_size(std::string_view base64) {
    const Base64Bytes b(base64);
    if (b.starts(0, "\x89PNG\r\n\x1a\n")) {
        // The header chunk comes first in a PNG, so its name stands at byte 12 and its two
        // big-endian sizes at 16 and 20.
        if (!b.starts(12, "IHDR")) return std::nullopt;
        return sized(b.big(16, 4), b.big(20, 4));
    }
    if (b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) return sized(b.little(6, 2), b.little(8, 2));
    // RIFF wraps other formats too, so the name at byte 8 has to match as well.
    if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) return webp_size(b);
    if (b.at(0) == 0xFF && b.at(1) == 0xD8) return jpeg_size(b);
    return std::nullopt;
}

ImageRule image_rule(std::string_view api) noexcept {
    if (api == "anthropic-messages" || api == "bedrock-converse-stream") return ImageRule::Pixels;
    if (api == "openai-completions" || api == "openai-responses" || api == "openai-codex-responses" ||
        api == "azure-openai-responses") {
        return ImageRule::Tiles512;
    }
    if (api == "google-generative-ai" || api == "google-vertex") return ImageRule::Tiles768;
    // An API name not listed above takes the largest count, so that its estimate errs on the high
    // side.
    return ImageRule::Largest;
}

std::uint64_t image_tokens(ImageRule rule, std::optional<ImageSize> size) noexcept {
    if (!size) return kUnreadImageTokens;
    switch (rule) {
        case ImageRule::Pixels: return pixel_tokens(*size);
        case ImageRule::Tiles512: return tile512_tokens(*size);
        case ImageRule::Tiles768: return tile768_tokens(*size);
        case ImageRule::Largest: break;
    }
    return std::max({pixel_tokens(*size), tile512_tokens(*size), tile768_tokens(*size)});
}

namespace {

// Every rule needs an entry: message_image_tally fills one slot for each, and request_image_tokens
// reads the slot of whichever rule the API has.
constexpr ImageRule kRules[] = {ImageRule::Pixels, ImageRule::Tiles512, ImageRule::Tiles768, ImageRule::Largest};

std::uint64_t walked_image_tokens(const types::Context& context, ImageRule rule, bool result_images) {
    std::uint64_t total = 0;
    each_context_image(context, [&](const ContentBlock::Image& image, bool in_result) {
        const std::uint64_t n =
            in_result && !result_images ? kResultImageNoteTokens : image_tokens(rule, image_size(image.data));
        total = saturating_add(total, n);
    });
    return total;
}

// What `n` notes in place of tool-result images take, as the walk sums them.
std::uint64_t notes_tokens(std::uint64_t n) noexcept {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // Comparing against the divided limit avoids the overflow itself: 2^59 notes of 32 tokens
    // would wrap to 0, and give the maximum instead.
    return n > kMost / kResultImageNoteTokens ? kMost : n * kResultImageNoteTokens;
}

std::uint64_t walked_image_count(const types::Context& context) noexcept {
    std::uint64_t n = 0;
    each_context_image(context, [&](const ContentBlock::Image&, bool) { ++n; });
    return n;
}

}  // namespace

types::ImageTally message_image_tally(const types::Message& message) {
    types::ImageTally tally;
    each_image_of(message, [&](const ContentBlock::Image& image, bool in_result) {
        const auto size = image_size(image.data);
        // Tool-result images are summed apart because a tally is made before the API is known;
        // request_image_tokens later takes either their tokens or the price of their notes.
        auto& tokens = in_result ? tally.result_tokens : tally.tokens;
        ++(in_result ? tally.result_count : tally.count);
        for (const ImageRule rule : kRules) {
            auto& n = tokens[static_cast<std::size_t>(rule)];
            n = saturating_add(n, image_tokens(rule, size));
        }
    });
    return tally;
}

void add_tally(types::ImageTally& into, const types::ImageTally& more) noexcept {
    into.count = saturating_add(into.count, more.count);
    into.result_count = saturating_add(into.result_count, more.result_count);
    for (std::size_t i = 0; i < into.tokens.size(); ++i) {
        into.tokens[i] = saturating_add(into.tokens[i], more.tokens[i]);
        into.result_tokens[i] = saturating_add(into.result_tokens[i], more.result_tokens[i]);
    }
}

std::uint64_t request_image_tokens(const types::Context& context, std::string_view api) {
    const ImageRule rule = image_rule(api);
    const bool result_images = image_limits(api).result_images;
    if (const auto* ledger = context.vouched()) {
        // The builder tallied each message's images once, as it joined.
        const auto& t = ledger->images;
        const auto r = static_cast<std::size_t>(rule);
        const std::uint64_t results =
            result_images ? t.result_tokens[r] : notes_tokens(t.result_count);
        const std::uint64_t total = saturating_add(t.tokens[r], results);
        // Debug builds walk the history again to check the ledger; with NDEBUG defined the
        // shortcut costs no walk. A change to how the walk counts must therefore be made in the
        // tally too.
        assert(total == walked_image_tokens(context, rule, result_images));
        return total;
    }
    return walked_image_tokens(context, rule, result_images);
}

std::uint64_t request_image_count(const types::Context& context) noexcept {
    if (const auto* ledger = context.vouched()) {
        const std::uint64_t n = saturating_add(ledger->images.count, ledger->images.result_count);
        assert(n == walked_image_count(context));
        return n;
    }
    return walked_image_count(context);
}

}  // namespace ralo_ai::api
