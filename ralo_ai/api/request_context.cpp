#include "ralo_ai/api/request_context.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/tool_ids.hpp"
#include "ralo_ai/api/tool_pairing.hpp"

#include <cassert>
#include <utility>

namespace ralo_ai::api {
namespace {

// Each transform over the whole context.
std::optional<types::Context> fitted_whole(const types::Context& context, const model::Model& target) {
    auto sent = fitted_image_context(context, target);
    if (auto paired = paired_tool_calls(sent ? *sent : context)) sent = std::move(paired);
    if (auto replayable = replayable_context(sent ? *sent : context, target)) sent = std::move(replayable);
    if (auto signed_turn = signed_current_turn(sent ? *sent : context, target)) sent = std::move(signed_turn);
    if (const auto rule = tool_id_rule(target.api)) {
        if (auto fitted = fitted_tool_ids(sent ? *sent : context, *rule, target)) sent = std::move(fitted);
    }
    return sent;
}

}  // namespace

std::optional<types::Context> request_context(const types::Context& context, const model::Model& target,
                                              FittingMemo* memo) {
    if (memo != nullptr && memo->unchanged(context, target).value_or(false)) {
        // What the memo followed gives what the whole context gives.
        assert(!fitted_whole(context, target));
        return std::nullopt;
    }
    return fitted_whole(context, target);
}

}  // namespace ralo_ai::api
