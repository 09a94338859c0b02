/*
 * Checks that a token count kept from call to call agrees with an estimate made from scratch over
 * the same store. A table of steps runs in order on one shared State, which holds a message store,
 * a later copy of it and the ids of appended messages. One ContextCount outlives all the steps, so
 * whatever it keeps after one step meets the next. The order of the table matters: later steps use
 * the ids and the copy that earlier ones left.
 */
#include "ralo_coding/turn/context_count.hpp"

#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/turn/after_turn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ralo_coding::context_count_testing {

using namespace ralo_coding::session_runner;
using ralo_agent::message::AgentMessage;
using ralo_coding::session::manager::SessionManager;

AgentMessage reply(std::string text, std::uint64_t input = 0) {
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m");
    a.content.push_back(ralo_ai::types::ContentBlock::text(std::move(text)));
    a.usage.input = input;
    return a;
}

AgentMessage result(std::string text) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = "c";
    r.tool_name = "read";
    r.content.push_back(ralo_ai::types::ContentBlock::text(std::move(text)));
    return r;
}

// The count kept from call to call equals the context counted whole after
// every step a conversation takes: turns with and without usage on the
// kept context of a run, a run started again, the leaf moved to another
// branch, another store of the same entries that goes on another way, a
// compaction. One
// count follows the whole story, as a session's does.
TEST(ContextCount, EqualsTheWholeCountAfterEveryStep) {
    const std::string text(400, 'x');
    struct State {
        SessionManager store = SessionManager::in_memory("/w");
        // Empty until the step that opens the second store. That step sets on_copy last, so
        // current() does not reach for the copy before it exists.
        std::optional<SessionManager> copy;
        // Filled in order of appending, whichever store took the message. ids[3], where the leaf
        // is moved back to, is the second reply without usage: prompt 0, reply 1, result 2, reply
        // 3.
        std::vector<std::string> ids;
        bool on_copy = false;
        SessionManager& current() { return on_copy ? *copy : store; }
    };
    struct Step {
        const char* name;
        std::function<void(State&)> take;
    };
    const auto append = [](AgentMessage m) {
        return [m](State& s) { s.ids.push_back(s.current().append_message(m)); };
    };
    const auto run = [](State& s) { (void)s.current().run_context(); };
    const std::vector<Step> steps = {
        {"a prompt", append(AgentMessage::user("go", 1))},
        {"a run starts", run},
        {"a reply without usage", append(reply(text))},
        {"a result", append(result(text))},
        {"another reply without usage", append(reply(text))},
        {"a result", append(result(text))},
        {"a reply with usage", append(reply("ok", 900))},
        {"a result after it", append(result(text))},
        {"the next prompt", append(AgentMessage::user("again", 2))},
        {"its run starts", run},
        {"a reply without usage", append(reply(text))},
        {"the leaf moved back", [](State& s) { s.current().branch(s.ids[3]); }},
        {"a reply on the branch", append(reply(text))},
        {"a run on the branch", run},
        {"a result on the branch", append(result(text))},
        {"a store opened on the same entries", [](State& s) {
             s.copy.emplace(SessionManager::in_memory_with_entries("/w", s.store.entries()));
             // Puts the copy on the store's own leaf, so both stand at the same place before they
             // part.
             s.copy->branch(s.store.leaf().value());
             (void)s.copy->run_context();
             s.on_copy = true;
         }},
        {"the copy goes on", append(reply(text + "y"))},
        {"the store goes on its own way", [](State& s) {
             s.on_copy = false;
             // Each store has now taken one message since they parted, but a different one. A
             // count that went by the number of messages alone would mistake one store for the
             // other.
             s.ids.push_back(s.store.append_message(result("other")));
         }},
        {"the copy again", [](State& s) { s.on_copy = true; }},
        {"a compaction", [](State& s) {
             (void)s.current().append_compaction("summary", 100, std::nullopt, std::nullopt, std::nullopt);
         }},
        {"a run after it", run},
        {"a reply after it", append(reply(text))},
        {"a result after it", append(result(text))},
    };
    State state;
    ContextCount count;
    for (const auto& step : steps) {
        step.take(state);
        // Both ratios are asked of the same object in turn, so a figure kept for 1.0 must not
        // answer for 1.5.
        for (const double ratio : {1.0, 1.5}) {
            const auto& store = state.current();
            const auto whole =
                compaction::estimate_context_tokens(compaction_estimate_messages(store, false), ratio);
            EXPECT_EQ(count.tokens(store, ratio), whole) << step.name << ", ratio " << ratio;
        }
    }
}

}  // namespace ralo_coding::context_count_testing
