#include "ralo_ai/api/request_context.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/tool_ids.hpp"
#include "ralo_ai/api/tool_pairing.hpp"

#include <utility>

namespace ralo_ai::api {

std::optional<types::Context> request_context(const types::Context& context, const model::Model& target) {
    auto sent = fitted_image_context(context, target);
    if (auto paired = paired_tool_calls(sent ? *sent : context)) sent = std::move(paired);
    if (auto replayable = replayable_context(sent ? *sent : context, target)) sent = std::move(replayable);
    if (auto signed_turn = signed_current_turn(sent ? *sent : context, target)) sent = std::move(signed_turn);
    if (const auto rule = tool_id_rule(target.api)) {
        if (auto fitted = fitted_tool_ids(sent ? *sent : context, *rule, target)) sent = std::move(fitted);
    }
    return sent;
}

}  // namespace ralo_ai::api
