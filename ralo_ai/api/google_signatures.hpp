#pragma once

// Gemini 3 checks the thought signatures of the current turn (the replies
// since the last user message): the first function call of each reply, a
// step of the turn, must carry the signature the model gave it, or the
// request is refused. A step made elsewhere has none to give: another
// provider's reply, Google's at its other endpoint (a signature goes back
// only where it came from, reasoning_replay.hpp), a reply made while the
// model signed nothing. For history it did not produce, Google takes a
// fixed sentinel in the signature's place.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <optional>
#include <string_view>

namespace ralo_ai::api {

// What stands in for a thought signature the call does not have.
inline constexpr std::string_view kSkipThoughtSignature = "skip_thought_signature_validator";

// Whether a model id names a Gemini 3 model (in any letter case).
bool is_gemini_3(std::string_view model_id);

// Whether a Gemini model takes a named thinking level ("thinkingLevel")
// rather than a token budget: Gemini 3, the "latest" flash aliases, Gemma 4.
bool takes_named_level(std::string_view model_id);

// Whether requests to `target` need each step of the current turn signed.
bool checks_signatures(const model::Model& target);

// Whether `message` is a reply whose first call has no signature: one of
// the current turn then gets the sentinel.
bool lacks_signature(const types::Message& message);

// The context with the sentinel on the first call of each reply of the
// current turn that has no signature of its own, when `target` is a Gemini
// 3 model on Google's APIs; nothing when no call needs it. A signature of
// the call's own always stays.
std::optional<types::Context> signed_current_turn(const types::Context& context, const model::Model& target);

}  // namespace ralo_ai::api
