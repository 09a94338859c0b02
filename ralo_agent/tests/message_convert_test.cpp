#include "ralo_agent/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ralo_agent::message;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;

namespace {

BashExecutionMessage convert_bash(std::string command, std::string output, std::optional<std::int32_t> code) {
    return BashExecutionMessage{std::move(command), std::move(output), code, false, false, std::nullopt, false, 7};
}

// The text of the single user message that `m` converts to, or "(none)".
std::string converted_text(const AgentMessage& m) {
    const auto out = convert_to_llm(std::vector{m});
    if (out.empty()) return "(none)";
    EXPECT_EQ(out.size(), 1U);
    const auto* user = out[0].get_if<UserMessage>();
    if (!user) return "(not a user message)";
    EXPECT_EQ(user->timestamp, m.timestamp());
    return user->content.as_text();
}

TEST(ConvertToLlm, TextOfEachRecord) {
    struct Case {
        AgentMessage in;
        std::string text;
    };
    const Case cases[] = {
        {convert_bash("ls", "a", std::nullopt), "Ran shell command: ls\nOutput:\na"},
        {convert_bash("ls", "a", 0), "Ran shell command: ls\nOutput:\na"},
        {convert_bash("ls", "a", 2), "Ran shell command: ls\nOutput:\na\nExit code: 2"},
        {convert_bash("ls", "a", -1), "Ran shell command: ls\nOutput:\na\nExit code: -1"},
        {convert_bash("", "", std::nullopt), "Ran shell command: \nOutput:\n"},
        {BashExecutionMessage{"rm x", "", 1, true, true, "/tmp/o", true, 1}, "(none)"},
        {BranchSummaryMessage{"went left", "abcd0123", 3}, "Summary of an abandoned conversation branch:\n\nwent left"},
        {CompactionSummaryMessage{"", 10, 4},
         "The conversation history before this point was compacted into this summary:\n\n"},
        {CustomMessage{"note", UserContent("shown"), false, Json::object(), 5}, "shown"},
        {CustomMessage{"note", UserContent(""), true, std::nullopt, 5}, "(none)"},
        // Blank means Unicode white space, not only ASCII blanks.
        {AgentMessage::user(" \n\t\u00a0\u3000", 6), "(none)"},
        {UserMessage{UserContent(std::vector{ContentBlock(ContentBlock::Thinking{"hm", std::nullopt, false})}), 6},
         "(none)"},
        {AgentMessage::user(" hi ", 6), " hi "},
    };
    for (const auto& c : cases) EXPECT_EQ(converted_text(c.in), c.text) << to_compact(c.in);
}

TEST(ConvertToLlm, KeepsOrderFormsAndImages) {
    EXPECT_TRUE(convert_to_llm({}).empty());

    const auto image = ContentBlock::image("AA==", "image/png");
    auto empty_reply = AssistantMessage::empty("api", "prov", "m");
    empty_reply.stop_reason = StopReason::Error;
    const ToolResultMessage result{"c1", "read", {}, std::nullopt, std::nullopt, true, 3};
    const std::vector<AgentMessage> in = {
        AgentMessage::user("first", 1),
        BashExecutionMessage{"secret", "", std::nullopt, false, false, std::nullopt, true, 2},
        empty_reply,
        result,
        UserMessage{UserContent(std::vector{ContentBlock::text("  "), image}), 4},
        CustomMessage{"pic", UserContent(std::vector{image}), false, std::nullopt, 5},
        UserMessage{UserContent(std::vector{ContentBlock::text("hi")}), 6},
    };
    const auto out = convert_to_llm(in);
    const std::vector<Message> expected = {
        UserMessage{UserContent("first"), 1},
        empty_reply,
        result,
        UserMessage{UserContent(std::vector{ContentBlock::text("  "), image}), 4},
        UserMessage{UserContent(std::vector{image}), 5},
        UserMessage{UserContent(std::vector{ContentBlock::text("hi")}), 6},  // stays a block list
    };
    EXPECT_EQ(out, expected);
}

}  // namespace
