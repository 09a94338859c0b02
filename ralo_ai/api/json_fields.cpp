#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ralo_ai::api::fields {

const types::Json& member_or_null(const types::Json& object, std::string_view key) {
    static const types::Json null;
    const types::Json* found = member(&object, key);
    return found != nullptr ? *found : null;
}

EventJson parse_event(std::string_view data) {
    // A service may pass on whatever code units its model produced: a bad
    // byte or a lone surrogate escape costs that unit alone (it reads as
    // U+FFFD), never the event that carries it.
    std::string repaired;
    if (!ralo_runtime::json::is_valid_utf8(data)) {
        repaired = ralo_runtime::json::utf8_lossy(data);
        data = repaired;
    }
    ralo_runtime::json::ParseOptions options;
    options.positions = false;
    options.replace_lone_surrogates = true;
    try {
        return {ralo_runtime::json::parse_document(data, options).take(), false};
    } catch (const ralo_runtime::json::ReadError& e) {
        return {std::nullopt, e.too_deep()};
    } catch (const std::exception&) {
        return {};
    }
}

std::string too_deep_event_text() {
    return fmt::format("the provider sent an event nested too deeply to read: more than {} levels of objects and arrays",
                       ralo_runtime::json::kMaxDepth);
}

bool passing_stream_error(const types::Json* error) {
    // The names providers give their own faults, overloads and rate limits,
    // lower case; Google's upper-case statuses are compared lower-cased.
    static constexpr std::array<std::string_view, 17> kPassing = {
        "server_error",          "internal_error",      "internal_server_error", "api_error",
        "internal",              "unavailable",         "service_unavailable",   "service_unavailable_error",
        "overloaded",            "overloaded_error",    "rate_limit_error",      "rate_limit_exceeded",
        "resource_exhausted",    "too_many_requests",   "deadline_exceeded",     "timeout",
        "server_is_overloaded"};
    if (error == nullptr || !error->is_object()) return false;
    // A spent balance is refused with 429 too, and no wait lifts it.
    for (const std::string_view key : {"code", "type"}) {
        const std::string* t = text(member(error, key));
        if (t != nullptr && *t == "insufficient_quota") return false;
    }
    for (const std::string_view key : {"code", "type", "status"}) {
        const types::Json* v = member(error, key);
        if (const auto n = count(v)) {
            if (*n == 429 || (*n >= 500 && *n <= 599)) return true;
            continue;
        }
        const std::string* t = text(v);
        if (t == nullptr) continue;
        std::string lower(*t);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (std::find(kPassing.begin(), kPassing.end(), lower) != kPassing.end()) return true;
    }
    return false;
}

}  // namespace ralo_ai::api::fields
