// Hiding secrets in what a server says back: whatever the text, and however
// it is cut into a stream, no secret as sent and no run of kPiece of its
// bytes is left, the stream gives what the one-shot form gives (in parts,
// too), and a text
// holding none of the secrets in any spelling comes back unchanged.

#include "ralo_runtime/secret_mask.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A secret of 8 bytes needs 10 base64 characters in a row.
bool has_base64_run(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = is_base64_char(c) ? run + 1 : 0;
        if (run >= 10) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ralo_runtime::SecretMask;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Each secret and the bytes of its head ("sk-" is shared by many keys).
    struct Secret {
        std::string_view bytes;
        std::size_t head;
    };
    static constexpr Secret kSecrets[] = {{"sk-ab/cd+ef=gh\"ij\\kl", 3}, {"tok-\xC3\xA9\xC3\xA9-12", 0}, {"aaaaaaaa", 0}};
    static const SecretMask mask = [] {
        SecretMask m;
        for (const auto& s : kSecrets) m.add(s.bytes);
        return m;
    }();
    const std::string shown = mask.apply(text);
    for (const auto& s : kSecrets) {
        if (shown.find(s.bytes) != std::string::npos) std::abort();
        const auto body = s.bytes.substr(s.head);
        for (std::size_t at = 0; at + SecretMask::kPiece <= body.size(); ++at) {
            if (shown.find(body.substr(at, SecretMask::kPiece)) != std::string::npos) std::abort();
        }
    }
    // The stream, cut where the first byte says.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    ralo_runtime::SecretStream stream(mask);
    std::string streamed = stream.feed(text.substr(0, cut));
    streamed += stream.feed(text.substr(cut));
    streamed += stream.finish();
    if (streamed != shown) std::abort();
    // The same cut as the boundary of two parts: the pieces come part by
    // part, in order, and joined they are the one-shot form but for a find
    // the boundary cuts, shown once on each side.
    ralo_runtime::SecretStream parted(mask);
    std::string parts[2];
    std::uint64_t at = 0;
    const auto take = [&](ralo_runtime::SecretStream::Pieces pieces) {
        for (const auto& p : pieces) {
            if (p.at < at || (p.part == 0) != (p.at < cut) || p.part > 1) std::abort();
            at = p.at;
            parts[p.part] += p.text;
        }
    };
    take(parted.feed_parts(text.substr(0, cut)));
    parted.begin_part(1);
    take(parted.feed_parts(text.substr(cut)));
    take(parted.finish_parts());
    const auto once = [](std::string t) {
        const std::string twice = std::string(SecretMask::kRedacted) + std::string(SecretMask::kRedacted);
        for (auto i = t.find(twice); i != std::string::npos; i = t.find(twice)) t.erase(i, SecretMask::kRedacted.size());
        return t;
    };
    if (once(parts[0] + parts[1]) != once(shown)) std::abort();
    const bool holds_none = text.find_first_of("\\%&") == std::string_view::npos &&
                            text.find("aaaaaaaa") == std::string_view::npos &&
                            text.find("ef=gh\"") == std::string_view::npos &&
                            text.find("tok-") == std::string_view::npos && !has_base64_run(text);
    if (holds_none && shown != text) std::abort();
    return 0;
}
