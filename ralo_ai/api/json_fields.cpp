#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::api::fields {

const types::Json& member_or_null(const types::Json& object, std::string_view key) {
    static const types::Json null;
    const types::Json* found = member(&object, key);
    return found != nullptr ? *found : null;
}

std::optional<types::Json> parse_lenient(std::string_view data) {
    try {
        return ralo_runtime::json::parse(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ralo_ai::api::fields
