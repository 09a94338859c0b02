#pragma once

// What each service's documentation says it takes of an image, written out
// on its own for the tests (the request step has its own table): a wrong
// figure there shows as a refusal here. And image files of each type, as
// the read tool and the services recognise them by their first bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::testing {

struct ServiceImages {
    const char* api;
    std::vector<std::string> takes;
    std::uint64_t per_image;
    bool per_image_as_sent;     // counted on the base64 text, else on the bytes
    std::uint64_t per_request;  // the base64 text of all the images of a request
    bool sends_result_images;
};

inline const std::vector<ServiceImages>& service_images() {
    static const std::vector<ServiceImages> all = {
        {"anthropic-messages", {"image/jpeg", "image/png", "image/gif", "image/webp"}, 5000000, true, 32000000, true},
        {"openai-completions", {"image/png", "image/jpeg", "image/webp", "image/gif"}, 20000000, false, 50000000,
         false},
        {"openai-responses", {"image/png", "image/jpeg", "image/webp", "image/gif"}, 20000000, false, 50000000, false},
        {"azure-openai-responses", {"image/png", "image/jpeg", "image/webp", "image/gif"}, 20000000, false, 50000000,
         false},
        {"google-generative-ai", {"image/png", "image/jpeg", "image/webp", "image/heic", "image/heif"}, 20000000, true,
         20000000, false},
        {"google-vertex", {"image/png", "image/jpeg", "image/webp", "image/heic", "image/heif"}, 7000000, false,
         20000000, false},
        {"bedrock-converse-stream", {"image/png", "image/jpeg", "image/gif", "image/webp"}, 3750000, false, 20000000,
         false},
        // Nothing documented: what every service above takes.
        {"vesk-messages", {"image/png", "image/jpeg", "image/webp"}, 3750000, false, 20000000, true},
        {"cursor-agent", {"image/png", "image/jpeg", "image/webp"}, 3750000, false, 20000000, true},
    };
    return all;
}

inline const ServiceImages& service_images(std::string_view api) {
    for (const auto& s : service_images()) {
        if (api == s.api) return s;
    }
    return service_images().back();
}

inline bool takes_type(const ServiceImages& s, std::string_view type) {
    for (const auto& t : s.takes) {
        if (t == type) return true;
    }
    return false;
}

// The first bytes of a file of `type` ("image/png", …); empty for a type
// not listed.
inline std::string image_magic(std::string_view type) {
    if (type == "image/png") return std::string("\x89PNG\r\n\x1a\n", 8);
    if (type == "image/jpeg") return "\xFF\xD8\xFF\xE0";
    if (type == "image/gif") return "GIF89a";
    if (type == "image/webp") return std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
    if (type == "image/bmp") return "BM";
    if (type == "image/svg+xml") return "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    if (type == "image/heic") return std::string("\0\0\0\x18" "ftypheic", 12);
    return {};
}

// A file of `type` of `bytes` bytes (at least its first bytes).
inline std::string image_file(std::string_view type, std::size_t bytes) {
    std::string out = image_magic(type);
    if (out.size() < bytes) out.resize(bytes, '\x5a');
    return out;
}

}  // namespace ralo_ai::testing
