#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"

#include <fmt/format.h>

namespace ralo_ai::api::fields {

const types::Json& member_or_null(const types::Json& object, std::string_view key) {
    static const types::Json null;
    const types::Json* found = member(&object, key);
    return found != nullptr ? *found : null;
}

EventJson parse_event(std::string_view data) {
    try {
        return {ralo_runtime::json::parse(data), false};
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

}  // namespace ralo_ai::api::fields
