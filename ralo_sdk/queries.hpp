#pragma once

// What a client reads of a session: its state, statistics and entry tree,
// the models it may switch to and the levels its model offers.

#include "ralo_sdk/session.hpp"

#include "ralo_ai/model.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/settings/settings.hpp"
#include "ralo_runtime/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_sdk::session {

struct SessionState {
    ralo_ai::model::Model model;
    ralo_ai::types::ThinkingLevel thinking_level;
    bool streaming = false;  // running, or a prompt accepted whose run has not ended
    std::optional<std::filesystem::path> session_file;
    std::string session_id;
    std::optional<std::string> session_name;
    std::uint64_t message_count = 0;
    std::vector<std::string> tools;
};

// The "get_state" object: the state, then the four settings keys.
ralo_runtime::json::Value state_json(const SessionState& state, const ralo_coding::settings::Settings& settings);

// The nodes {"entry","label","children"} of the entries whose parent is
// `parent` (the roots without one), in file order, down to the leaves. The
// caller holds the store's lock. Built without recursion, so any depth is
// fine; an entry is placed once even when ids repeat or parents form a
// circle.
ralo_runtime::json::Value build_tree(const ralo_coding::session::manager::SessionManager& store,
                                     std::optional<std::string_view> parent = std::nullopt);

// The registry's models whose lower-cased "{provider}/{id}" contains the
// lower-cased search; all of them without one. Registry order.
std::vector<ralo_ai::model::Model> find_models(const ralo_ai::registry::Registry& registry,
                                               const std::optional<std::string>& search);

// (tokens × 100) ÷ window, the product saturating; 0 for an empty window.
std::uint64_t context_percent(std::uint64_t tokens, std::uint64_t window) noexcept;

}  // namespace ralo_sdk::session
