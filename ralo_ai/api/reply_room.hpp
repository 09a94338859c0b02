#pragma once

// How much of a model's context window a request leaves for its reply.
// Services such as Anthropic's and vLLM count a request's input plus its
// reply limit against the window and refuse the request when the two do
// not fit, so the reply limit a request asks for is the smaller of what
// the caller (or the model's `maxTokens`) wants and the room its input
// leaves. No tokenizer is run: the input is guessed from the texts a
// request's JSON body carries (token_guess.hpp: four bytes a token for
// plain letters, more for dense text), and a margin covers what that
// estimate misses.

#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ralo_ai::api {

// The tokens a request carrying `context` is estimated to send: its system
// prompt, earlier provider items, messages and tool definitions, each text
// guessed as its JSON string (escapes included), each message, block and
// tool with the fields around it, an image as 400 tokens; rounded up.
std::uint64_t estimate_request_tokens(const types::Context& context);

// That estimate with each image counted as the service behind `api`
// counts it (image_tokens.hpp): the images apart, so that what is learned
// of a service's count of text is not learned from its images, nor the
// other way round.
struct RequestTokens {
    std::uint64_t text = 0;    // everything but the images
    std::uint64_t images = 0;  // the images, by the service's rule
    std::uint64_t total() const noexcept { return types::saturating_add(text, images); }
};
RequestTokens estimate_request_parts(const types::Context& context, std::string_view api);

// The bytes one message adds to that estimate, the fields around it
// included. A request builder sums it once per message (the context's
// ledger) so that the estimate of a long conversation costs only its new
// messages; estimate_request_tokens then takes the sum.
std::uint64_t message_request_bytes(const types::Message& message);

// The bytes a request's tool definitions add to it: counted by the builder
// once a request (the ledger's tool_bytes), not again by each estimate.
std::uint64_t tools_request_bytes(const std::vector<types::ToolDef>& tools);

// What the estimate of `input_tokens` may fall short of the service's own
// count by, in the model's window: a sixteenth of it and a little more.
std::uint64_t estimate_margin(const model::Model& model, std::uint64_t input_tokens) noexcept;

// The least reply worth asking for: the model's `maxTokens` when smaller,
// else 4,096 tokens, or an eighth of a window too small for that.
std::uint64_t useful_reply_tokens(const model::Model& model) noexcept;

// The room an input of `input_tokens` leaves in the model's window for the
// reply, the margin taken off; 0 when none is left.
std::uint64_t reply_room(const model::Model& model, std::uint64_t input_tokens) noexcept;

// The reply limit of a request whose input is estimated at `input_tokens`:
// `asked` (the caller's, else the model's `maxTokens`) lowered to the room,
// but never below a useful reply (useful_reply_tokens, or `asked` when
// smaller): a request that leaves less than that is one the caller should
// have compacted first, and the service's refusal says so. A window of 0
// (unknown) lowers nothing.
std::uint64_t reply_token_limit(const model::Model& model, std::optional<std::uint64_t> asked,
                                std::uint64_t input_tokens) noexcept;

// The reply limit of one call: reply_token_limit with the options' limit
// and the estimate of the call's context, its images counted as the
// model's service counts them. Every adapter writes this in its
// service's own field.
std::uint64_t request_reply_limit(const model::Model& model, const types::Context& context,
                                  const stream::StreamOptions& options);

// The most input tokens that still leave the model a useful reply: past
// this a conversation must be compacted before it is sent. The model's
// window when it is 0 (unknown).
std::uint64_t max_input_tokens(const model::Model& model) noexcept;

}  // namespace ralo_ai::api
