// Compaction runs of an AgentSession against fake providers on 127.0.0.1:
// the stored entry and its details, the events, a summary call cancelled
// half way, and the provider's server-side compaction over TLS.

#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "session_test_env.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ralo_coding::compaction_run_testing {

using namespace ralo_coding::session_runner;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::StopReason;
using ralo_test::LoopbackServer;
using ralo_test::Reply;

ralo_ai::model::Model compaction_run_model(std::string base_url, std::string provider, std::string api) {
    ralo_ai::model::Model m;
    m.id = "m-1";
    m.api = std::move(api);
    m.provider = std::move(provider);
    m.base_url = std::move(base_url);
    m.context_window = 128000;
    m.cost.input = 1.0;
    return m;
}

// A chat-completions stream of `text` with a usage chunk; `open` leaves the
// stream hanging after the text.
Reply compaction_run_sse(const std::string& text, bool open = false) {
    Reply reply = std::move(Reply(200).header("content-type", "text/event-stream").chunked());
    reply.chunk(R"(data: {"id":"r","choices":[{"index":0,"delta":{"content":)" +
                ralo_runtime::json::to_compact(ralo_ai::types::Json(text)) + "}}]}\n\n");
    if (open) return std::move(reply.stall());
    reply.chunk(R"(data: {"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
                R"("usage":{"prompt_tokens":40,"completion_tokens":7}})"
                "\n\n");
    reply.chunk("data: [DONE]\n\n");
    return reply;
}

struct CompactionRunFixture {
    std::shared_ptr<std::vector<SessionEvent>> seen = std::make_shared<std::vector<SessionEvent>>();
    std::shared_ptr<std::mutex> seen_mu = std::make_shared<std::mutex>();
    std::shared_ptr<AgentSession> session;

    explicit CompactionRunFixture(ralo_ai::model::Model model) {
        const std::string provider = model.provider;
        settings::Settings s;
        s.compaction.keep_recent_tokens = 8;
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  std::move(s),
                                  "SYS",
                                  std::move(model),
                                  ThinkingLevel::Off,
                                  std::pair{provider, std::string("sk-test")},
                                  [seen = seen, mu = seen_mu](SessionEvent e) {
                                      std::lock_guard lock(*mu);
                                      seen->push_back(std::move(e));
                                  },
                                  false};
        session = AgentSession::create(std::move(parts));
    }

    // A user asks, the assistant reads a.txt and edits b.txt, then answers.
    void add_history() {
        auto call = [](std::string name, std::string path) {
            return ContentBlock(ralo_ai::types::ToolCall("c-" + name, name,
                                                         ralo_ai::types::Json::object({{"path", path}}), std::nullopt));
        };
        auto reply = AssistantMessage::empty("openai-completions", "p", "m-1");
        reply.stop_reason = StopReason::ToolUse;
        reply.content = {call("read", "a.txt"), call("edit", "b.txt")};
        reply.usage.input = 30;
        ralo_ai::types::ToolResultMessage result;
        result.tool_call_id = "c-read";
        result.tool_name = "read";
        result.content = {ContentBlock::text(std::string(200, 'r'))};
        ralo_ai::types::ToolResultMessage edited;
        edited.tool_call_id = "c-edit";
        edited.tool_name = "edit";
        edited.content = {ContentBlock::text("edited")};
        auto answer = AssistantMessage::empty("openai-completions", "p", "m-1");
        answer.stop_reason = StopReason::Stop;
        answer.content = {ContentBlock::text("All done here.")};
        session->with_manager([&](auto& m) {
            m.append_message(AgentMessage::user("please fix b", 1));
            m.append_message(reply);
            m.append_message(result);
            m.append_message(edited);
            m.append_message(answer);
            m.append_message(AgentMessage::user("and now the rest of it", 2));
        });
    }

    std::vector<SessionEvent> events() {
        std::lock_guard lock(*seen_mu);
        return *seen;
    }
    CompactionEnd last_end() {
        std::lock_guard lock(*seen_mu);
        if (seen->empty()) return CompactionEnd{"", 0, std::string("no event")};
        return std::get<CompactionEnd>(seen->back());
    }
    std::vector<session::entry::CompactionEntry> compactions() {
        return session->with_manager([](auto& m) {
            std::vector<session::entry::CompactionEntry> out;
            for (const auto& e : m.entries()) {
                if (const auto* c = e.template get_if<session::entry::SessionEntry::Compaction>()) out.push_back(*c);
            }
            return out;
        });
    }
};

TEST(CompactionRun, ManualSummaryIsStoredWithFileDetails) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse("## Goal\nFix b"));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    f.add_history();
    f.session->abort();  // an aborted earlier run does not cancel a later compaction
    ralo_runtime::block_on(f.session->compact(std::string("focus on tests"), false));

    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(std::get<CompactionStart>(events[0]).automatic);
    const auto& end = std::get<CompactionEnd>(events[1]);
    EXPECT_EQ(end.error, std::nullopt);
    EXPECT_EQ(end.summary, "## Goal\nFix b");
    EXPECT_GT(end.tokens_before, 0u);

    const auto stored = f.compactions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].summary, "## Goal\nFix b");
    EXPECT_EQ(stored[0].tokens_before, end.tokens_before);
    ASSERT_TRUE(stored[0].details);
    EXPECT_EQ(ralo_runtime::json::to_compact(*stored[0].details),
              R"({"readFiles":["a.txt"],"modifiedFiles":["b.txt"]})");
    ASSERT_TRUE(stored[0].usage);
    EXPECT_EQ(stored[0].usage->output, 7u);
    EXPECT_EQ(f.session->totals().output, 7u);
    ASSERT_TRUE(stored[0].retained_tail);
    ASSERT_FALSE(stored[0].retained_tail->empty());
    EXPECT_EQ(stored[0].retained_tail->back(), AgentMessage::user("and now the rest of it", 2));

    // The request: the transcript and the user's focus in one user message,
    // no system prompt, no tools.
    const auto body = ralo_runtime::json::parse(server.requests().at(0).body);
    const std::string prompt = body["messages"].back()["content"].get<std::string>();
    EXPECT_NE(prompt.find("[Assistant tool calls]: read(path=\"a.txt\"); edit(path=\"b.txt\")"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("Additional focus requested by the user: focus on tests"));
    EXPECT_EQ(body.find("tools"), body.end());

    // The branch now starts with the summary, then the retained tail.
    const auto context = f.session->build_context_for(PromptMode::Normal);
    ASSERT_FALSE(context.messages.empty());
    const auto* summary = context.messages.front().get_if<AgentMessage::CompactionSummary>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->summary, "## Goal\nFix b");
}

// A shell command the user ran while a reply's calls ran is stored between
// the reply and their results. A compaction whose budget reaches back to
// the command still sends each call with its result to the summary
// request, and keeps no result without its call: the output of both tools
// reaches the model. A call that never ran is not in the summary request,
// as it is in no other.
TEST(CompactionRun, EveryCallGoesWithItsResult) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse("## Goal\nWrite"));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    auto reply = AssistantMessage::empty("openai-completions", "p", "m-1");
    reply.stop_reason = StopReason::ToolUse;
    reply.content = {
        ContentBlock(ralo_ai::types::ToolCall("c-write", "write",
                                              ralo_ai::types::Json::object({{"path", "big.txt"}, {"content", std::string(200, 'x')}}),
                                              std::nullopt)),
        ContentBlock(ralo_ai::types::ToolCall("c-bash", "bash", ralo_ai::types::Json::object({{"command", "ls"}}),
                                              std::nullopt))};
    const auto result = [](const char* id, const char* name, const char* text) {
        ralo_ai::types::ToolResultMessage r;
        r.tool_call_id = id;
        r.tool_name = name;
        r.content = {ContentBlock::text(text)};
        return AgentMessage(r);
    };
    auto answer = AssistantMessage::empty("openai-completions", "p", "m-1");
    answer.stop_reason = StopReason::Stop;
    answer.content = {ContentBlock::text("ok")};
    // An earlier reply stopped while it streamed a call, which never ran.
    auto stopped = AssistantMessage::empty("openai-completions", "p", "m-1");
    stopped.stop_reason = StopReason::Aborted;
    stopped.content = {ContentBlock::text("Starting."),
                       ContentBlock(ralo_ai::types::ToolCall("c-cut", "write",
                                                             ralo_ai::types::Json::object({{"path", "never.txt"}}),
                                                             std::nullopt))};
    // Everything from the command on fits the budget of 8; the reply does not.
    f.session->with_manager([&](auto& m) {
        m.append_message(AgentMessage::user("start", 1));
        m.append_message(stopped);
        m.append_message(AgentMessage::user("write big", 1));
        m.append_message(reply);
        m.append_message(AgentMessage(ralo_agent::message::BashExecutionMessage{"mk", "", 0, false, false, {}, false, 2}));
        m.append_message(result("c-bash", "bash", "Z8"));
        m.append_message(result("c-write", "write", "Z9"));
        m.append_message(answer);
        m.append_message(AgentMessage::user("n", 3));
    });
    ralo_runtime::block_on(f.session->compact(std::nullopt, false));
    ASSERT_EQ(f.last_end().error, std::nullopt);

    const auto body = ralo_runtime::json::parse(server.requests().at(0).body);
    const std::string prompt = body["messages"].back()["content"].get<std::string>();
    EXPECT_NE(prompt.find("write(path=\"big.txt\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[Tool result]: Z8"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("[Tool result]: Z9"), std::string::npos) << prompt;
    // The summary request holds the calls the model is sent: the stopped
    // reply's text without the call that never ran.
    EXPECT_NE(prompt.find("Starting."), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("never.txt"), std::string::npos) << prompt;

    // The kept part holds no result without its call.
    const auto stored = f.compactions();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].retained_tail);
    for (const auto& m : *stored[0].retained_tail) EXPECT_FALSE(m.is<AgentMessage::ToolResult>());
    EXPECT_EQ(stored[0].retained_tail->front(),
              AgentMessage(ralo_agent::message::BashExecutionMessage{"mk", "", 0, false, false, {}, false, 2}));
}

// Two replies cut while they streamed, each replaced by its retry, end
// the part that the summary folds in; the kept tail begins with the retry
// that went through and holds no prompt, so the compaction keeps a copy of
// the prompt before it. Neither replaced reply reaches the summary
// request, nor are the files their calls named listed as touched: no
// request after a retry carries what it replaced.
TEST(CompactionRun, RepliesReplacedByTheirRetriesReachNoSummaryRequest) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse("## Goal\nWrite"));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    const auto write = [](std::string id, std::string path) {
        return ContentBlock(
            ralo_ai::types::ToolCall(std::move(id), "write", ralo_ai::types::Json::object({{"path", path}}), std::nullopt));
    };
    const auto cut = [&](std::string text, std::string id, std::string path) {
        auto reply = AssistantMessage::empty("openai-completions", "p", "m-1");
        reply.stop_reason = StopReason::Error;
        reply.error_message = "connection reset";
        reply.content = {ContentBlock::text(std::move(text)), write(std::move(id), std::move(path))};
        return reply;
    };
    auto retry = AssistantMessage::empty("openai-completions", "p", "m-1");
    retry.stop_reason = StopReason::ToolUse;
    retry.content = {ContentBlock::text("w"), write("c-ok", "R")};
    ralo_ai::types::ToolResultMessage result;
    result.tool_call_id = "c-ok";
    result.tool_name = "write";
    result.content = {ContentBlock::text("ok")};
    auto answer = AssistantMessage::empty("openai-completions", "p", "m-1");
    answer.stop_reason = StopReason::Stop;
    answer.content = {ContentBlock::text("done")};
    // The retry, its result and the answer fit the budget of 20; the cut
    // reply before them does not.
    auto s = f.session->settings();
    s.compaction.keep_recent_tokens = 20;
    f.session->update_settings(s);
    f.session->with_manager([&](auto& m) {
        m.append_message(AgentMessage::user("use the tool", 1));
        m.append_message(cut("RPL-a", "c-1", "NEVER-1.txt"));
        m.append_message(cut("RPL-b", "c-3", "NEVER-3.txt"));
        m.append_message(retry);
        m.append_message(result);
        m.append_message(answer);
    });
    ralo_runtime::block_on(f.session->compact(std::nullopt, false));
    ASSERT_EQ(f.last_end().error, std::nullopt);

    const std::string body = server.requests().at(0).body;
    EXPECT_NE(body.find("use the tool"), std::string::npos) << body;
    for (const char* replaced : {"RPL-a", "RPL-b", "NEVER-1", "NEVER-3"}) {
        EXPECT_EQ(body.find(replaced), std::string::npos) << replaced << " in " << body;
    }
    const auto stored = f.compactions();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_TRUE(stored[0].details);
    EXPECT_EQ(ralo_runtime::json::to_compact(*stored[0].details).find("NEVER"), std::string::npos);
    ASSERT_TRUE(stored[0].retained_tail);
    EXPECT_EQ(stored[0].retained_tail->front(), AgentMessage::user("use the tool", 1));
}

TEST(CompactionRun, NothingToCompactAndFailedSummaryStoreNothing) {
    LoopbackServer server;
    server.enqueue(Reply::text(400, "bad request"));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));

    ralo_runtime::block_on(f.session->compact(std::nullopt, true));
    EXPECT_TRUE(std::get<CompactionStart>(f.events().at(0)).automatic);
    EXPECT_EQ(f.last_end().error, "Nothing to compact");
    EXPECT_EQ(f.last_end().tokens_before, 0u);
    EXPECT_EQ(f.last_end().summary, "");
    EXPECT_TRUE(server.requests().empty());

    f.add_history();
    ralo_runtime::block_on(f.session->compact(std::nullopt, false));
    ASSERT_TRUE(f.last_end().error);
    EXPECT_TRUE(f.last_end().error->starts_with("summary generation failed: ")) << *f.last_end().error;
    EXPECT_EQ(f.last_end().summary, "");
    EXPECT_TRUE(f.compactions().empty());
}

// The run is aborted while the summary streams: the text that arrived is
// not a summary, nothing is stored and the end event says so.
TEST(CompactionRun, AbortWhileSummarizingStoresNothing) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse("## Goal\nhalf a sum", true));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    f.add_history();
    auto run = ralo_runtime::spawn(f.session->compact(std::nullopt, false));
    ASSERT_TRUE(server.wait_until([&] { return server.requests().size() == 1; }));
    std::thread aborter([&] { f.session->abort(); });
    aborter.join();
    ralo_runtime::block_on(run.join());
    server.release();

    EXPECT_EQ(f.last_end().error, std::string(kCompactionCancelled));
    EXPECT_EQ(f.last_end().summary, "");
    EXPECT_TRUE(f.compactions().empty());
    EXPECT_EQ(f.session->totals().output, 0u);
}

// A compaction its caller gives up while the summary streams ends as an
// abort ends it (the call cut, nothing stored, "Compaction cancelled"), but
// the run token stays as it was: a run in progress would go on. Given up
// before it begins, it never begins.
TEST(CompactionRun, GivenUpEndsItselfAlone) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse("## Goal\nhalf a sum", true));
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    f.add_history();
    const auto run_token = f.session->run_token();
    ralo_runtime::CancellationToken withdrawn;
    auto run = ralo_runtime::spawn(f.session->compact(std::nullopt, false, withdrawn));
    ASSERT_TRUE(server.wait_until([&] { return server.requests().size() == 1; }));
    std::thread giver([&] { withdrawn.cancel(); });
    giver.join();
    ralo_runtime::block_on(run.join());
    server.release();

    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(f.last_end().error, std::string(kCompactionCancelled));
    EXPECT_EQ(f.last_end().summary, "");
    EXPECT_TRUE(f.compactions().empty());
    EXPECT_EQ(f.session->totals().output, 0u);
    EXPECT_FALSE(run_token.is_cancelled());
    EXPECT_TRUE(f.session->run_token() == run_token);

    ralo_runtime::block_on(f.session->compact(std::nullopt, false, withdrawn));
    EXPECT_EQ(f.events().size(), 2u);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The caller's decision (Take) is made where the entry is stored: a caller
// who withdrew first, even while the summary call went on (its token not
// cancelled yet), finds nothing stored and the compaction ended cancelled;
// one who comes after the entry was stored learns that it was taken.
TEST(CompactionRun, TheCallersDecisionIsMadeWhereTheEntryIsStored) {
    for (const bool withdrawn_first : {true, false}) {
        SCOPED_TRACE(withdrawn_first);
        LoopbackServer server;
        server.enqueue(compaction_run_sse("## Goal\nsum"));
        CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
        f.add_history();
        ralo_runtime::Take take;
        if (withdrawn_first) {
            EXPECT_EQ(take.withdraw(), ralo_runtime::Take::Answer::Withdrawn);
        }
        ralo_runtime::block_on(f.session->compact(std::nullopt, false, {}, take));
        EXPECT_EQ(server.requests().size(), 1u);
        if (withdrawn_first) {
            EXPECT_EQ(f.last_end().error, std::string(kCompactionCancelled));
            EXPECT_EQ(f.last_end().summary, "");
            EXPECT_TRUE(f.compactions().empty());
        } else {
            EXPECT_EQ(f.last_end().summary, "## Goal\nsum");
            EXPECT_EQ(f.compactions().size(), 1u);
            EXPECT_EQ(take.withdraw(), ralo_runtime::Take::Answer::Taken);
        }
    }
}

// Aborts from another thread at shifting moments of a run whose summary
// streams slowly: each run either stores its summary or ends cancelled with
// nothing stored, and the session is free for the next run.
TEST(CompactionRun, AbortFromAnotherThreadAtAnyMoment) {
    LoopbackServer server;
    server.set_handler([](const ralo_test::RecordedRequest&) {
        Reply reply = std::move(Reply(200).header("content-type", "text/event-stream").chunked());
        reply.chunk(R"(data: {"id":"r","choices":[{"index":0,"delta":{"content":"## Goal\nround"}}]})"
                    "\n\n");
        reply.delay(std::chrono::milliseconds(2));
        reply.chunk(R"(data: {"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
                    R"("usage":{"prompt_tokens":40,"completion_tokens":7}})"
                    "\n\n");
        reply.chunk("data: [DONE]\n\n");
        return reply;
    });
    CompactionRunFixture f(compaction_run_model(server.url("/v1"), "p", "openai-completions"));
    std::size_t stored = 0;
    for (int round = 0; round < 16; ++round) {
        f.add_history();
        auto run = ralo_runtime::spawn(f.session->compact(std::nullopt, false));
        std::thread aborter([&f, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(400 * round));
            f.session->abort();
        });
        ralo_runtime::block_on(run.join());
        aborter.join();
        const CompactionEnd end = f.last_end();
        if (end.error) {
            EXPECT_EQ(*end.error, std::string(kCompactionCancelled)) << "round " << round;
            EXPECT_EQ(end.summary, "");
        } else {
            ++stored;
            EXPECT_NE(end.summary, "") << "round " << round;
        }
        EXPECT_EQ(f.compactions().size(), stored) << "round " << round;
        EXPECT_FALSE(f.session->is_running()) << "round " << round;
    }
}

// Only the provider's half succeeds: the entry carries its notice and the
// replacement history, which later runs of the same model start from.
TEST(CompactionRun, RemoteCompactionOverTls) {
    session_testing::TempHome home;  // the installation id file is looked for under it
    std::optional<std::string> codex_home;
    if (const char* v = std::getenv("CODEX_HOME")) codex_home = v;
    ::unsetenv("CODEX_HOME");
    LoopbackServer server(ralo_test::TlsConfig{{"api.openai.com"}});
    ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
    ralo_runtime::testing::redirect_host("api.openai.com", 443, "127.0.0.1", server.port());
    server.set_handler([](const ralo_test::RecordedRequest& request) {
        if (request.body.find("compaction_trigger") == std::string::npos) return Reply::text(400, "no summaries");
        return Reply::sse(
            {R"(data: {"type":"response.output_item.done","item":{"type":"compaction","encrypted_content":"ENC"}})",
             R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":100,"output_tokens":10}}})"});
    });
    CompactionRunFixture f(compaction_run_model("https://api.openai.com/v1", "openai", "openai-responses"));
    f.add_history();
    ralo_runtime::block_on(f.session->compact(std::nullopt, false));
    ralo_runtime::testing::reset_http_overrides();
    if (codex_home) ::setenv("CODEX_HOME", codex_home->c_str(), 1);

    EXPECT_EQ(f.last_end().error, std::nullopt);
    const auto stored = f.compactions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].summary.starts_with("OpenAI server-side compaction was applied for openai/m-1."));
    EXPECT_FALSE(stored[0].usage);
    ASSERT_TRUE(stored[0].details);
    const auto& details = *stored[0].details;
    EXPECT_EQ(ralo_runtime::json::to_compact(details["readFiles"]), R"(["a.txt"])");
    EXPECT_EQ(details["remoteCompaction"]["modelKey"], "openai:openai-responses:m-1");
    EXPECT_EQ(f.session->totals().output, 10u);

    std::size_t remote_requests = 0;
    for (const auto& r : server.requests()) {
        if (r.body.find("compaction_trigger") != std::string::npos) {
            ++remote_requests;
            EXPECT_EQ(r.target, "/v1/responses");
            EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
        }
    }
    EXPECT_EQ(remote_requests, 1u);

    const auto context = f.session->build_context_for(PromptMode::Normal);
    ASSERT_TRUE(context.provider_items);
    ASSERT_FALSE(context.provider_items->empty());
    EXPECT_EQ(context.provider_items->back()["encrypted_content"], "ENC");
}

TEST(CompactionRun, RunningMarkIsOneTestAndSet) {
    CompactionRunFixture f(compaction_run_model("http://127.0.0.1:9/v1", "p", "openai-completions"));
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                if (f.session->try_set_running()) winners.fetch_add(1);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(f.session->is_running());
        f.session->set_running(false);
    }
}

// A reply with a cacheable prefix starts a warming task; shortly before
// the retention ends it sends the same request for one token, and its
// usage is stored as "cache_warm".
TEST(CacheWarming, WarmRequestIsSentAndRecorded) {
    LoopbackServer server;
    server.enqueue(compaction_run_sse(""));
    auto model = compaction_run_model(server.url("/v1"), "p", "openai-completions");
    model.prompt_cache = ralo_ai::model::PromptCache{11, std::nullopt};  // warm after 1 second
    model.cost.input = 1000.0;
    CompactionRunFixture f(model);
    f.session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("hello", 1)); });
    auto reply = AssistantMessage::empty("openai-completions", "p", "m-1");
    reply.stop_reason = StopReason::Stop;
    reply.usage.input = 1000;
    f.session->handle_event(ralo_agent::events::AgentEvent::MessageEnd{reply});

    auto warm_entries = [&] {
        return f.session->with_manager([](auto& m) {
            std::vector<session::entry::UsageEntry> out;
            for (const auto& e : m.entries()) {
                if (const auto* u = e.template get_if<session::entry::SessionEntry::Usage>()) out.push_back(*u);
            }
            return out;
        });
    };
    ASSERT_TRUE(server.wait_until([&] { return !server.requests().empty() && server.requests()[0].complete; }));
    for (int i = 0; i < 1000 && warm_entries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f.session->cancel_warming();

    const auto entries = warm_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, "cache_warm");
    EXPECT_EQ(entries[0].provider, "p");
    EXPECT_EQ(entries[0].usage.output, 7u);
    EXPECT_EQ(f.session->totals().output, 7u);  // the reply's 0 plus the warm request's 7
    const auto body = ralo_runtime::json::parse(server.requests()[0].body);
    EXPECT_EQ(body["max_tokens"], 1);
    EXPECT_EQ(body["messages"].front()["content"], "SYS");
}

// The after-turn hook's prompt mode and rebuild decisions.
TEST(AfterTurnHook, ModeFollowsQueuedInputAndRebuildsOnChange) {
    struct Case {
        const char* name;
        PromptMode start;
        std::vector<PromptMode> steering;  // queued, front first
        bool steer_one;
        bool tool_results;
        PromptMode expected;
    };
    const Case cases[] = {
        {"workflow turn without tool calls returns to normal", PromptMode::Workflow, {}, true, false,
         PromptMode::Normal},
        {"workflow turn with tool calls stays", PromptMode::Workflow, {}, true, true, PromptMode::Workflow},
        {"one at a time takes the front entry's mode", PromptMode::Workflow,
         {PromptMode::Normal, PromptMode::Workflow}, true, false, PromptMode::Normal},
        {"all takes workflow when any entry has it", PromptMode::Normal, {PromptMode::Normal, PromptMode::Workflow},
         false, false, PromptMode::Workflow},
        {"nothing queued, nothing changed", PromptMode::Normal, {}, true, true, PromptMode::Normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompactionRunFixture f(compaction_run_model("http://127.0.0.1:9/v1", "p", "openai-completions"));
        for (auto mode : c.steering) f.session->queue_steering_with_mode(AgentMessage::user("q", 1), mode);
        auto cell = std::make_shared<PromptModeCell>(c.start);
        auto hook = after_turn_hook(f.session, cell, c.steer_one, true);
        const AgentMessage reply = AssistantMessage::empty("a", "p", "m-1");
        std::vector<ralo_ai::types::ToolResultMessage> results;
        if (c.tool_results) results.emplace_back();
        const std::vector<AgentMessage> added;
        const ralo_agent::config::TurnInfo info{reply, results, added, true};
        auto pending = hook(info);
        const auto update = ralo_runtime::block_on(std::move(pending));
        ASSERT_TRUE(update);
        EXPECT_EQ(cell->get(), c.expected);
        EXPECT_EQ(update->context.has_value(), c.start != c.expected);
        EXPECT_EQ(update->fast_mode, false);
        EXPECT_FALSE(update->model);
        EXPECT_FALSE(update->thinking_level);
    }
}

// Over budget after a turn with tool calls, but everything fits the kept
// tail: the compaction finds nothing to compact, records nothing, and the
// hook does not rebuild.
TEST(AfterTurnHook, NothingToCompactDoesNotRebuild) {
    CompactionRunFixture f(compaction_run_model("http://127.0.0.1:9/v1", "p", "openai-completions"));
    auto s = f.session->settings();
    s.compaction.reserve_tokens = 127999;  // a budget of 1 token
    s.compaction.keep_recent_tokens = 100000;
    f.session->update_settings(s);
    f.add_history();
    auto hook = after_turn_hook(f.session, std::make_shared<PromptModeCell>(PromptMode::Normal), true, true);
    const AgentMessage reply = AssistantMessage::empty("a", "p", "m-1");
    const std::vector<ralo_ai::types::ToolResultMessage> results(1);
    const std::vector<AgentMessage> added;
    auto pending = hook(ralo_agent::config::TurnInfo{reply, results, added, true});
    const auto update = ralo_runtime::block_on(std::move(pending));
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->context);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::get<CompactionStart>(events[0]).automatic);
    EXPECT_EQ(std::get<CompactionEnd>(events[1]).error, "Nothing to compact");
}

}  // namespace ralo_coding::compaction_run_testing
