#pragma once

// Small pieces that several adapters share when they build a provider
// request: the base URL, the model's own headers, the provider's
// session-affinity and Copilot headers, safe tool-call ids, and whether
// thinking may be on.

#include "ralo_ai/api/item_kind.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/http_headers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::api {

// The base URL of a call: for "github-copilot" the host of the Copilot
// token's "proxy-ep" field (with "proxy." turned into "api."), when it is a
// plain host name; otherwise the model's baseUrl.
std::string provider_base_url(const model::Model& model, std::string_view secret);

// `url` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view url) noexcept;

// The path part of a base URL: before any "?" or "#", without trailing "/".
std::string_view base_url_path(std::string_view base) noexcept;

// The URL of an API path under `base`: the path appended to the base's path
// part (base_url_path), and the query the base carries (a gateway's key, a
// version) kept after it, joined with "&" to a query `path` brings. A
// fragment is never sent and is dropped.
std::string api_url(std::string_view base, std::string_view path);

// Appends the model's headers in ascending name order. A name that is not
// an HTTP token or a value holding a control character (CR, LF, NUL, ...)
// adds nothing and gives the error text, which names the header (quoted so
// no control character is shown) but never its value.
std::optional<std::string> append_model_headers(ralo_runtime::Headers& headers, const model::Model& model);

// Session-affinity headers (by provider, api and compat settings) when the
// options carry a session id, then the Copilot request-kind headers.
void apply_provider_headers(ralo_runtime::Headers& headers, const model::Model& model,
                            const types::Context& context, const stream::StreamOptions& options);

// ASCII letters, digits, "_" and "-" kept, any other character becomes one
// "_"; at most 64 characters.
std::string anthropic_tool_id(std::string_view id);

// A replayed call's arguments for a service that takes only an object
// there: the arguments themselves when they are one, else {} (the session
// keeps what the model sent; the call was answered that it was not run).
const types::Json& object_arguments(const types::ToolCall& call);

// The reasoning effort of a thinking level: the model's thinking-level map
// entry when it has one (null meaning none), else minimal/low/medium as
// named, "high" for high and above, none for off.
std::optional<std::string> reasoning_effort(const model::Model& model, types::ThinkingLevel level);

// The least thinking budget the services take, and the least reply limit
// a request with a thinking budget is sent with: that budget and as much
// again for the answer that follows the thinking.
inline constexpr std::uint64_t kLeastThinkingBudget = 1024;
inline constexpr std::uint64_t kLeastThinkingReply = 2 * kLeastThinkingBudget;

// The thinking-token budget of a level for a request whose reply limit,
// as sent, is `reply_limit` (Messages, Converse and Gemini's budgeted
// models): a fixed size per level, kept at least 1,024 below the limit and
// never under 1,024, so always below the limit. None for level off and
// for a limit under kLeastThinkingReply: the services refuse a budget at
// or above the limit, and one that takes the whole limit leaves no answer,
// so such a request goes without thinking.
std::optional<std::uint64_t> thinking_budget(types::ThinkingLevel level, std::uint64_t reply_limit);

// Whether a call of `model` at `level` would send a thinking budget that its
// reply limit must hold: Messages with budgeted (not adaptive) thinking,
// Converse, and Gemini models that take a budget rather than a named level.
bool sends_thinking_budget(const model::Model& model, types::ThinkingLevel level);

// Whether a request carrying these messages ({"role", "content": [block,
// ...]}, in order) may have thinking on. While a tool loop goes on (the
// last assistant message holds a call), the APIs that take thinking back
// in it (Messages, Bedrock's Converse) want that message to start with
// thinking they can read back, and refuse thinking on otherwise; it has
// none when the reply came from another provider (its thinking goes as
// text), was made with thinking off, or its thinking was unsigned. Such a
// request goes without thinking, and nothing else of it changes; the next
// turn, from a user message, has thinking again. `kind_of` tells a block's
// kind, none for any other block.
bool thinking_allowed(const types::Json& messages, std::optional<ItemKind> (*kind_of)(const types::Json& block));

// A tool result as one text for the OpenAI APIs: its text blocks and
// "[image attached]" for each image, joined by line feeds.
std::string tool_result_text(const types::ToolResultMessage& m);

}  // namespace ralo_ai::api
