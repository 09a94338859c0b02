#include "ralo_coding/compaction/compaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ralo_coding::compaction_plan_testing {

using namespace ralo_coding::compaction;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::UserContent;
namespace msg = ralo_agent::message;

AgentMessage user(std::string text) { return AgentMessage::user(std::move(text), 0); }

AgentMessage assistant(std::vector<ContentBlock> content, ralo_ai::types::Usage usage = {}) {
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m");
    a.content = std::move(content);
    a.usage = usage;
    return a;
}

AgentMessage tool_result(std::vector<ContentBlock> content) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = "c";
    r.tool_name = "t";
    r.content = std::move(content);
    return r;
}

AgentMessage text_reply(std::size_t bytes) { return assistant({ContentBlock::text(std::string(bytes, 'x'))}); }

TEST(TokenEstimates, MessageTable) {
    ralo_ai::types::ToolCall call{"id", "read", msg::Json::object({{"path", "a"}}), std::nullopt};
    struct Case {
        const char* name;
        AgentMessage message;
        std::uint64_t tokens;
    } cases[] = {
        {"5 bytes of user text", user("hello"), 2},
        {"empty user", user(""), 0},
        {"two text blocks joined by a line feed",
         ralo_ai::types::UserMessage{UserContent(UserContent::Blocks{ContentBlock::text("ab"), ContentBlock::text("cd")}), 0},
         2},
        // An image whose size cannot be read: 400; a readable one by its
        // pixels (image_tokens_test).
        {"user image",
         ralo_ai::types::UserMessage{UserContent(UserContent::Blocks{ContentBlock::image("AAAA", "image/png")}), 0}, 400},
        {"tool result image", tool_result({ContentBlock::image("AAAA", "image/png")}), 400},
        // "read" and {"path":"a"}: letters a quarter token each, the
        // JSON's seven signs a token each.
        {"tool call: name plus compact arguments", assistant({call}), 10},
        {"assistant image and thinking",
         assistant({ContentBlock::image("A", "image/png"), ContentBlock::Thinking{"abcd", std::nullopt, false}}), 401},
        // Two lone letters a token each.
        {"bash command plus output", msg::BashExecutionMessage{"ls", "a\nb", std::nullopt, false, false, {}, true, 0}, 3},
        // Digits half a token each.
        {"compaction summary", msg::CompactionSummaryMessage{"123456789", 0, 0}, 5},
        {"branch summary", msg::BranchSummaryMessage{"1234", "id", 0}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_message_tokens(c.message), c.tokens) << c.name;
}

// A message's estimate is kept beside its record for every copy: after
// each kind of change it equals the estimate of a record made anew of the
// same value (the whole reading), and the message it was copied from keeps
// its own.
TEST(TokenEstimates, KeptEstimateFollowsEveryChange) {
    // The same value as a new record, which has no estimate kept yet.
    const auto anew = [](const AgentMessage& m) { return m.visit([](const auto& r) { return AgentMessage(r); }); };
    const auto grow_text = [](AgentMessage& m) {
        if (auto* u = m.edit_if<AgentMessage::User>()) u->content = UserContent(u->content.as_text() + std::string(400, 'y'));
        if (auto* r = m.edit_if<AgentMessage::ToolResult>()) r->content.push_back(ContentBlock::text(std::string(400, 'y')));
        if (auto* a = m.edit_if<AgentMessage::Assistant>()) a->content.push_back(ContentBlock::text(std::string(400, 'y')));
    };
    struct Case {
        const char* name;
        AgentMessage message;
        bool copy_first;  // change a copy that shares the record, else the record itself
    } cases[] = {
        {"user text, a shared copy changed", user("hello"), true},
        {"user text changed in place", user("hello"), false},
        {"tool result, a shared copy changed", tool_result({ContentBlock::text("ship on Friday")}), true},
        {"tool result changed in place", tool_result({ContentBlock::text("ship on Friday")}), false},
        {"reply changed in place", text_reply(40), false},
        {"reply, a shared copy changed", text_reply(40), true},
    };
    for (auto& c : cases) {
        std::uint64_t before = estimate_message_tokens(c.message);
        EXPECT_EQ(before, estimate_message_tokens(anew(c.message))) << c.name;
        AgentMessage copy = c.message;
        ASSERT_TRUE(copy.same_record(c.message)) << c.name;
        EXPECT_EQ(estimate_message_tokens(copy), before) << c.name;
        if (c.copy_first) {
            grow_text(copy);
            EXPECT_FALSE(copy.same_record(c.message)) << c.name;
            EXPECT_EQ(estimate_message_tokens(c.message), before) << c.name;
            EXPECT_EQ(estimate_message_tokens(copy), estimate_message_tokens(anew(copy))) << c.name;
            EXPECT_EQ(estimate_message_tokens(copy), before + 100) << c.name;
        } else {
            copy = user("");  // the record is the original's alone again
            grow_text(c.message);
            EXPECT_EQ(estimate_message_tokens(c.message), estimate_message_tokens(anew(c.message))) << c.name;
            EXPECT_EQ(estimate_message_tokens(c.message), before + 100) << c.name;
        }
        // Counted while a change of its own is under way (a reference from
        // edit_if held): the count made then is not kept.
        auto* held = c.message.edit_if<AgentMessage::User>();
        if (held) {
            const std::uint64_t during = estimate_message_tokens(c.message);
            held->content = UserContent(held->content.as_text() + std::string(40, 'z'));
            EXPECT_EQ(estimate_message_tokens(c.message), during + 10) << c.name;
            EXPECT_EQ(estimate_message_tokens(c.message), estimate_message_tokens(anew(c.message))) << c.name;
            before += 10;
        }
        AgentMessage moved = std::move(c.message);
        EXPECT_EQ(estimate_message_tokens(c.message), estimate_message_tokens(anew(c.message))) << c.name;  // NOLINT
        EXPECT_EQ(estimate_message_tokens(moved), c.copy_first ? before : before + 100) << c.name;
    }
}

// The first guess for a text is never below what real tokenizers count
// for it (the larger of two common ones, per byte, measured on such text),
// and is four bytes a token for plain prose; a learned ratio scales what
// came after the last reported usage, and never lowers it.
TEST(TokenEstimates, DenseTextIsNeverGuessedBelowWhatTokenizersCount) {
    const auto repeat = [](std::string_view unit, std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += unit;
        return out;
    };
    std::string base64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t x = 12345; base64.size() < 8000; x = x * 1103515245u + 12345u) base64 += alphabet[(x >> 16) % 64];
    struct Case {
        const char* kind;
        std::string text;
        double tokens_per_byte;  // as counted by a real tokenizer, the larger of two
    } cases[] = {
        {"English prose", repeat("The engine reads the file and writes a short answer. ", 8000), 0.87 / 4},
        {"CJK prose", repeat("\xe6\x96\x87\xe4\xbb\xb6\xe3\x82\x92\xe8\xaa\xad\xe3\x82\x80\xe3\x80\x82", 8000), 1.41 / 4},
        {"minified JSON", repeat(R"({"id":17,"name":"ab","ok":true,"v":[1,2,3]},)", 8000), 1.67 / 4},
        {"long digit strings", repeat("3141592653589793238462643383279 ", 8000), 1.68 / 4},
        {"emoji", repeat("\xf0\x9f\x98\x80\xf0\x9f\x9a\x80", 8000), 2.29 / 4},
        {"base64", base64, 2.81 / 4},
        {"code dense in short symbols", repeat("a[i]=b[j]^(c<<2)|~d;", 8000), 3.16 / 4},
        // Letters then digits are words and numbers, not random text.
        {"a counter's lines", repeat("07-abcdefghijklmnopqrstuvwxyz0123456789\n", 8000), 1.2 / 4},
    };
    for (const auto& c : cases) {
        const auto tokens = estimate_message_tokens(user(c.text));
        EXPECT_GE(static_cast<double>(tokens), c.tokens_per_byte * static_cast<double>(c.text.size())) << c.kind;
        // Not far above either: at most twice the count, or bytes / 4.
        EXPECT_LE(static_cast<double>(tokens),
                  std::max(2 * c.tokens_per_byte, 0.25) * static_cast<double>(c.text.size()) + 1)
            << c.kind;
    }
    const std::string prose(400, 'x');
    EXPECT_EQ(estimate_message_tokens(user(prose)), 100u);

    ralo_ai::types::Usage usage;
    usage.input = 1000;
    const std::vector<AgentMessage> after_usage{user("x"), assistant({}, usage), user(prose)};
    EXPECT_EQ(estimate_context_tokens(after_usage, 2.5), 1000u + 250u);
    EXPECT_EQ(estimate_context_tokens(after_usage, 0.5), 1000u + 100u);
    EXPECT_EQ(estimate_context_tokens(after_usage, 1.0), estimate_context_tokens(after_usage));
}

TEST(TokenEstimates, ContextStartsFromLastReportedUsage) {
    ralo_ai::types::Usage usage;
    usage.input = 100;
    usage.output = 20;
    usage.cache_read = 5;
    usage.cache_write = 1;
    usage.cache_write_1h = 1000;  // part of cache_write, never added again
    usage.total_tokens = 9999;
    const std::vector<AgentMessage> with_usage{user("x"), assistant({}, usage), user("abcd")};
    EXPECT_EQ(estimate_context_tokens(with_usage), 127u);
    const std::vector<AgentMessage> none{user("abcd"), user("abcdefgh")};
    EXPECT_EQ(estimate_context_tokens(none), 3u);
    EXPECT_EQ(estimate_context_tokens({}), 0u);
}

// A reply whose usage does not measure the context it was sent with never
// lowers the count: a refusal (no usage), a stopped reply (partial usage),
// a reply that reported nothing, one kept from before a compaction.
TEST(TokenEstimates, OnlyAMeasuringReplyStartsTheCount) {
    ralo_ai::types::Usage measured;
    measured.input = 1000;
    ralo_ai::types::Usage partial;
    partial.input = 1;
    const auto ended = [](AgentMessage m, ralo_ai::types::StopReason reason, std::int64_t at = 0) {
        auto* a = m.edit_if<AgentMessage::Assistant>();
        a->stop_reason = reason;
        a->timestamp = at;
        return m;
    };
    using R = ralo_ai::types::StopReason;
    const std::string big(4000, 'x');  // 1000 tokens
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::uint64_t tokens;
    } cases[] = {
        {"a refusal after a measured reply", {user("a"), ended(assistant({}, measured), R::Stop), user(big),
                                               ended(assistant({}), R::Error), user("abcd")}, 2001},
        {"a refusal with nothing before it", {user(big), ended(assistant({}), R::Error)}, 1000},
        {"a stopped reply's partial usage", {user(big), ended(assistant({}, partial), R::Aborted), user("abcd")}, 1001},
        {"a whole reply that reported nothing", {user(big), ended(assistant({}), R::Stop), user("abcd")}, 1001},
        {"a reply kept from before the compaction",
         {msg::CompactionSummaryMessage{"1234", 0, 50}, user(big), ended(assistant({}, measured), R::Stop, 40), user("abcd")},
         1003},
        {"a reply after the compaction", {msg::CompactionSummaryMessage{"1234", 0, 50}, user(big),
                                          ended(assistant({}, measured), R::Stop, 60), user("abcd")}, 1001},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_context_tokens(c.messages), c.tokens) << c.name;
}

// The tally read one message at a time gives what the whole list gives,
// at every length of every list: measured replies restart the count, a
// refused prompt leaves with its refusal (past tool results, not past a
// reply), other failed replies and stopped ones still count.
TEST(TokenEstimates, TallyCountsAsTheWholeListDoes) {
    using R = ralo_ai::types::StopReason;
    ralo_ai::types::Usage measured;
    measured.input = 700;
    measured.output = 3;
    measured.cache_read = 40;
    ralo_ai::types::Usage partial;
    partial.input = 9;
    const auto ended = [](AgentMessage m, R reason, std::string error = {}) {
        auto* a = m.edit_if<AgentMessage::Assistant>();
        a->stop_reason = reason;
        if (!error.empty()) a->error_message = std::move(error);
        return m;
    };
    const std::string big(4000, 'x');
    const auto refusal = [&] {
        return ended(assistant({}), R::Error, std::string(msg::kPromptRefusedLead) + ": about 9 tokens");
    };
    const auto call = assistant({ContentBlock(ralo_ai::types::ToolCall{"c", "t", ralo_ai::types::Json::object({{"p", big}}), std::nullopt})});
    const auto result = tool_result({ContentBlock::text(big)});
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
    } cases[] = {
        {"no usage anywhere", {user(big), text_reply(400), user("abcd"), call, result, text_reply(40)}},
        {"usage, then more", {user("a"), ended(assistant({}, measured), R::Stop), user(big), call, result, user("b")}},
        {"a refused prompt after a measured reply",
         {user("a"), ended(assistant({}, measured), R::Stop), user(big), refusal(), user("abcd")}},
        {"two prompts, the second refused", {user(big), user("abcdefgh"), refusal(), user("next")}},
        {"a refusal past tool results", {user(big), call, result, result, refusal(), text_reply(8)}},
        {"a refusal after a reply refuses no earlier prompt", {user(big), text_reply(8), refusal(), refusal()}},
        {"failed and stopped replies count",
         {user(big), ended(text_reply(80), R::Error, "boom"), ended(assistant({}, partial), R::Aborted), user("x")}},
        {"a refusal with nothing before it", {refusal(), user(big), refusal()}},
    };
    for (const auto& c : cases) {
        for (std::size_t n = 0; n <= c.messages.size(); ++n) {
            const std::span<const AgentMessage> prefix(c.messages.data(), n);
            ContextTally tally;
            for (const auto& m : prefix) tally.add(m);
            ASSERT_TRUE(tally.exact()) << c.name;
            for (const double ratio : {1.0, 0.5, 1.75}) {
                EXPECT_EQ(tally.tokens(ratio), estimate_context_tokens(prefix, ratio))
                    << c.name << ", " << n << " messages, ratio " << ratio;
            }
        }
    }
    // A compaction summary's time decides which replies count: such a list
    // is counted whole.
    ContextTally summarized;
    summarized.add(user("a"));
    summarized.add(msg::CompactionSummaryMessage{"1234", 0, 50});
    summarized.add(user("b"));
    EXPECT_FALSE(summarized.exact());
}

struct PlanShape {
    std::size_t summarize, prefix, kept;
    bool split;
    friend bool operator==(const PlanShape&, const PlanShape&) = default;
};

std::ostream& operator<<(std::ostream& os, const PlanShape& s) {
    return os << "{" << s.summarize << "," << s.prefix << "," << s.kept << "," << s.split << "}";
}

TEST(CutPlanning, Table) {
    ralo_ai::types::ToolCall call{"c", "t", msg::Json::object(), std::nullopt};
    const auto summary = msg::CompactionSummaryMessage{"s", 0, 0};
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::uint64_t keep;
        PlanShape shape;
    } cases[] = {
        {"empty", {}, 100, {0, 0, 0, false}},
        {"single message over budget", {user(std::string(100, 'x'))}, 1, {0, 0, 1, false}},
        {"everything fits", {user("a"), text_reply(4)}, 100, {0, 0, 2, false}},
        // Estimates 1, 1, 1, 1 with budget 2: the last two fit, cut at the
        // assistant (the tool result is no cut point), turn start 0.
        {"tool result is no cut point",
         {user("a"), assistant({call}), tool_result({ContentBlock::text("r")}), text_reply(4)}, 2, {0, 3, 1, true}},
        {"cut at a user turn", {user("a"), text_reply(4), user("b"), text_reply(4)}, 2, {2, 0, 2, false}},
        {"last message alone too big", {user("a"), text_reply(4), text_reply(400)}, 10, {0, 2, 1, true}},
        {"only valid cut point is 0",
         {user("a"), tool_result({ContentBlock::text(std::string(400, 'x'))})}, 1, {0, 0, 2, false}},
        {"summary is no cut point", {summary, user("a"), text_reply(4)}, 100, {0, 1, 2, true}},
        {"leading summary with no turn start before a later user cut",
         {summary, text_reply(4), tool_result({ContentBlock::text("r")}), user("a"), text_reply(4)}, 2,
         {0, 3, 2, true}},
    };
    for (const auto& c : cases) {
        const auto plan = plan_compaction(c.messages, c.keep);
        EXPECT_EQ((PlanShape{plan.to_summarize.size(), plan.turn_prefix.size(), plan.kept.size(), plan.split_turn}),
                  c.shape)
            << c.name;
        std::vector<AgentMessage> joined = plan.to_summarize;
        joined.insert(joined.end(), plan.turn_prefix.begin(), plan.turn_prefix.end());
        joined.insert(joined.end(), plan.kept.begin(), plan.kept.end());
        EXPECT_EQ(joined, c.messages) << c.name;
        EXPECT_EQ(plan.tokens_before, estimate_context_tokens(c.messages)) << c.name;
    }
}

// Whatever the budget, a cut never separates a reply's calls from their
// results: the plan is the conversation in the order requests send it (a
// message stored while the calls were being answered, such as a shell
// command the user ran meanwhile, follows their results), and every result
// is on the side of its call.
TEST(CutPlanning, NoCutSeparatesCallsFromTheirResults) {
    const auto call = [](const char* id, std::size_t argument_bytes) {
        return ContentBlock(ralo_ai::types::ToolCall{id, "t", msg::Json::object({{"p", std::string(argument_bytes, 'a')}}),
                                                     std::nullopt});
    };
    const auto result = [](const char* id, const char* text) {
        ralo_ai::types::ToolResultMessage r;
        r.tool_call_id = id;
        r.tool_name = "t";
        r.content = {ContentBlock::text(text)};
        return AgentMessage(r);
    };
    const AgentMessage command = msg::BashExecutionMessage{"mk", "", std::nullopt, false, false, {}, true, 0};
    const AgentMessage custom = msg::CustomMessage{"note", UserContent("n"), true, std::nullopt, 0};
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::vector<std::size_t> order;  // the stored indexes in request order
    } cases[] = {
        {"a shell command stored between a reply and its two results",
         {user("w"), assistant({call("a", 40), call("b", 0)}), command, result("b", "B1"), result("a", "A1"),
          text_reply(2), user("n")},
         {0, 1, 3, 4, 2, 5, 6}},
        {"two replies, a command and a custom message while the calls ran",
         {user("w"), assistant({call("a", 8)}), command, result("a", "A1"), assistant({call("b", 8), call("c", 8)}),
          result("c", "C1"), custom, result("b", "B1"), text_reply(2), user("n")},
         {0, 1, 3, 2, 4, 5, 7, 6, 8, 9}},
        {"a stopped reply with one call that ran and a command after it",
         {user("w"), assistant({call("a", 8), call("cut", 4)}), command, result("a", "A1"), user("n")},
         {0, 1, 3, 2, 4}},
    };
    cases[2].messages[1].edit_if<AgentMessage::Assistant>()->stop_reason = ralo_ai::types::StopReason::Aborted;
    const auto ids = [](const std::vector<AgentMessage>& side, bool calls) {
        std::vector<std::string> out;
        for (const auto& m : side) {
            if (const auto* a = m.get_if<AgentMessage::Assistant>(); a && calls) {
                for (const auto& c : a->tool_calls()) out.push_back(c.id);
            } else if (const auto* r = m.get_if<AgentMessage::ToolResult>(); r && !calls) {
                out.push_back(r->tool_call_id);
            }
        }
        return out;
    };
    for (const auto& c : cases) {
        std::vector<AgentMessage> ordered;
        for (const std::size_t i : c.order) ordered.push_back(c.messages[i]);
        std::uint64_t total = 0;
        for (const auto& m : c.messages) total += estimate_message_tokens(m);
        for (std::uint64_t keep = 0; keep <= total + 1; ++keep) {
            const auto plan = plan_compaction(c.messages, keep);
            std::vector<AgentMessage> folded = plan.to_summarize;
            folded.insert(folded.end(), plan.turn_prefix.begin(), plan.turn_prefix.end());
            std::vector<AgentMessage> joined = folded;
            joined.insert(joined.end(), plan.kept.begin(), plan.kept.end());
            EXPECT_EQ(joined, ordered) << c.name << ", keep " << keep;
            EXPECT_EQ(plan.tokens_before, estimate_context_tokens(c.messages)) << c.name;
            for (const auto& side : {folded, plan.kept}) {
                const auto calls = ids(side, true);
                for (const auto& id : ids(side, false)) {
                    EXPECT_NE(std::find(calls.begin(), calls.end(), id), calls.end())
                        << c.name << ", keep " << keep << ": the result of " << id << " is cut off from its call";
                }
            }
        }
    }
    // The budget of the issue's case: the command and everything after it
    // fit, the reply does not. The cut falls after the results.
    const auto plan = plan_compaction(cases[0].messages, 6);
    ASSERT_EQ(plan.kept.size(), 3u);
    EXPECT_EQ(plan.kept.front(), command);
}

}  // namespace ralo_coding::compaction_plan_testing

namespace ralo_coding::compaction_plan_testing {

// A kept turn bigger than its room is cut inside: the oldest results first,
// then long argument texts and prompts, each saying so; every call keeps
// its result and arguments stay objects.
TEST(KeptTail, CutInsideATurnThatIsTooBig) {
    const auto call = [](const char* id, msg::Json arguments) {
        return ContentBlock(ralo_ai::types::ToolCall{id, "write", std::move(arguments), std::nullopt});
    };
    const auto result = [](const char* id, std::size_t bytes) {
        ralo_ai::types::ToolResultMessage r;
        r.tool_call_id = id;
        r.tool_name = "write";
        r.content = {ContentBlock::text(std::string(bytes, 'r'))};
        return AgentMessage(r);
    };
    const auto total = [](const std::vector<AgentMessage>& messages) {
        std::uint64_t n = 0;
        for (const auto& m : messages) n += estimate_message_tokens(m);
        return n;
    };
    const auto text_of = [](const AgentMessage& m) {
        const auto* r = m.get_if<AgentMessage::ToolResult>();
        return r ? r->content.front().get_if<ContentBlock::Text>()->text : std::string();
    };
    const std::vector<AgentMessage> turn{
        assistant({call("a", msg::Json::object()), call("b", msg::Json::object()), call("c", msg::Json::object())}),
        result("a", 8000), result("b", 8000), result("c", 8000)};

    // Room for one whole result: the two older ones are cut.
    const auto cut = fit_kept(turn, 3000);
    ASSERT_EQ(cut.size(), turn.size());
    EXPECT_LE(total(cut), 3000u);
    EXPECT_NE(text_of(cut[1]).find("[... 7000 characters cut to fit the context window]"), std::string::npos);
    EXPECT_NE(text_of(cut[2]).find("characters cut to fit the context window"), std::string::npos);
    EXPECT_EQ(text_of(cut[3]), text_of(turn[3]));
    for (std::size_t i = 1; i < cut.size(); ++i) {
        EXPECT_EQ(cut[i].get_if<AgentMessage::ToolResult>()->tool_call_id,
                  turn[i].get_if<AgentMessage::ToolResult>()->tool_call_id);
    }
    // A tail that fits is left as it is.
    EXPECT_EQ(fit_kept(turn, 100000), turn);

    // One argument bigger than the room: its text is cut, the call's other
    // arguments stay, and the arguments remain an object.
    const std::vector<AgentMessage> written{
        assistant({call("w", msg::Json::object({{"path", "big.txt"}, {"content", std::string(400000, 'x')}}))}),
        result("w", 20)};
    const auto fitted = fit_kept(written, 2000);
    EXPECT_LE(total(fitted), 2000u);
    const auto& arguments = fitted[0].get_if<AgentMessage::Assistant>()->tool_calls().front().arguments;
    ASSERT_TRUE(arguments.is_object());
    EXPECT_EQ(arguments["path"], "big.txt");
    EXPECT_NE(arguments["content"].get<std::string>().find("characters cut to fit the context window"),
              std::string::npos);
    // So is a prompt.
    const auto prompt = fit_kept({user(std::string(40000, 'p'))}, 1000);
    EXPECT_LE(total(prompt), 1000u);
}

// The latest prompt, which a compaction keeps: whole when it fits its
// limit, else its beginning with a note saying how much was cut; a text in
// blocks is cut the same way, other blocks kept; the tail around it is cut
// without touching it.
TEST(KeptTail, TheLatestPromptKeepsItsBeginningAndSaysWhatWasCut) {
    const auto text = [](const AgentMessage& m) { return m.get_if<AgentMessage::User>()->content.as_text(); };
    AgentMessage fits = user("Fix the bug in main.c, please.");
    EXPECT_FALSE(fit_prompt(fits, 100));
    EXPECT_EQ(text(fits), "Fix the bug in main.c, please.");

    const std::string long_text = "BEGIN" + std::string(40000, 'p') + "\u00e9END";
    AgentMessage cut = user(long_text);
    EXPECT_TRUE(fit_prompt(cut, 1000));
    EXPECT_LE(estimate_message_tokens(cut), 1000u);
    EXPECT_EQ(text(cut).substr(0, 5), "BEGIN");
    EXPECT_EQ(text(cut).find("END"), std::string::npos);
    EXPECT_NE(text(cut).find("the rest of this prompt"), std::string::npos);
    EXPECT_NE(text(cut).find("characters, was cut"), std::string::npos);

    AgentMessage blocks(AgentMessage::User{
        UserContent(std::vector<ContentBlock>{ContentBlock::text(std::string(8000, 'a')), ContentBlock::image("AAAA", "image/png"),
                                              ContentBlock::text(std::string(8000, 'b'))}),
        0});
    EXPECT_TRUE(fit_prompt(blocks, 1000));
    EXPECT_LE(estimate_message_tokens(blocks), 1000u);
    const auto* kept = blocks.get_if<AgentMessage::User>()->content.blocks_if();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->size(), 3u);
    EXPECT_NE((*kept)[0].get_if<ContentBlock::Text>()->text.find("was cut"), std::string::npos);
    EXPECT_TRUE((*kept)[1].is<ContentBlock::Image>());

    // fit_kept spares the prompt and neither cuts nor counts it.
    const std::vector<AgentMessage> tail{user(std::string(40000, 'p')), text_reply(20), text_reply(8000)};
    EXPECT_EQ(latest_prompt(tail), std::optional<std::size_t>(0));
    const auto fitted = fit_kept(tail, 1000, latest_prompt(tail));
    EXPECT_EQ(fitted[0], tail[0]);
    EXPECT_EQ(fit_kept(tail, 3000, 0), tail);
}

}  // namespace ralo_coding::compaction_plan_testing
