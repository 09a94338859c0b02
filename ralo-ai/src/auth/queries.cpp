#include "ralo_ai/auth/queries.hpp"

#include <variant>

#include "ralo_ai/auth/auth_file.hpp"

namespace ralo_ai::auth {

std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider) {
    const AuthFile file = read_auth_file();
    const auto it = file.find(std::string(provider));
    if (it == file.end()) return std::nullopt;
    if (const auto* oauth = std::get_if<AuthEntry::OAuth>(&it->second.value)) return oauth->available_model_ids;
    return std::nullopt;
}

}  // namespace ralo_ai::auth
