#pragma once

// Tool calls and tool results go to a provider only in pairs. Every API
// refuses a request holding a call without its result or a result without
// its call, and a conversation can hold either: a reply stopped (aborted,
// or failed on a dropped connection) while it streamed a call, whose call
// never ran; a session file written before the run that answered it ended.
// The stream dispatch applies this to every model call, so every adapter
// sends the same pairs, whatever the conversation came from.

#include "ralo_ai/types.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace ralo_ai::api {

// The context with every call and result that has no partner left out, or
// nothing when every one has. A call has one when a result with its id is
// among the tool results that directly follow its reply (whatever the
// reply's stop reason: a call of a stopped reply that has a result ran); a
// result has one when it is the first such result of such a call. The
// rest of each message (a stopped reply's text and thinking) is kept, and
// the stored conversation is not changed. A message other than a result
// that came while a reply's calls were still being answered (a shell
// command the user ran meanwhile) is sent after those results, so the
// calls keep theirs.
std::optional<types::Context> paired_tool_calls(const types::Context& context);

// What the pairing reads of one message: the reply or the tool result it
// is, or neither (any other message).
struct PairingItem {
    const types::AssistantMessage* reply = nullptr;
    const types::ToolResultMessage* result = nullptr;
};

// The order `paired_tool_calls` sends messages in, as indexes of `items`,
// each once (the results it leaves out stay where they stand): in it every
// reply's answered calls are directly followed by their results.
std::vector<std::size_t> request_order(std::span<const PairingItem> items);

}  // namespace ralo_ai::api
