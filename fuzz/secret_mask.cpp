// Hiding secrets in what a server says back: whatever the text, every
// secret as sent is gone from the result, and a text holding none of the
// secrets in any spelling comes back unchanged.

#include "ralo_runtime/secret_mask.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::string_view kSecrets[] = {"sk-ab/cd+ef=gh", "tok-\xC3\xA9\xC3\xA9-12", "aaaaaaaa"};
    static const ralo_runtime::SecretMask mask = [] {
        ralo_runtime::SecretMask m;
        for (const auto s : kSecrets) m.add(s);
        return m;
    }();
    const std::string shown = mask.apply(text);
    for (const auto s : kSecrets) {
        if (shown.find(s) != std::string::npos) std::abort();
    }
    const bool holds_none = text.find_first_of("\\%") == std::string_view::npos &&
                            text.find("aaaaaaaa") == std::string_view::npos &&
                            text.find("sk-ab/cd+ef=gh") == std::string_view::npos &&
                            text.find("tok-") == std::string_view::npos;
    if (holds_none && shown != text) std::abort();
    return 0;
}
