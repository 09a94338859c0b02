/*
 * Parses JSON text and turns a failure into an empty optional, so callers need no exception
 * handling.
 */
#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::api::fields {

std::optional<types::Json> parse_lenient(std::string_view data) {
    try {
        return ralo_runtime::json::parse(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace ralo_ai::api::fields
