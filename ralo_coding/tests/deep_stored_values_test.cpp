// Values from outside nested near the JSON reader's limit, stored in session
// entries: what the store writes it reads back, with every entry after it.
// A message stored whole sits deeper in a compaction's kept messages than
// in its own entry; a server-side compaction item sits deeper in its entry
// than in the event that brought it.

#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_agent/tool.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/json/json.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_ai/tests/stream_bodies.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"
#include "session_test_env.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace ralo_coding::deep_stored_values_testing {

namespace json = ralo_runtime::json;
using namespace ralo_coding::session_runner;
using ralo_agent::message::AgentMessage;
using ralo_ai::types::AssistantMessage;
using ralo_ai::types::ContentBlock;
using ralo_ai::types::Json;
using ralo_ai::types::StopReason;
using session::entry::CompactionEntry;
using session::entry::MessageEntry;
using session::manager::SessionManager;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using ralo_ai::testing::nested_text;

Json nested(int levels) {
    Json v = 1;
    for (int i = 0; i < levels; ++i) v = Json::object({{"a", std::move(v)}});
    return v;
}

AgentMessage tool_result_with_details(Json details) {
    ralo_ai::types::ToolResultMessage m;
    m.tool_call_id = "c1";
    m.tool_name = "mcp";
    m.content = {ContentBlock::text("ok")};
    m.details = std::move(details);
    return m;
}

// The session reopened from its file: the same entries, in the same order.
SessionManager reopened(const SessionManager& session) {
    const auto file = session.file_path();
    EXPECT_TRUE(file);
    auto back = SessionManager::open(*file);
    EXPECT_EQ(back.entries().size(), session.entries().size());
    EXPECT_EQ(back.leaf(), session.leaf());
    return back;
}

TEST(DeepStoredValues, DetailsAtTheBoundReadBackInEveryEntryThatHoldsThem) {
    session_testing::TempHome home;
    auto session = SessionManager::create(home.path(), home.path() / "sessions");
    const AgentMessage result = tool_result_with_details(nested(ralo_agent::tool::kMaxDetailsDepth));
    session.append_message(AgentMessage::user("go", 1));
    session.append_message(result);
    // The same result among a compaction's kept messages, a level deeper.
    session.append_compaction("summary", 10, std::vector<AgentMessage>{result}, std::nullopt, std::nullopt);
    session.append_message(AgentMessage::user("after", 2));

    const auto back = reopened(session);
    ASSERT_EQ(back.entries().size(), 4u);
    EXPECT_EQ(back.entries(), session.entries());
}

TEST(DeepStoredValues, AnEntryTooDeepForTheReaderIsWrittenCutNeverSkipped) {
    session_testing::TempHome home;
    auto session = SessionManager::create(home.path(), home.path() / "sessions");
    session.append_message(AgentMessage::user("go", 1));
    // Past every intake check: a kept message one level past its bound,
    // and a record of the engine's own far deeper still.
    const AgentMessage result = tool_result_with_details(nested(ralo_agent::tool::kMaxDetailsDepth + 1));
    session.append_compaction("summary", 10, std::vector<AgentMessage>{result}, std::nullopt, std::nullopt);
    session.append_custom("x", nested(300));
    session.append_message(AgentMessage::user("after", 2));

    const auto back = reopened(session);
    ASSERT_EQ(back.entries().size(), 4u);
    const auto* compaction = back.entries()[1].get_if<CompactionEntry>();
    ASSERT_NE(compaction, nullptr);
    ASSERT_TRUE(compaction->retained_tail);
    ASSERT_EQ(compaction->retained_tail->size(), 1u);
    // The level that did not fit stands cut, with the stand-in.
    const auto* kept = compaction->retained_tail->front().get_if<ralo_ai::types::ToolResultMessage>();
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->details);
    EXPECT_FALSE(json::nests_deeper_than(*kept->details, ralo_agent::tool::kMaxDetailsDepth));
    EXPECT_TRUE(json::nests_deeper_than(*kept->details, ralo_agent::tool::kMaxDetailsDepth - 1));
    EXPECT_NE(json::to_compact(*kept->details).find(R"({"a":"[nested too deeply]"})"), std::string::npos);
    const auto context = back.build_session_context();
    ASSERT_FALSE(context.messages.empty());
    EXPECT_EQ(context.messages.back(), AgentMessage::user("after", 2));
}

// ---------------------------------------------------------------- remote compaction

ralo_ai::model::Model openai_model() {
    ralo_ai::model::Model m;
    m.id = "m-1";
    m.api = "openai-responses";
    m.provider = "openai";
    m.base_url = "https://api.openai.com/v1";
    m.context_window = 128000;
    m.cost.input = 1.0;
    return m;
}

// The local summary as a Responses stream.
Reply summary_reply() {
    return Reply::sse({
        R"(data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1"}})",
        R"(data: {"type":"response.output_text.delta","output_index":0,"delta":"the local summary"})",
        R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1"}})",
        R"(data: {"type":"response.completed","response":{"id":"r1","status":"completed"}})",
    });
}

// The provider's compaction whose item nests `levels` deep.
Reply compaction_reply(int levels) {
    return Reply::sse({
        R"(data: {"type":"response.output_item.done","item":{"type":"compaction","encrypted_content":"ENC","x":)" +
            nested_text(levels - 1) + "}}",
        R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":100,"output_tokens":10}}})",
    });
}

struct Compacted {
    std::optional<std::string> error;
    std::optional<SessionManager> stored;  // reopened from the file
    std::vector<AgentMessage> context_before;
};

// A session on file with a short history, compacted once against a server
// whose compaction item nests `levels` deep; the local summary call
// succeeds when `with_summary`.
Compacted compact_against(const std::filesystem::path& dir, int levels, bool with_summary) {
    LoopbackServer server(ralo_test::TlsConfig{{"api.openai.com"}});
    ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
    ralo_runtime::testing::redirect_host("api.openai.com", 443, "127.0.0.1", server.port());
    server.set_handler([levels, with_summary](const ralo_test::RecordedRequest& request) {
        if (request.body.find("compaction_trigger") != std::string::npos) return compaction_reply(levels);
        return with_summary ? summary_reply() : Reply::text(400, "no summaries");
    });
    auto ended = std::make_shared<std::optional<CompactionEnd>>();
    auto mu = std::make_shared<std::mutex>();
    settings::Settings s;
    s.compaction.keep_recent_tokens = 8;
    const ralo_ai::model::Model model = openai_model();
    AgentSession::Parts parts{SessionManager::create(dir, dir / "sessions"),
                              nullptr,
                              {},
                              std::move(s),
                              "SYS",
                              model,
                              ThinkingLevel::Off,
                              std::pair{model.provider, std::string("sk-test")},
                              [ended, mu](SessionEvent e) {
                                  std::lock_guard lock(*mu);
                                  if (auto* end = std::get_if<CompactionEnd>(&e)) *ended = *end;
                              },
                              false};
    auto session = AgentSession::create(std::move(parts));
    auto answer = AssistantMessage::empty("openai-responses", "openai", "m-1");
    answer.stop_reason = StopReason::Stop;
    answer.content = {ContentBlock::text(std::string(200, 'a'))};
    session->with_manager([&](auto& m) {
        m.append_message(AgentMessage::user("please fix b", 1));
        m.append_message(answer);
        m.append_message(AgentMessage::user("and now the rest of it", 2));
    });
    Compacted out;
    out.context_before = session->with_manager([](auto& m) { return m.build_session_context().messages; });
    ralo_runtime::block_on(session->compact(std::nullopt, false));
    ralo_runtime::testing::reset_http_overrides();
    {
        // Not held across with_manager: events are sent under the manager's lock.
        std::lock_guard lock(*mu);
        EXPECT_TRUE(*ended);
        if (*ended) out.error = (*ended)->error;
    }
    const auto [file, count] = session->with_manager([](auto& m) { return std::pair{*m.file_path(), m.entries().size()}; });
    out.stored.emplace(SessionManager::open(file));
    EXPECT_EQ(out.stored->entries().size(), count);
    return out;
}

TEST(DeepStoredValues, ACompactionItemTooDeepToKeepIsRefusedWhenItComes) {
    session_testing::TempHome home;
    std::optional<std::string> codex_home;
    if (const char* v = std::getenv("CODEX_HOME")) codex_home = v;
    ::unsetenv("CODEX_HOME");
    using ralo_ai::api::openai_compaction::kMaxCompactionItemDepth;
    EXPECT_EQ(kMaxCompactionItemDepth, 123);
    const std::string refused =
        "OpenAI remote compaction returned an item nested too deeply to keep: more than 123 levels of objects and "
        "arrays";

    // At the bound the provider's compaction is stored and read back whole.
    {
        const auto c = compact_against(home.path() / "at", kMaxCompactionItemDepth, false);
        EXPECT_EQ(c.error, std::nullopt);
        // The model and level the session runs with, three messages and the
        // compaction.
        ASSERT_EQ(c.stored->entries().size(), 6u);
        const auto remote = c.stored->build_openai_compaction_context(openai_model());
        ASSERT_TRUE(remote);
        ASSERT_FALSE(remote->first.empty());
        EXPECT_EQ(json::to_compact(remote->first.back()["x"]), nested_text(kMaxCompactionItemDepth - 1));
    }
    // Deeper, as deep as the event reader still takes: refused with why.
    // With the local summary the compaction keeps that; without it nothing
    // is stored, and either way the reopened context is whole.
    for (const int levels : {kMaxCompactionItemDepth + 1, json::kMaxDepth - 1}) {
        SCOPED_TRACE(levels);
        const auto alone = compact_against(home.path() / ("alone-" + std::to_string(levels)), levels, false);
        ASSERT_TRUE(alone.error);
        EXPECT_NE(alone.error->find(refused), std::string::npos) << *alone.error;
        EXPECT_EQ(alone.stored->build_session_context().messages, alone.context_before);

        const auto local = compact_against(home.path() / ("local-" + std::to_string(levels)), levels, true);
        EXPECT_EQ(local.error, std::nullopt);
        ASSERT_EQ(local.stored->entries().size(), 6u);
        const auto* entry = local.stored->entries().back().get_if<CompactionEntry>();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->summary, "the local summary");
        EXPECT_FALSE(entry->details && entry->details->contains("remoteCompaction"));
        EXPECT_FALSE(local.stored->build_openai_compaction_context(openai_model()));
    }
    if (codex_home) ::setenv("CODEX_HOME", codex_home->c_str(), 1);
}

}  // namespace ralo_coding::deep_stored_values_testing
