#pragma once

// What a model call sends of its conversation: every adapter gets the
// context in the one form its target accepts, built here once per call.

#include "ralo_ai/api/fitting_memo.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <optional>

namespace ralo_ai::api {

// The context as a request to `target` carries it: only the images its
// service takes (fitted_image_context), calls and results only
// in pairs (paired_tool_calls), the provider data of a reply only where it
// came from (replayable_context), on Gemini 3 each step of the current turn
// signed (signed_current_turn), then call ids fitted to the target's api,
// item ids only for the target's own replies (fitted_tool_ids); nothing
// when that is the context itself. Whether thinking may be on is read by
// the adapters from the messages they built of it (thinking_allowed).
// With `memo` (kept across the requests of one conversation), a request of
// the lineage the memo follows reads only its new messages to find that
// nothing changes.
std::optional<types::Context> request_context(const types::Context& context, const model::Model& target,
                                              FittingMemo* memo = nullptr);

}  // namespace ralo_ai::api
