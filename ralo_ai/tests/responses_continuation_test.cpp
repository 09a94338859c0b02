// The socket's continuation read from the builder's ledger, step by step
// against the whole comparison of the same request: it answers the same
// within a lineage, and sends the request whole where the ledger cannot
// tell (another lineage, no ledger after one).

#include "ralo_ai/api/openai_responses.hpp"
#include "ledgers.hpp"
#include "message_builders.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::api::openai_responses {
namespace responses_continuation_test {

using types::Json;

struct Request {
    model::Model model;
    types::Context context;
    stream::StreamOptions options;
};

types::Message reply(const std::string& text) {
    return test_messages::assistant_of("openai-responses", "openai", {types::ContentBlock::text(text)});
}

types::Message tool_result(const std::string& text) {
    types::ToolResultMessage r;
    r.tool_call_id = "call_1|fc_1";
    r.tool_name = "ls";
    r.content = {types::ContentBlock::text(text)};
    return r;
}

// The output a response gives: the items its reply message will have.
std::vector<Json> output_of(const Request& s, const types::Message& message) {
    Request with = s;
    with.context.messages.push_back(message);
    const SocketRequest r(with.model, with.context, with.options);
    return r.items_from(s.context.messages.size());
}

struct Step {
    const char* name;
    std::function<void(Request&)> change;
    std::uint64_t lineage;  // 0: no ledger
    bool continues;         // the ledger's answer: a continuation body
    bool whole_continues;   // the whole comparison's answer
};

TEST(ResponsesContinuation, LedgerAnswersAsTheWholeComparison) {
    Request s;
    s.model = testing::completions_model("https://api.openai.test/v1", "openai");
    s.model.api = "openai-responses";
    s.context.system_prompt = "S";
    s.context.messages.push_back(test_messages::user("a"));
    s.options.session_id = "sess";

    // Each step's context begins with the reply of the step before (the
    // output its response gave), unless the step says otherwise.
    const auto answered = [](const std::string& text) {
        return [text](Request& r) { r.context.messages.push_back(reply(text)); };
    };
    const auto then = [](auto first, auto second) {
        return [first, second](Request& r) {
            first(r);
            second(r);
        };
    };
    const Step steps[] = {
        {"grown conversation", then(answered("r1"), [](Request& r) { r.context.messages.push_back(tool_result("x")); }),
         1, true, true},
        {"nothing new beyond the reply", answered("r2"), 1, true, true},
        {"output not matching the new items",
         [](Request& r) { r.context.messages.push_back(reply("something else")); }, 1, false, false},
        {"grown again", answered("r4"), 1, true, true},
        {"a changed earlier message under a new lineage",
         then(answered("r5"), [](Request& r) { r.context.messages[0] = test_messages::user("changed"); }), 2, false, false},
        {"the same messages under a new lineage: sent whole", answered("r6"), 3, false, true},
        {"a shortened history",
         [](Request& r) { r.context.messages.erase(r.context.messages.begin() + 2, r.context.messages.end()); }, 4, false, false},
        {"grown after the cut", answered("r8"), 4, true, true},
        {"a tool added", then(answered("r9"), [](Request& r) {
             r.context.tools.push_back({"ls", "List", Json::object({{"type", "object"}})});
         }),
         4, false, false},
        {"grown with the tool", answered("r10"), 4, true, true},
        {"a setting changed", then(answered("r11"), [](Request& r) { r.options.temperature = 0.5; }), 4, false, false},
        {"a replacement history set", then(answered("r12"), [](Request& r) {
             r.context.replacement_history = std::vector<Json>{Json::object({{"type", "compaction"}, {"id", "c1"}})};
         }),
         4, false, false},
        {"grown with the replacement history", answered("r13"), 4, true, true},
        {"the replacement history changed",
         then(answered("r14"), [](Request& r) { (*r.context.replacement_history)[0]["id"] = "c2"; }), 4, false, false},
        {"no ledger after one: sent whole", answered("r15"), 0, false, true},
        {"no ledger after none: the whole comparison", answered("r16"), 0, true, true},
        {"a ledger after none: the whole comparison", answered("r17"), 5, true, true},
        {"and from its origin on", answered("r18"), 5, true, true},
    };

    // The first call's response answers with "r1".
    s.context.ledger.set(test_messages::ledger_of(s.context.messages, 1));
    SocketRequest first(s.model, s.context, s.options);
    const auto first_output = output_of(s, reply("r1"));
    std::optional<Continuation> last = next_continuation(first, "resp_0", first_output);  // as the socket keeps it
    // The same with the whole request.
    std::optional<Continuation> whole = Continuation{"resp_0", first_output, first.frame(), std::nullopt, first.whole()};
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(s);
        s.context.ledger = types::LedgerSlot{};
        if (step.lineage != 0) s.context.ledger.set(test_messages::ledger_of(s.context.messages, step.lineage));
        SocketRequest request(s.model, s.context, s.options);
        const auto got = continued_request(request, *last);
        const auto want = cached_request_body(request.whole(), *whole);
        EXPECT_EQ(got.has_value(), step.continues);
        EXPECT_EQ(want.has_value(), step.whole_continues);
        if (got && want) {
            EXPECT_EQ(ralo_runtime::json::to_compact(*got), ralo_runtime::json::to_compact(*want));
        }
        // The step's response answers with the reply the next step appends.
        const auto output = output_of(s, reply("r" + std::to_string(n + 2)));
        const std::string id = "resp_" + std::to_string(++n);
        last = next_continuation(request, id, output);
        whole = Continuation{id, output, request.frame(), std::nullopt, request.whole()};
        EXPECT_EQ(last->origin.has_value(), step.lineage != 0);
    }
}

}  // namespace responses_continuation_test
}  // namespace ralo_ai::api::openai_responses
