/*
 * Checks the steps that turn a conversation into a compaction summary, plus the merging of
 * compaction details and the arithmetic behind cache warming. Messages are serialized to a
 * transcript, the transcript is cut to a room and put into a prompt, and the reply is judged
 * usable or not. File operations are gathered from the same messages, and the local and remote
 * results are combined into one outcome. Small builders make the replies, calls and results, and
 * the tests run mostly over tables whose case name is printed when a check fails. The tests share
 * no mutable state, so their order does not matter.
 */
#include "ralo_coding/turn/cache_warming.hpp"
#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/compaction/compaction_summary.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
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

// Calls made here share the id "c", the same id summary_test_result answers. That is enough for
// transcript lines, which do not print ids, but not for file operations, where a call is matched
// to its own result; those tests use file_op_call.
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
    // One character over the 2000 that a tool result keeps, so the cut case must report exactly 1
    // truncated character, and its first 2000 characters serve the case that stays whole.
    const std::string plain2001(2001, 'x');
    std::string multibyte;
    // Each "é" takes two bytes in UTF-8, so 2001 of them fill 4002 bytes. A limit counted in bytes
    // would cut this text at half the expected length.
    for (int i = 0; i < 2001; ++i) multibyte += "é";
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::string expected;
    };
    // The expected strings fix the layout exactly. Text and thinking blocks get a line each in
    // stored order, while the calls of a reply are gathered into one last line joined by "; ",
    // even when a call came first. Object arguments print as name=value, and other JSON prints as
    // it is, so "[1]" gives a([1]). The multi-byte case expects substr(0, 4000) because 2000
    // two-byte characters are 4000 bytes. An image adds nothing to a tool result, which still gets
    // its line.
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
    // With no previous summary and no focus, the prompt must end at the file-list request. The
    // transcript's own line feed stays, which is why three line feeds stand between "T" and the
    // instructions heading here.
    const std::string plain = summary_prompt("T\n", std::nullopt, std::nullopt, false);
    EXPECT_TRUE(plain.starts_with("# Conversation\nT\n\n\n# Instructions\nSummarize the conversation so a coding agent "
                                  "can pick up where it left off. Use exactly this structure:\n\n## Goal\n"));
    EXPECT_TRUE(plain.ends_with("## Critical Context\n- [Data needed to continue]\n\nAlso include, at the end, a "
                                "<read-files> block listing files that were read and a <modified-files> block "
                                "listing files that were changed, one path per line, when known."));

    // The last argument selects the other instruction text, for a conversation that is earlier
    // context of an ongoing task. A previous summary and a focus that are present are appended
    // after the shared ending, in that order, so ends_with checks both the sections and their
    // sequence.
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
    // The stop reason is looked at before the content: a reply cut by length that also holds a
    // call reports the token limit. Otherwise a tool call makes the reply unusable even when text
    // stands beside it. A nullopt failure means the reply may be used, and a reply without content
    // counts as usable at this step.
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

// A call under its own id, and its stored result.
ContentBlock file_op_call(std::string id, std::string name, std::string_view args) {
    return ToolCall(std::move(id), std::move(name), summary_test_json(args), std::nullopt);
}
ToolResultMessage file_op_result(std::string id) {
    ToolResultMessage r;
    r.tool_call_id = std::move(id);
    r.tool_name = "read";
    r.content = {ContentBlock::text("ok")};
    return r;
}

TEST(SummaryTranscript, FileOperations) {
    // Each call has its own id and a stored result, so here only the tool name and the path
    // decide. File x is read twice and edited, so it appears once in each list. The path 7 is not
    // a string and is skipped, grep is not counted as a read, and the user's words about w name no
    // file.
    const std::vector<AgentMessage> messages = {
        summary_test_reply({file_op_call("1", "read", R"({"path":"x"})"), file_op_call("2", "edit", R"({"path":"x"})"),
                            file_op_call("3", "write", R"({"path":"y"})"), file_op_call("4", "read", R"({"path":7})"),
                            file_op_call("5", "grep", R"({"path":"z"})"), file_op_call("6", "read", R"({"path":"x"})")},
                           StopReason::ToolUse),
        file_op_result("1"), file_op_result("2"), file_op_result("3"), file_op_result("4"), file_op_result("5"),
        file_op_result("6"),
        AgentMessage::user("read path w", 1),
        summary_test_reply({file_op_call("7", "write", R"({"path":"a"})")}, StopReason::ToolUse),
        file_op_result("7"),
    };
    const FileOps ops = extract_file_ops(messages);
    EXPECT_EQ(ops.read, std::vector<std::string>{"x"});
    // The list is sorted, not in call order: "a" was written last, after x and y, yet comes first.
    EXPECT_EQ(ops.modified, (std::vector<std::string>{"a", "x", "y"}));
    EXPECT_EQ(ralo_runtime::json::to_compact(file_ops_details(ops.read, ops.modified)),
              R"({"readFiles":["x"],"modifiedFiles":["a","x","y"]})");
    // Both keys are written even when nothing was read or changed, so a reader of the details
    // finds two arrays.
    EXPECT_EQ(ralo_runtime::json::to_compact(file_ops_details({}, {})), R"({"readFiles":[],"modifiedFiles":[]})");
}

// Only the files of calls that ran are named: a call ran when a stored
// result answers it, as the summary's own transcript shows the calls.
TEST(SummaryTranscript, FileOperationsOfCallsThatRanOnly) {
    // Builds a reply that ended in an error but still carries its calls, which is how a call can
    // be stored without having run.
    const auto failed = [](std::vector<ContentBlock> content) {
        auto reply = summary_test_reply(std::move(content), StopReason::Error);
        reply.error_message = "cut";
        return reply;
    };
    const AgentMessage ran = summary_test_reply({file_op_call("r", "read", R"({"path":"ran.txt"})")}, StopReason::ToolUse);
    const AgentMessage ran_result = file_op_result("r");
    const AgentMessage done = summary_test_reply({ContentBlock::text("Done.")});
    const auto user = [](const char* text) { return AgentMessage::user(text, 1); };
    // No result in the table answers n1 or n2, so neither file may appear in an expected list.
    const ContentBlock never_read = file_op_call("n1", "read", R"({"path":"NEVER-READ.txt"})");
    const ContentBlock never_written = file_op_call("n2", "write", R"({"path":"NEVER-WRITTEN.txt"})");
    // The messages are those being summarized, and after holds the part that follows them. Files
    // come from messages alone: in the case where the retry lies in after, ran.txt is not listed
    // although its call and result are both there.
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::vector<AgentMessage> after;
        std::vector<std::string> read;
        std::vector<std::string> modified;
    };
    // What counts is the stored result, not how the reply ended. In the failed reply whose call
    // "h" has a result, half.txt is listed while its neighbour n2 is not. The result need not
    // follow its call directly either: a shell command between the two does not break the match.
    const Case cases[] = {
        {"a cut reply's calls, replaced by the retry", {user("go"), failed({never_read, never_written}), ran, ran_result, done},
         {}, {"ran.txt"}, {}},
        {"replaced by a retry in the part that follows", {user("go"), failed({ContentBlock::text("t"), never_written})},
         {ran, ran_result, done}, {}, {}},
        {"a failed reply the user's words follow: its calls never ran",
         {user("go"), failed({never_read}), user("again"), ran, ran_result}, {}, {"ran.txt"}, {}},
        {"a failed reply at the end", {user("go"), failed({never_written})}, {}, {}, {}},
        {"a failed reply whose own call ran",
         {user("go"), failed({file_op_call("h", "read", R"({"path":"half.txt"})"), never_written}), file_op_result("h"),
          done},
         {}, {"half.txt"}, {}},
        {"a reply stopped while it streamed a call", {user("go"), summary_test_reply({never_written}, StopReason::Aborted),
          user("again")}, {}, {}, {}},
        {"a call whose result is stored after a shell command",
         {user("go"), ran, AgentMessage(ralo_agent::message::BashExecutionMessage{}), ran_result}, {}, {"ran.txt"}, {}},
    };
    for (const auto& c : cases) {
        const FileOps ops = extract_file_ops(c.messages, c.after);
        EXPECT_EQ(ops.read, c.read) << c.name;
        EXPECT_EQ(ops.modified, c.modified) << c.name;
    }
}

// A transcript too big for the summary's request is cut to its room: the
// largest entries first, each saying so; when even short entries do not
// fit, the oldest are left out with a line that says how many. Quotes and
// line feeds cost their escapes.
TEST(SummaryTranscript, CutToTheRoomItHas) {
    const std::string small = "[User]: hi\n[Assistant]: hello\n";
    const std::string big_user = "[User]: " + std::string(50000, 'x') + "\n";
    std::string many;
    // Each entry is 316 characters long, 126400 in all. A room of 20000 leaves 50 characters per
    // entry, too little even for shortened ones, so old entries must go.
    for (int i = 0; i < 400; ++i) many += "[Tool result]: " + std::string(300, 'r') + "\n";
    // The room is measured by json_text_cost, the size of the text once escaped as JSON, not by
    // its length. The 8000 quotes would fit a room of 10000 as they are, but at two characters
    // each they cost 16000 and must be cut.
    struct Case {
        const char* name;
        std::string transcript;
        std::size_t room;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    } cases[] = {
        {"fits", small + big_user, 60000, {small + big_user}, {"truncated"}},
        {"one large entry", small + big_user + small, 10000,
         {small, "[User]: xxx", "characters truncated to fit the context window]\n" + small}, {"left out"}},
        {"quotes cost their escapes", "[User]: " + std::string(8000, '"') + "\n", 10000,
         {"characters truncated to fit the context window"}, {}},
        {"too many entries", many, 20000, {"earlier entries left out to fit the context window]\n"}, {}},
    };
    for (const auto& c : cases) {
        const std::string out = fit_transcript(c.transcript, c.room);
        // The notices about truncated or omitted text count toward the room too, since the cost is
        // taken of the whole output.
        EXPECT_LE(json_text_cost(out), c.room) << c.name;
        for (const auto& h : c.holds) EXPECT_NE(out.find(h), std::string::npos) << c.name << ": " << h;
        for (const auto& l : c.lacks) EXPECT_EQ(out.find(l), std::string::npos) << c.name << ": " << l;
    }
    // What is cut is counted in characters.
    const std::string cut = fit_transcript("[User]: " + std::string(3000, 'y') + "\n", 1000);
    const auto at = cut.find("[... ");
    // Stops the test when there is no notice, because the count below would otherwise be taken
    // from the whole text.
    ASSERT_NE(at, std::string::npos);
    // The text before the notice is the "[User]: " label, the kept characters and a line feed.
    // Taking off the label and line feed leaves the kept y's, and the notice must name the rest of
    // the 3000.
    const std::size_t kept = cut.substr(0, at).size() - std::string("[User]: \n").size();
    EXPECT_NE(cut.find(fmt::format("[... {} characters", 3000 - kept)), std::string::npos) << cut;
}

TEST(CompactionOutcome, SelectionTable) {
    using namespace ralo_coding::session_runner;
    ralo_ai::model::Model model;
    model.provider = "openai";
    model.api = "openai-responses";
    model.id = "gpt-x";
    // The two usages differ, 3 against 9, so that a swap of local and remote would show.
    ralo_ai::types::Usage local_usage;
    local_usage.input = 3;
    ralo_ai::types::Usage remote_usage;
    remote_usage.input = 9;
    const LocalSummaryResult ok = SummaryResult{"LOCAL", local_usage};
    // The nested cause lets the failure checks see that the whole error chain is reported, not
    // only its outer message.
    const LocalSummaryResult bad = ralo_runtime::Error("summary generation failed: x", ralo_runtime::Error("cause"));
    const RemoteSummaryResult none;
    const RemoteSummaryResult failed = ralo_runtime::Error("remote down");
    const RemoteSummaryResult result = ralo_ai::api::openai_compaction::RemoteCompactionResult{
        {summary_test_json(R"({"type":"compaction","encrypted_content":"E"})")}, remote_usage};

    // When both succeed, the local text becomes the summary and the remote result travels in the
    // details, keyed by provider, api and model id joined with colons. Both usages are kept, so
    // neither request's tokens are lost.
    auto both = select_compaction_outcome(model, ok, result);
    EXPECT_EQ(both.summary, "LOCAL");
    EXPECT_EQ(both.local_usage, local_usage);
    EXPECT_EQ(both.remote_usage, remote_usage);
    ASSERT_TRUE(both.details);
    EXPECT_EQ((*both.details)["remoteCompaction"]["modelKey"], "openai:openai-responses:gpt-x");

    // A remote failure does not fail the compaction while a local summary exists; it leaves the
    // remote usage and the details unset.
    auto local_only = select_compaction_outcome(model, ok, failed);
    EXPECT_EQ(local_only.summary, "LOCAL");
    EXPECT_FALSE(local_only.remote_usage);
    EXPECT_FALSE(local_only.details);

    // With only the remote result, a fixed notice naming the provider and model takes the place of
    // the summary text.
    auto remote_only = select_compaction_outcome(model, bad, result);
    EXPECT_EQ(remote_only.summary,
              "OpenAI server-side compaction was applied for openai/gpt-x. The provider-native context is stored in "
              "this session, and this notice keeps the compaction boundary readable for other providers.");
    EXPECT_FALSE(remote_only.local_usage);
    EXPECT_EQ(remote_only.remote_usage, remote_usage);

    // Turns the expected throw into text that can be compared. If nothing is thrown, the returned
    // "no failure" matches neither expected message, so the check fails.
    auto failure_text = [&](const RemoteSummaryResult& remote) {
        try {
            select_compaction_outcome(model, bad, remote);
        } catch (const std::exception& e) {
            return ralo_runtime::error_chain(e);
        }
        return std::string("no failure");
    };
    // A default-constructed remote result adds nothing to the message, so the local error chain
    // stands alone. A remote error is instead joined with the local one, so that both reasons
    // reach the reader.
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
    // Only objects are merged. A base that is not an object gives way to the extra, and an extra
    // that is not an object is ignored. On a shared key the extra's value wins but the key keeps
    // its place: a stays first with the value 4, and the new key c goes to the end.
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
    // The limit lies halfway between the two durations: 270000 and 300000 give 285000. When the
    // second is the shorter, as with 5000 and 1000, the first is returned instead of a midpoint of
    // 3000 that would lie before it.
    EXPECT_EQ(warming_overrun_limit(milliseconds(270000), milliseconds(300000)), milliseconds(285000));
    EXPECT_EQ(warming_overrun_limit(milliseconds(50000), milliseconds(60000)), milliseconds(55000));
    EXPECT_EQ(warming_overrun_limit(milliseconds(5000), milliseconds(1000)), milliseconds(5000));

    ralo_ai::model::Model model;
    model.cost = ralo_ai::model::ModelCost{3, 15, 0.3, 3.75, {}};
    // Prices are per million tokens. For 100000 tokens a miss costs 0.375 at the cache-write price
    // and a hit 0.03, so a hit saves 0.345. The warming request costs 0.030015, the cached read
    // plus one output token, which leaves 0.314985.
    EXPECT_NEAR(warming_saving(model, 100000, true), 0.314985, 1e-9);
    // With false, the 0.345 counts for only 0.15 of its value: 0.05175 less 0.030015 is 0.021735.
    // The next check needs this to stay below kWarmingMinSaving, so a change to that constant or
    // to the prices can break it.
    EXPECT_NEAR(warming_saving(model, 100000, false), 0.021735, 1e-9);
    EXPECT_LT(warming_saving(model, 100000, false), kWarmingMinSaving);
    // Without a cache-write price a miss costs plain input.
    model.cost.cache_write = 0;
    EXPECT_NEAR(warming_saving(model, 100000, true), 0.3 - 0.03 - 0.030015, 1e-9);
}

}  // namespace ralo_coding::compaction_summary_testing
