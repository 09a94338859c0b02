#pragma once

// A 200 answer that is not the event stream a call asked for: an HTML page
// or a JSON document from a base URL that points at another server, or an
// empty body. Such an answer is final, and its text names what came and
// from where, since a wrong base URL is the usual cause.

#include "ralo_runtime/http_headers.hpp"

#include "ralo_runtime/secret_mask.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api {

// The texts below show the URL and the server's content type without what
// `hidden` hides, masked before they are shortened.

// The text for an answer whose content type is given and whose media type
// is not `expected` (compared without parameters and case); none when it
// is that type or not given.
std::optional<std::string> not_an_event_stream(const ralo_runtime::Headers& headers, std::string_view expected,
                                               std::string_view url, const ralo_runtime::SecretMask& hidden);

// The text for an answer whose body ended before its first byte.
std::string empty_answer_text(std::string_view url, const ralo_runtime::SecretMask& hidden);

// Whether an answer whose body ended before its first byte is final: only
// when it named no content type (a 204, a server that is not the service).
// One that declared the event stream (not_an_event_stream found none to
// refuse) and sent nothing was cut short, like any stream that breaks, and
// goes the way of a cut.
bool empty_answer_is_final(const ralo_runtime::Headers& headers);

// `url` as shown in those texts: without user information, query or
// fragment, which may hold a key.
std::string shown_url(std::string_view url, const ralo_runtime::SecretMask& hidden);

}  // namespace ralo_ai::api
