/*
 * Brings a conversation into the form its target accepts by running a fixed chain of transforms,
 * each over the result of the one before. An empty optional means the context can be sent as it
 * is, which spares a copy. request_context asks the memo first, when given one, and runs the whole
 * chain if the memo does not know the answer.
 */
#include "ralo_ai/api/request_context.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/tool_ids.hpp"
#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_ai/request_memo.hpp"

#include <cassert>
#include <utility>

namespace ralo_ai::api {
namespace {

// Each transform over the whole context.
std::optional<types::Context> fitted_whole(const types::Context& context, const model::Model& target) {
    // `sent` holds the latest changed copy, if there is one. Each step reads it, or the caller's
    // context while nothing has changed, and replaces it only after its own result is complete.
    auto sent = fitted_image_context(context, target);
    if (auto paired = paired_tool_calls(sent ? *sent : context)) sent = std::move(paired);
    if (auto replayable = replayable_context(sent ? *sent : context, target)) sent = std::move(replayable);
    if (auto signed_turn = signed_current_turn(sent ? *sent : context, target)) sent = std::move(signed_turn);
    if (const auto rule = tool_id_rule(target.api)) {
        if (auto fitted = fitted_tool_ids(sent ? *sent : context, *rule, target)) sent = std::move(fitted);
    }
    return sent;
}

// Whether two fittings give the same request, down to its bytes.
[[maybe_unused]] bool same_request(const std::optional<types::Context>& a, const std::optional<types::Context>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // The message counts must be found equal here, since the loop below indexes both lists by the
    // size of the first.
    if (a->messages.size() != b->messages.size() || a->system_prompt != b->system_prompt ||
        a->replacement_history != b->replacement_history || a->tools != b->tools) {
        return false;
    }
    for (std::size_t i = 0; i < a->messages.size(); ++i) {
        if (!stream::same_message(a->messages[i], b->messages[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<types::Context> request_context(const types::Context& context, const model::Model& target,
                                              FittingMemo* memo) {
    if (memo != nullptr) {
        // `known` and an empty context are different answers: known with no context means that
        // nothing needs changing, while not known falls through to the full chain.
        if (auto fitting = memo->fitted(context, target); fitting.known) {
            // What the memo followed gives what the whole context gives.
            assert(same_request(fitting.context, fitted_whole(context, target)));
            // The move is written out because a member of a local is not moved by a plain return;
            // the context would be copied.
            return std::move(fitting.context);
        }
    }
    return fitted_whole(context, target);
}

}  // namespace ralo_ai::api
