// Copies of a message share one record until one of them is changed: each
// holder (the loop's context, the run's messages, the provider request, the
// session's entries) still sees the value it was given.

#include "ralo_agent/message.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace shared_message_test {
namespace {

using ralo_agent::message::AgentMessage;
using ralo_agent::message::BashExecutionMessage;
using ralo_agent::message::CompactionSummaryMessage;
using ralo_agent::message::convert_to_llm;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::Message;
using ralo_ai::types::ToolCall;
using ralo_ai::types::ToolResultMessage;
using ralo_ai::types::UserMessage;

AgentMessage assistant_calling(const std::string& id) {
    auto a = AssistantMessage::empty("openai-completions", "acme", "m1");
    a.content.push_back(ToolCall{id, "read", ralo_runtime::json::Value::object(), std::nullopt});
    a.timestamp = 5;
    return a;
}

AgentMessage tool_result(const std::string& text) {
    ToolResultMessage r;
    r.tool_call_id = "c1";
    r.tool_name = "read";
    r.content.push_back(ContentBlock::text(text));
    r.timestamp = 6;
    return r;
}

struct Case {
    const char* name;
    AgentMessage message;
    std::function<void(AgentMessage&)> change;
    bool shared;  // its provider form is the record itself (else one made from it)
};

std::vector<Case> cases() {
    return {
        {"user", AgentMessage::user("hello", 1),
         [](AgentMessage& m) { m.edit_if<UserMessage>()->content = "changed"; }, true},
        {"assistant", assistant_calling("c1"),
         [](AgentMessage& m) {
             m.edit_if<AssistantMessage>()->content[0].get_if<ToolCall>()->id = "changed";
         },
         true},
        {"tool result", tool_result("file text"),
         [](AgentMessage& m) { m.edit_if<ToolResultMessage>()->content.clear(); }, true},
        {"bash execution", BashExecutionMessage{"ls", "a b", 0, false, false, std::nullopt, false, 7},
         [](AgentMessage& m) { m.edit_if<BashExecutionMessage>()->output = "changed"; }, false},
        {"compaction summary", CompactionSummaryMessage{"summary", 100, 8},
         [](AgentMessage& m) { m.edit_if<CompactionSummaryMessage>()->summary = "changed"; }, false},
    };
}

// The message every holder had before the change, as its JSON form.
std::string form(const AgentMessage& m) { return m.to_json().dump(); }

TEST(SharedMessages, EveryCopyKeepsItsValueWhenAnotherIsChanged) {
    for (auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string before = form(c.message);
        std::vector<AgentMessage> context{c.message};
        std::vector<AgentMessage> run{c.message};
        const std::vector<Message> request = convert_to_llm(context);
        ASSERT_EQ(request.size(), 1U);
        const std::string sent_before = request[0].to_json().dump();
        if (c.shared) {
            // The provider message holds the same record, not a copy.
            const auto at = [](const auto& m) {
                return m.visit([](const auto& r) { return static_cast<const void*>(&r); });
            };
            EXPECT_EQ(at(request[0]), at(c.message));
            EXPECT_EQ(at(context[0]), at(c.message));
        }

        // Changed through one holder (and through the original), the others
        // keep theirs.
        AgentMessage changed = run[0];
        c.change(changed);
        EXPECT_NE(form(changed), before);
        c.change(context[0]);
        EXPECT_EQ(form(context[0]), form(changed));
        EXPECT_EQ(form(run[0]), before);
        EXPECT_EQ(form(c.message), before);
        EXPECT_EQ(request[0].to_json().dump(), sent_before);

        // A moved-from message reads as an empty record of its kind.
        const std::string after = form(changed);
        AgentMessage taken = std::move(changed);
        EXPECT_EQ(form(taken), after);
        EXPECT_EQ(changed.role(), taken.role());  // NOLINT: read after the move on purpose
    }
}

// Holders on other threads change their own copies of one shared record at
// once: each sees its own change, the record stays as it was (run under the
// thread sanitizer too).
TEST(SharedMessages, CopiesChangedOnManyThreadsAtOnceStayApart) {
    const AgentMessage shared = assistant_calling("c1");
    const std::string before = form(shared);
    constexpr int kThreads = 8;
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                AgentMessage mine = shared;
                const Message sent = convert_to_llm(std::vector<AgentMessage>{mine})[0];
                mine.edit_if<AssistantMessage>()->content[0].get_if<ToolCall>()->id = "t" + std::to_string(t);
                if (sent.to_json() != shared.to_json()) seen[t] = "the provider copy changed";
                if (round == 199) seen[t] = mine.get_if<AssistantMessage>()->content[0].get_if<ToolCall>()->id;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], "t" + std::to_string(t));
    EXPECT_EQ(form(shared), before);
}

}  // namespace
}  // namespace shared_message_test
