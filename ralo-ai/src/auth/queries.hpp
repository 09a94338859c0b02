#pragma once

// Questions about a provider's stored credential that need no network and
// never fail.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::auth {

// The "availableModelIds" of `provider`'s stored OAuth credential, in stored
// order (possibly empty); none without such a list.
std::optional<std::vector<std::string>> stored_oauth_model_ids(std::string_view provider);

}  // namespace ralo_ai::auth
