#include "ralo_ai/api/image_input.hpp"

#include "ralo_ai/api/image_limits.hpp"
#include "ralo_ai/auth/jwt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ralo_ai::api {
namespace {

using types::ContentBlock;
using types::Json;

constexpr std::string_view kDataUrlMark = ";base64,";

// One image of a context as a request would carry it, in the order the
// context holds them (kept items first, then the messages).
struct Seen {
    std::string_view mime_type;
    std::string_view data;
    bool in_result = false;
    // A kept part that points at its image by a URL other than a data URL:
    // nothing to measure, and the service fetches it itself.
    bool by_url = false;
};

// A Responses image part of a kept message item.
bool is_image_part(const Json& part) {
    if (!part.is_object()) return false;
    const auto type = part.find("type");
    return type != part.end() && *type == "input_image";
}

// The media type and base64 text of a kept image part, whose "image_url"
// is the data URL the request builder made.
Seen kept_image(const Json& part) {
    const auto url = part.find("image_url");
    if (url == part.end() || !url->is_string()) return Seen{{}, {}, false, true};
    const std::string_view text = url->get_ref<const std::string&>();
    const auto mark = text.find(kDataUrlMark);
    if (!text.starts_with("data:") || mark == std::string_view::npos) return Seen{{}, {}, false, true};
    return Seen{text.substr(5, mark - 5), text.substr(mark + kDataUrlMark.size()), false, false};
}

// Calls `f(Seen)` for each image of the kept items, in order.
template <class F>
void each_kept_image(const std::optional<std::vector<Json>>& replacement_history, F&& f) {
    if (!replacement_history) return;
    for (const Json& item : *replacement_history) {
        if (!item.is_object()) continue;
        const auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const Json& part : *content) {
            if (is_image_part(part)) f(kept_image(part));
        }
    }
}

// Calls `f(Seen)` for each image of one message, in order.
template <class F>
void each_message_image(const types::Message& message, F&& f) {
    const auto blocks_of = [&](const std::vector<ContentBlock>& blocks, bool in_result) {
        for (const auto& block : blocks) {
            if (const auto* image = block.get_if<ContentBlock::Image>()) f(Seen{image->mime_type, image->data, in_result});
        }
    };
    if (const auto* user = message.get_if<types::UserMessage>()) {
        if (const auto* blocks = user->content.blocks_if()) blocks_of(*blocks, false);
    } else if (const auto* result = message.get_if<types::ToolResultMessage>()) {
        blocks_of(result->content, true);
    }
}

// Calls `f(Seen)` for each image of `context`, in order.
template <class F>
void each_image(const types::Context& context, F&& f) {
    each_kept_image(context.replacement_history, f);
    for (const auto& message : context.messages) each_message_image(message, f);
}

// The images of one request, newest first, against its service's total:
// each that goes takes its part of it, and once one would bring the
// request over it, that one and every older one stay out.
class RequestTotal {
public:
    explicit RequestTotal(const ImageLimits& limits) : limits_(limits) {}
    // Whether an image of `size` (as sent), older than those counted so far
    // and not refused alone, still goes.
    bool takes(std::uint64_t size, bool in_result) {
        if (in_result && !limits_.result_images) return true;
        full_ = full_ || used_ + size > limits_.per_request;
        if (!full_) used_ += size;
        return !full_;
    }

private:
    const ImageLimits& limits_;
    std::uint64_t used_ = 0;
    bool full_ = false;
};

// Sizes as the notes write them: megabytes of 10^6 bytes, as the services
// write their limits; an image just over a limit in bytes, so the note
// never reads "5.0 MB is over the 5 MB".
std::string limit_text(std::uint64_t bytes) { return fmt::format("{:g} MB", static_cast<double>(bytes) / 1e6); }
std::string size_text(std::uint64_t bytes, std::uint64_t limit) {
    const std::string rounded = fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    if (bytes > limit && rounded == fmt::format("{:.1f} MB", static_cast<double>(limit) / 1e6)) {
        return fmt::format("{} bytes", bytes);
    }
    return rounded;
}

// A media type as a note names it: a stored conversation may hold any
// text there, so a long one is cut.
std::string shown_type(std::string_view mime_type) {
    constexpr std::size_t kLongest = 64;
    if (mime_type.empty()) return "an empty media type";
    if (mime_type.size() <= kLongest) return std::string(mime_type);
    return fmt::format("{}…", mime_type.substr(0, kLongest));
}

// The one form of every note.
std::string left_out(std::string_view why) { return fmt::format("[image left out: {}]", why); }

// Why `image` alone cannot go to a service with `limits`: nothing when it
// can.
std::optional<std::string> refusal(const Seen& image, const ImageLimits& limits) {
    const auto bytes = auth::base64_decode(image.data, auth::Base64Alphabet::standard, auth::Base64Padding::required);
    if (!bytes) return left_out("its data is not base64");
    if (bytes->empty()) return left_out("it holds no data");
    if (std::find(limits.media_types.begin(), limits.media_types.end(), image.mime_type) == limits.media_types.end()) {
        return left_out(fmt::format("{} is not a type this model's service takes", shown_type(image.mime_type)));
    }
    const bool sent = limits.per_image_measure == ImageMeasure::sent;
    const std::uint64_t size = sent ? image.data.size() : bytes->size();
    if (size > limits.per_image) {
        return left_out(fmt::format("this {} is {}{}, over the {} this model's service takes per image",
                                    shown_type(image.mime_type), size_text(size, limits.per_image), sent ? " as sent" : "",
                                    limit_text(limits.per_image)));
    }
    return std::nullopt;
}

// The note for each image of `images` (nothing for one that goes): those
// the service refuses alone, then, newest first, each that would bring the
// request's images over its total together with every older one.
std::vector<std::optional<std::string>> notes_for(const std::vector<Seen>& images, const model::Model& target) {
    std::vector<std::optional<std::string>> notes(images.size());
    if (!takes_images(target)) {
        std::fill(notes.begin(), notes.end(), std::string(kImageLeftOut));
        return notes;
    }
    const auto& limits = image_limits(target.api);
    RequestTotal total(limits);
    for (std::size_t i = images.size(); i-- > 0;) {
        if (images[i].by_url) continue;
        notes[i] = refusal(images[i], limits);
        if (notes[i]) continue;
        const std::uint64_t size = images[i].data.size();
        if (!total.takes(size, images[i].in_result)) {
            notes[i] = left_out(fmt::format(
                "this {} ({} as sent) would bring the request's images over the {} this model's service takes "
                "in one request; newer images are kept",
                shown_type(images[i].mime_type), size_text(size, limits.per_request), limit_text(limits.per_request)));
        }
    }
    return notes;
}

}  // namespace

bool takes_images(const model::Model& target) {
    return std::find(target.input.begin(), target.input.end(), "image") != target.input.end();
}

ImageFitScan::ImageFitScan(const model::Model& target)
    : takes_images_(takes_images(target)), limits_(&image_limits(target.api)) {}

void ImageFitScan::add(const types::Message& message) {
    each_message_image(message, [&](const Seen& seen) {
        // A refusal of the image alone depends on nothing else: read once.
        const bool refused = takes_images_ && refusal(seen, *limits_).has_value();
        images_.push_back(Image{seen.data.size(), seen.in_result, refused});
    });
}

bool ImageFitScan::keeps_all(const std::optional<std::vector<types::Json>>& replacement_history) const {
    std::vector<Seen> kept;
    each_kept_image(replacement_history, [&](const Seen& seen) { kept.push_back(seen); });
    if (images_.empty() && kept.empty()) return true;
    if (!takes_images_) return false;
    RequestTotal total(*limits_);
    for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
        if (it->refused || !total.takes(it->sent_size, it->in_result)) return false;
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->by_url) continue;
        if (refusal(*it, *limits_) || !total.takes(it->data.size(), it->in_result)) return false;
    }
    return true;
}

std::optional<types::Context> fitted_image_context(const types::Context& context, const model::Model& target) {
    std::vector<Seen> images;
    each_image(context, [&](const Seen& seen) { images.push_back(seen); });
    const auto notes = notes_for(images, target);
    if (std::none_of(notes.begin(), notes.end(), [](const auto& note) { return note.has_value(); })) return std::nullopt;

    // The copy visits its images in the order each_image saw them.
    types::Context out = context;
    std::size_t next = 0;
    if (out.replacement_history) {
        for (Json& item : *out.replacement_history) {
            if (!item.is_object()) continue;
            const auto content = item.find("content");
            if (content == item.end() || !content->is_array()) continue;
            for (Json& part : *content) {
                if (!is_image_part(part)) continue;
                if (const auto& note = notes[next++]) part = Json::object({{"type", "input_text"}, {"text", *note}});
            }
        }
    }
    const auto fit = [&](std::vector<ContentBlock>& blocks) {
        for (auto& block : blocks) {
            if (!block.is<ContentBlock::Image>()) continue;
            if (const auto& note = notes[next++]) block = ContentBlock::text(*note);
        }
    };
    for (auto& message : out.messages) {
        if (auto* user = message.edit_if<types::UserMessage>()) {
            const auto* blocks = user->content.blocks_if();
            if (blocks == nullptr) continue;
            auto fitted = *blocks;
            fit(fitted);
            user->content = types::UserContent(std::move(fitted));
        } else if (auto* result = message.edit_if<types::ToolResultMessage>()) {
            fit(result->content.edit());
        }
    }
    return out;
}

}  // namespace ralo_ai::api
