#pragma once

// Lenient reading of provider JSON: a member of an object, a count, a text.
// Whatever is missing or of another kind reads as absent, so an event
// handler can skip what it does not understand without a trace; only an
// event too deep to read at all is reported.

#include "ralo_ai/types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api::fields {

// The member `key` of `object`; null when `object` is null, not an object
// or has no such member.
inline const types::Json* member(const types::Json* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}
inline const types::Json* member(const types::Json& object, std::string_view key) { return member(&object, key); }

// The member `key` of `object`, or a null value when there is none; chains
// without checks: `member_or_null(member_or_null(e, "a"), "b")`.
const types::Json& member_or_null(const types::Json& object, std::string_view key);

// A non-negative integer written without fraction or exponent (1.0 is not
// one).
inline std::optional<std::uint64_t> count(const types::Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}
inline std::optional<std::uint64_t> count(const types::Json& v) { return count(&v); }

inline const std::string* text(const types::Json* v) {
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A copy of a string value; none for any other kind.
inline std::optional<std::string> text_copy(const types::Json& v) {
    if (const std::string* t = text(&v)) return *t;
    return std::nullopt;
}

// One provider event read as JSON.
struct EventJson {
    std::optional<types::Json> value;  // none: not JSON, or too deep
    // JSON nested past the reader's limit: its content cannot be read, and
    // passing it over like text that is not JSON would drop it without a
    // word, so the call ends with too_deep_event_text().
    bool too_deep = false;
};

// The JSON value of `data`; none (and whether for its depth) when it does
// not read. Invalid UTF-8 and lone surrogate escapes read as U+FFFD.
EventJson parse_event(std::string_view data);

// What ends a call whose provider sent an event nested deeper than the JSON
// reader takes.
std::string too_deep_event_text();

// Whether an error object a provider sends inside a stream it had accepted
// says the call may pass when made again, as an answer of 429 or 5xx would:
// its "code", "type" or "status" names a fault of the server, its overload
// or a rate limit ("server_error", "api_error", "overloaded_error",
// "UNAVAILABLE", "INTERNAL", "RESOURCE_EXHAUSTED", ...), or its numeric
// "code" or "status" is 429 or 5xx. An error about the request itself
// ("invalid_request_error", "context_length_exceeded", "INVALID_ARGUMENT",
// a content policy), a spent balance ("insufficient_quota" as its code or
// type, whatever else it says) or one that names nothing does not.
bool passing_stream_error(const types::Json* error);

}  // namespace ralo_ai::api::fields
