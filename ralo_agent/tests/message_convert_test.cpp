/*
 * Checks how convert_to_llm turns a conversation's records into the messages a model receives,
 * using hand-made lists and the exact results expected. Single records go through converted_text,
 * which reduces a conversion to its text. A mixed list is compared message by message, which pins
 * order, content form and timestamps. What happens to a failed reply depends on its neighbours, so
 * shape reduces those results to one short word a message. The tests share no state and can run in
 * any order.
 */
#include "ralo_agent/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ralo_agent::message;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;
using ralo_ai::types::ToolCall;

namespace {

// Builds the plain shell record: not excluded from the context, no path to a full output,
// timestamp 7. The rows using it differ only in command, output and exit code, so a changed text
// can come from nothing else.
BashExecutionMessage convert_bash(std::string command, std::string output, std::optional<std::int32_t> code) {
    return BashExecutionMessage{std::move(command), std::move(output), code, false, false, std::nullopt, false, 7};
}

// The text of the single user message that `m` converts to, or "(none)".
std::string converted_text(const AgentMessage& m) {
    const auto out = convert_to_llm(std::vector{m});
    // An empty result means the record was left out. Returning here also keeps the access to
    // out[0] below within bounds.
    if (out.empty()) return "(none)";
    // This has to be EXPECT: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns a string.
    EXPECT_EQ(out.size(), 1U);
    const auto* user = out[0].get_if<UserMessage>();
    if (!user) return "(not a user message)";
    // The converted message must keep the record's own time, so each row that yields a user
    // message checks the timestamp as well as the text.
    EXPECT_EQ(user->timestamp, m.timestamp());
    return user->content.as_text();
}

TEST(ConvertToLlm, TextOfEachRecord) {
    struct Case {
        AgentMessage in;
        std::string text;
    };
    // The exit code line appears only for a code that is present and not zero: nullopt and 0 give
    // the same text, while 2 and -1 each add a line. Blank user or custom content drops the
    // message, but an empty command or an empty summary still sends its fixed lead. Text that is
    // not blank is not trimmed, so " hi " keeps both spaces.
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
    // This failed reply has no content and no call c1, so the tool result after it is not its own.
    // It stays in the expected list because a user message follows later.
    auto empty_reply = AssistantMessage::empty("api", "prov", "m");
    empty_reply.stop_reason = StopReason::Error;
    const ToolResultMessage result{"c1", "read", {}, std::nullopt, std::nullopt, true, 3};
    // Seven records go in and six messages come out: only the shell record with the exclusion flag
    // set disappears. The blank text block at timestamp 4 survives because an image stands beside
    // it.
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

// A reply of the given stop reason holding the text `text`.
AgentMessage reply_of(StopReason reason, std::string text, std::int64_t timestamp) {
    auto m = AssistantMessage::empty("api", "prov", "m");
    // Empty text adds no block at all, so the content list stays empty and shape shows the reply
    // as "(empty)".
    if (!text.empty()) m.content.push_back(ContentBlock::text(std::move(text)));
    m.stop_reason = reason;
    if (reason == StopReason::Error) m.error_message = "connection reset";
    m.timestamp = timestamp;
    return m;
}

// The texts of the converted list, one letter a message: u for a user
// message, the assistant's text, r for a tool result.
std::string shape(const std::vector<Message>& out) {
    std::string s;
    for (const auto& m : out) {
        if (!s.empty()) s += ' ';
        if (const auto* a = m.get_if<AssistantMessage>()) {
            s += a->text().empty() ? "(empty)" : a->text();
        } else if (m.get_if<UserMessage>()) {
            // Shell records, custom notices and branch summaries also arrive here as user
            // messages, so a prompt followed by a shell command and a summary reads "u u u".
            s += "u";
        } else {
            s += "r";
        }
    }
    return s;
}

// A failed reply goes to the model only where the user's next words follow
// it: a later reply replaced it (a retry), or nothing follows (a request
// would end with it). Aborted replies, failed replies the user answered and
// every other message are sent as before.
TEST(ConvertToLlm, AFailedReplyGoesOnlyWhereTheUsersNextWordsFollowIt) {
    // The timestamps play no part in the choice. One row puts a prompt of time 4 before a reply of
    // time 3, and the place in the list decides.
    const auto user = [](std::int64_t t) { return AgentMessage::user("p", t); };
    const auto failed = [](std::string text) { return reply_of(StopReason::Error, std::move(text), 2); };
    const auto ok = [](std::string text) { return reply_of(StopReason::Stop, std::move(text), 3); };
    const AgentMessage bash = BashExecutionMessage{"ls", "a", 0, false, false, std::nullopt, false, 4};
    const AgentMessage custom = CustomMessage{"note", UserContent("n"), false, std::nullopt, 5};
    const AgentMessage branch = BranchSummaryMessage{"left", "id", 6};
    // A failed reply holding the call c1, and results of c1 and of another call.
    const auto failed_call = [](std::string text) {
        auto m = reply_of(StopReason::Error, std::move(text), 2);
        // The pointer needs no check, as reply_of builds an assistant message every time. The id
        // c1 is what ties the reply to the result below; c9 belongs to no reply here.
        m.edit_if<AssistantMessage>()->content.push_back(ToolCall{"c1", "bash", Json::object(), std::nullopt});
        return m;
    };
    const AgentMessage result = ToolResultMessage{"c1", "bash", {}, std::nullopt, std::nullopt, false, 3};
    const AgentMessage other_result = ToolResultMessage{"c9", "bash", {}, std::nullopt, std::nullopt, false, 3};
    struct Case {
        const char* name;
        std::vector<AgentMessage> in;
        // Records that come after the converted part. They help decide whether a failed reply in
        // the part is sent, but are not converted themselves, so they add nothing to the expected
        // string.
        std::vector<AgentMessage> after;
        std::string sent;
    };
    // A result of the reply's own call also keeps a failed reply, even with a later reply after
    // it: "u Ran r Whole". A result for c9 does not, and neither does a c1 result that comes only
    // after another reply. In both cases the reply goes but the result is still sent, giving "u r
    // Whole" and "u Whole r".
    const Case cases[] = {
        {"replaced by its retry", {user(1), failed("Cut"), ok("Whole")}, {}, "u Whole"},
        {"replaced twice", {user(1), failed("Cut1"), failed("Cut2"), ok("Whole")}, {}, "u Whole"},
        {"replaced by an aborted retry", {user(1), failed("Cut"), reply_of(StopReason::Aborted, "Stopped", 3)}, {},
         "u Stopped"},
        {"a shell command and a notice between it and its retry", {user(1), failed("Cut"), bash, custom, ok("Whole")},
         {}, "u u u Whole"},
        {"at the end", {user(1), failed("Cut")}, {}, "u"},
        {"at the end before the agent's own records", {user(1), failed("Cut"), bash, branch}, {}, "u u u"},
        {"its retry after the part", {user(1), failed("Cut")}, {custom, ok("Whole")}, "u"},
        // Rows that stay out.
        {"answered by the user's next prompt", {user(1), failed("Cut"), user(4), ok("Whole")}, {}, "u Cut u Whole"},
        {"answered after a shell command", {user(1), failed("Cut"), bash, user(4)}, {}, "u Cut u u"},
        {"answered after the part", {user(1), failed("Cut")}, {bash, user(4), ok("Whole")}, "u Cut"},
        {"an aborted reply at the end", {user(1), reply_of(StopReason::Aborted, "Stopped", 2)}, {}, "u Stopped"},
        {"an aborted reply before another", {user(1), reply_of(StopReason::Aborted, "Stopped", 2), ok("Whole")}, {},
         "u Stopped Whole"},
        {"an empty failed reply answered", {user(1), failed(""), user(4)}, {}, "u (empty) u"},
        {"a tool of its own ran", {user(1), failed_call("Ran"), result, ok("Whole")}, {}, "u Ran r Whole"},
        {"a tool of its own ran, after the part", {user(1), failed_call("Ran")}, {bash, result, ok("Whole")}, "u Ran"},
        {"a tool of its own ran, nothing after", {user(1), failed_call("Ran"), result}, {}, "u Ran r"},
        {"only another call's result follows", {user(1), failed_call("Cut"), other_result, ok("Whole")}, {},
         "u r Whole"},
        {"its call's result after the user's next prompt", {user(1), failed_call("Cut"), ok("Whole"), result}, {},
         "u Whole r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shape(convert_to_llm(c.in, c.after)), c.sent) << c.name;
        // With nothing after the part, the call with one argument must give the same list as the
        // call with an empty second one.
        if (c.after.empty()) {
            EXPECT_EQ(shape(convert_to_llm(c.in)), c.sent) << c.name;
        }
    }
}

}  // namespace
