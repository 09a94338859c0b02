#pragma once

// A reply carries data that only the service that wrote it can read back:
// a thinking block's signature (a signed or redacted Messages or Bedrock
// block, a whole Responses reasoning item with its encrypted content, the
// field a chat-completions reply reasoned in), a text block's signature (a
// Responses message item id) and a tool call's thought signature. Another
// API, or the same API at another provider, refuses it or cannot decrypt
// it. So a reply goes back with that data only to the api and provider
// that produced it (the reply records both); to any other target its
// thinking is said as ordinary text of the reply and the data is left out.
// The stream dispatch applies this to every model call.

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

#include <optional>

namespace ralo_ai::api {

// Whether `reply` came from `target`'s api and provider.
bool produced_by(const types::AssistantMessage& reply, const model::Model& target);

// Whether replayable_context changes `message` for `target`.
bool replay_changes(const types::Message& message, const model::Model& target);

// The context with every reply from another api or provider in the form
// `target` may receive, or nothing when no reply needs a change. The
// stored conversation is not changed.
std::optional<types::Context> replayable_context(const types::Context& context, const model::Model& target);

}  // namespace ralo_ai::api
