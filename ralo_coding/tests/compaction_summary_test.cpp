#include "ralo_coding/turn/cache_warming.hpp"
#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/compaction/compaction_summary.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::compaction_summary_testing {

using namespace ralo_coding::compaction;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::Json;
using ralo_ai::types::Message;
using ralo_ai::types::StopReason;
using ralo_ai::types::ToolCall;
using ralo_ai::types::ToolResultMessage;

Json summary_test_json(std::string_view text) { return ralo_runtime::json::parse(text); }

AssistantMessage summary_test_reply(std::vector<ContentBlock> content, StopReason stop = StopReason::Stop) {
    auto a = AssistantMessage::empty("api", "p", "m");
    a.content = std::move(content);
    a.stop_reason = stop;
    return a;
}

ContentBlock summary_test_call(std::string name, std::string_view args) {
    return ToolCall("c", std::move(name), summary_test_json(args), std::nullopt);
}

ToolResultMessage summary_test_result(std::vector<ContentBlock> content) {
    ToolResultMessage r;
    r.tool_call_id = "c";
    r.tool_name = "read";
    r.content = std::move(content);
    return r;
}

TEST(SummaryTranscript, LinesPerMessage) {
    const std::string plain2001(2001, 'x');
    std::string multibyte;
    for (int i = 0; i < 2001; ++i) multibyte += "é";
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::string expected;
    };
    const Case cases[] = {
        {"empty user text", {ralo_ai::types::UserMessage{"", 1}}, "[User]: \n"},
        {"empty text block and one call",
         {summary_test_reply({ContentBlock::text(""), summary_test_call("ls", "{}")})},
         "[Assistant tool calls]: ls()\n"},
        {"arguments in stored order, text values quoted",
         {summary_test_reply({summary_test_call("read", R"({"path":"a b.txt","limit":5})")})},
         "[Assistant tool calls]: read(path=\"a b.txt\", limit=5)\n"},
        {"calls after every text and thinking line",
         {summary_test_reply({summary_test_call("a", "[1]"), ContentBlock::text("T"),
                              ContentBlock(ContentBlock::Thinking{"th", std::nullopt, false}),
                              summary_test_call("b", "{}")})},
         "[Assistant]: T\n[Assistant thinking]: th\n[Assistant tool calls]: a([1]); b()\n"},
        {"tool result of 2001 characters",
         {summary_test_result({ContentBlock::text(plain2001)})},
         "[Tool result]: " + plain2001.substr(0, 2000) + "\n[... 1 characters truncated]\n"},
        {"multi-byte characters count once",
         {summary_test_result({ContentBlock::text(multibyte)})},
         "[Tool result]: " + multibyte.substr(0, 4000) + "\n[... 1 characters truncated]\n"},
        {"exactly 2000 characters stay whole",
         {summary_test_result({ContentBlock::text(plain2001.substr(0, 2000))})},
         "[Tool result]: " + plain2001.substr(0, 2000) + "\n"},
        {"image-only result, texts joined by line feeds",
         {summary_test_result({ContentBlock::image("AA", "image/png")}),
          summary_test_result({ContentBlock::text("a"), ContentBlock::image("AA", "image/png"), ContentBlock::text("b")})},
         "[Tool result]: \n[Tool result]: a\nb\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_conversation(c.messages), c.expected) << c.name;
    }
}

TEST(SummaryTranscript, PromptSections) {
    const std::string plain = summary_prompt("T\n", std::nullopt, std::nullopt, false);
    EXPECT_TRUE(plain.starts_with("# Conversation\nT\n\n\n# Instructions\nSummarize the conversation so a coding agent "
                                  "can pick up where it left off. Use exactly this structure:\n\n## Goal\n"));
    EXPECT_TRUE(plain.ends_with("## Critical Context\n- [Data needed to continue]\n\nAlso include, at the end, a "
                                "<read-files> block listing files that were read and a <modified-files> block "
                                "listing files that were changed, one path per line, when known."));

    const std::string split = summary_prompt("T", std::string("PREV"), std::string(""), true);
    EXPECT_NE(split.find("\n# Instructions\nThe conversation above is earlier context from an ongoing task."),
              std::string::npos);
    EXPECT_TRUE(split.ends_with("when known.\n\nA previous summary of earlier context exists. Fold it in:\n\nPREV"
                                "\n\nAdditional focus requested by the user: "));
}

TEST(SummaryTranscript, UsabilityRule) {
    auto with_error = summary_test_reply({}, StopReason::Error);
    with_error.error_message = "boom";
    struct Case {
        const char* name;
        AssistantMessage reply;
        std::optional<std::string> failure;
    };
    const Case cases[] = {
        {"length wins over a tool call", summary_test_reply({summary_test_call("a", "{}")}, StopReason::Length),
         "summary generation failed: response reached the token limit"},
        {"error with message", with_error, "summary generation failed: boom"},
        {"error without message", summary_test_reply({}, StopReason::Error), "summary generation failed: unknown error"},
        {"tool call", summary_test_reply({ContentBlock::text("x"), summary_test_call("a", "{}")}, StopReason::ToolUse),
         "summary generation failed: response contained a tool call"},
        {"empty reply is usable", summary_test_reply({}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(summary_failure(c.reply), c.failure) << c.name;
}

TEST(SummaryTranscript, FileOperations) {
    const std::vector<AgentMessage> messages = {
        summary_test_reply({summary_test_call("read", R"({"path":"x"})"), summary_test_call("edit", R"({"path":"x"})"),
                            summary_test_call("write", R"({"path":"y"})"), summary_test_call("read", R"({"path":7})"),
                            summary_test_call("grep", R"({"path":"z"})"), summary_test_call("read", R"({"path":"x"})")}),
        AgentMessage::user("read path w", 1),
        summary_test_reply({summary_test_call("write", R"({"path":"a"})")}),
    };
    const FileOps ops = extract_file_ops(messages);
    EXPECT_EQ(ops.read, std::vector<std::string>{"x"});
    EXPECT_EQ(ops.modified, (std::vector<std::string>{"a", "x", "y"}));
    EXPECT_EQ(ralo_runtime::json::to_compact(file_ops_details(ops.read, ops.modified)),
              R"({"readFiles":["x"],"modifiedFiles":["a","x","y"]})");
    EXPECT_EQ(ralo_runtime::json::to_compact(file_ops_details({}, {})), R"({"readFiles":[],"modifiedFiles":[]})");
}

TEST(CompactionOutcome, SelectionTable) {
    using namespace ralo_coding::session_runner;
    ralo_ai::model::Model model;
    model.provider = "openai";
    model.api = "openai-responses";
    model.id = "gpt-x";
    ralo_ai::types::Usage local_usage;
    local_usage.input = 3;
    ralo_ai::types::Usage remote_usage;
    remote_usage.input = 9;
    const LocalSummaryResult ok = SummaryResult{"LOCAL", local_usage};
    const LocalSummaryResult bad = ralo_runtime::Error("summary generation failed: x", ralo_runtime::Error("cause"));
    const RemoteSummaryResult none;
    const RemoteSummaryResult failed = ralo_runtime::Error("remote down");
    const RemoteSummaryResult result = ralo_ai::api::openai_compaction::RemoteCompactionResult{
        {summary_test_json(R"({"type":"compaction","encrypted_content":"E"})")}, remote_usage};

    auto both = select_compaction_outcome(model, ok, result);
    EXPECT_EQ(both.summary, "LOCAL");
    EXPECT_EQ(both.local_usage, local_usage);
    EXPECT_EQ(both.remote_usage, remote_usage);
    ASSERT_TRUE(both.details);
    EXPECT_EQ((*both.details)["remoteCompaction"]["modelKey"], "openai:openai-responses:gpt-x");

    auto local_only = select_compaction_outcome(model, ok, failed);
    EXPECT_EQ(local_only.summary, "LOCAL");
    EXPECT_FALSE(local_only.remote_usage);
    EXPECT_FALSE(local_only.details);

    auto remote_only = select_compaction_outcome(model, bad, result);
    EXPECT_EQ(remote_only.summary,
              "OpenAI server-side compaction was applied for openai/gpt-x. The provider-native context is stored in "
              "this session, and this notice keeps the compaction boundary readable for other providers.");
    EXPECT_FALSE(remote_only.local_usage);
    EXPECT_EQ(remote_only.remote_usage, remote_usage);

    auto failure_text = [&](const RemoteSummaryResult& remote) {
        try {
            select_compaction_outcome(model, bad, remote);
        } catch (const std::exception& e) {
            return ralo_runtime::error_chain(e);
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure_text(none), "summary generation failed: x: cause");
    EXPECT_EQ(failure_text(failed),
              "local compaction failed: summary generation failed: x: cause. OpenAI remote compaction failed: remote "
              "down");
}

TEST(CompactionOutcome, DetailsMerge) {
    using ralo_coding::session_runner::merge_compaction_details;
    struct Case {
        const char* base;
        const char* extra;  // nullptr: absent
        const char* merged;
    };
    static constexpr Case cases[] = {
        {R"({"a":1})", nullptr, R"({"a":1})"},
        {R"([1])", R"({"b":2})", R"({"b":2})"},
        {R"({"a":1})", R"("x")", R"({"a":1})"},
        {R"({"a":1,"b":2})", R"({"c":3,"a":4})", R"({"a":4,"b":2,"c":3})"},
    };
    for (const auto& c : cases) {
        std::optional<Json> extra;
        if (c.extra) extra = summary_test_json(c.extra);
        EXPECT_EQ(ralo_runtime::json::to_compact(merge_compaction_details(summary_test_json(c.base), extra)), c.merged)
            << c.base;
    }
}

TEST(CacheWarmingDecisions, OverrunAndSaving) {
    using namespace ralo_coding::session_runner;
    using std::chrono::milliseconds;
    EXPECT_EQ(warming_overrun_limit(milliseconds(270000), milliseconds(300000)), milliseconds(285000));
    EXPECT_EQ(warming_overrun_limit(milliseconds(50000), milliseconds(60000)), milliseconds(55000));
    EXPECT_EQ(warming_overrun_limit(milliseconds(5000), milliseconds(1000)), milliseconds(5000));

    ralo_ai::model::Model model;
    model.cost = ralo_ai::model::ModelCost{3, 15, 0.3, 3.75, {}};
    EXPECT_NEAR(warming_saving(model, 100000, true), 0.314985, 1e-9);
    EXPECT_NEAR(warming_saving(model, 100000, false), 0.021735, 1e-9);
    EXPECT_LT(warming_saving(model, 100000, false), kWarmingMinSaving);
    // Without a cache-write price a miss costs plain input.
    model.cost.cache_write = 0;
    EXPECT_NEAR(warming_saving(model, 100000, true), 0.3 - 0.03 - 0.030015, 1e-9);
}

}  // namespace ralo_coding::compaction_summary_testing
