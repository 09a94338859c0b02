#pragma once

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace ralo_ai::unicode {

// The ICU entry points the engine uses: full case mapping, character classes
// and charset conversion, all rare (model searches, workflow string methods, error bodies
// in a legacy charset). ICU's common library and its 30 MB data table are
// loaded on the first such call instead of with the engine.
struct IcuLibrary {
    decltype(&::u_strFromUTF8WithSub) str_from_utf8;
    decltype(&::u_strToUTF8WithSub) str_to_utf8;
    decltype(&::u_strToLower) str_to_lower;
    decltype(&::u_strToUpper) str_to_upper;
    decltype(&::ucnv_open) cnv_open;
    decltype(&::ucnv_close) cnv_close;
    decltype(&::ucnv_convert) cnv_convert;
    decltype(&::u_isalpha) is_alpha;
    decltype(&::u_isdigit) is_digit;
};

// Loads ICU once per process and returns its entry points; throws
// ralo_runtime::Error when the library or one of them is missing (a later call
// tries again).
const IcuLibrary& icu_library();

}  // namespace ralo_ai::unicode
