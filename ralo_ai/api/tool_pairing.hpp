#pragma once

// Tool calls and tool results go to a provider only in pairs. Every API
// refuses a request holding a call without its result or a result without
// its call, and a conversation can hold either: a reply stopped (aborted,
// or failed on a dropped connection) while it streamed a call, whose call
// never ran; a session file written before the run that answered it ended.
// The stream dispatch applies this to every model call, so every adapter
// sends the same pairs, whatever the conversation came from.

#include "ralo_ai/types.hpp"

#include <optional>

namespace ralo_ai::api {

// The context with every call and result that has no partner left out, or
// nothing when every one has. A call has one when its reply ended normally
// (not with stop reason error or aborted: the arguments of such a call may
// be cut short, and it never ran) and a result with its id is among the
// tool results that directly follow the reply; a result has one when it is
// the first such result of such a call. The rest of each message (a
// stopped reply's text and thinking) is kept, and the stored conversation
// is not changed. A message other than a result that came while a reply's
// calls were still being answered (a shell command the user ran
// meanwhile) is sent after those results, so the calls keep theirs.
std::optional<types::Context> paired_tool_calls(const types::Context& context);

}  // namespace ralo_ai::api
