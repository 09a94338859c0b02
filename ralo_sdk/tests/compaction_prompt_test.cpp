// Compaction inside prompt runs against the mock provider: after a run
// whose context outgrew its budget, between two turns of a run, and the
// idle wait that must not return before a run has settled.

#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace ralo_sdk::compaction_prompt_testing {

using namespace ralo_sdk::session;
using ralo_coding::session_runner::CompactionEnd;
using ralo_coding::session_runner::CompactionStart;

using CompactionPromptHome = ralo_runtime::testing::ScopedHome;

// Every event as a short line: agent events by type (message ends with the
// assistant's text), compaction events with their fields.
std::shared_ptr<Session> compaction_prompt_session(const mock::MockProvider& provider,
                                                   std::optional<ralo_coding::settings::Settings> settings) {
    auto options = options::SessionOptions::make_default();
    options.cwd = provider.directory() / "work";
    // The working directory must exist with `notes.txt` in it before a run starts: the scripted
    // `read` call in BetweenTurnsOfARun names that file by a relative path.
    std::filesystem::create_directories(options.cwd);
    std::ofstream(options.cwd / "notes.txt") << "some notes\n";
    options.models_file = provider.catalog_path();
    options.model = "mock-1";
    options.provider = "mock";
    options.api_key = "k";
    options.no_context_files = true;
    options.settings = std::move(settings);
    const Session::BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return o.build(std::move(listener));
    };
    // Turns each session event into one text line, so a test can check order by comparing
    // positions in a list. Events of other kinds give nullopt and have no line, so "adjacent" in
    // these tests means adjacent among agent and compaction events.
    return Session::create_with(options, build, [](const SessionEvent& e) -> std::optional<Event> {
        std::string line;
        if (const auto* agent = std::get_if<ralo_agent::events::AgentEvent>(&e)) {
            line = std::string(agent->type());
            if (const auto* end = agent->get_if<ralo_agent::events::AgentEvent::MessageEnd>()) {
                // Only an assistant message adds its text, giving for example "message_end
                // Finished"; the end of any other message stays a bare "message_end".
                if (const auto* reply = end->message.get_if<ralo_agent::message::AgentMessage::Assistant>()) {
                    line += " " + reply->text();
                }
            }
        } else if (const auto* start = std::get_if<CompactionStart>(&e)) {
            line = start->automatic ? "compaction_start auto" : "compaction_start";
        } else if (const auto* end = std::get_if<CompactionEnd>(&e)) {
            // An error becomes part of the line, so a compaction that reports one can't match the
            // exact "compaction_end SUMMARY-1" a test looks for.
            line = "compaction_end " + end->summary + (end->error ? " error " + *end->error : "");
        } else {
            return std::nullopt;
        }
        return Event::object({{"type", line}});
    });
}

std::vector<std::string> compaction_prompt_lines(const EventStream& events) {
    std::vector<std::string> out;
    // Takes what is queued now and doesn't wait for more, so call it only after the run is known
    // to be over. Reading also consumes: a second call on the same stream returns only newer
    // events.
    while (auto next = events.try_next()) {
        if (next->index() == 0) out.push_back(std::get<0>(*next)["type"].get<std::string>());
    }
    return out;
}

// A budget of 10 tokens: the mock's usage alone (15) exceeds it.
ralo_coding::settings::Settings compaction_prompt_tight() {
    ralo_coding::settings::Settings s;
    // The budget is what the reserve leaves of the model's window: 128000 - 127990 = 10. A change
    // to the mock model's window needs a matching change here.
    s.compaction.reserve_tokens = 127990;
    s.compaction.keep_recent_tokens = 1;
    return s;
}

// Counts the compactions recorded in the session's entries, which checks the stored result
// separately from the events that announced it.
std::size_t compaction_prompt_entries(const std::shared_ptr<Session>& session) {
    return session->agent()->with_manager([](auto& m) {
        std::size_t n = 0;
        for (const auto& e : m.entries()) {
            if (e.template get_if<ralo_coding::session::entry::SessionEntry::Compaction>()) ++n;
        }
        return n;
    });
}

// Position of the first line that matches as a whole, or -1 if there is none. The result is signed
// so that a missing line sorts before every real position and fails the "greater than" checks.
std::ptrdiff_t compaction_prompt_index(const std::vector<std::string>& lines, const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST(CompactionInPrompt, AfterTheRunWhenOverBudget) {
    CompactionPromptHome home;
    // Replies are used in order: "Hello" answers the prompt, and "SUMMARY-1" answers the model
    // call that the compaction makes.
    mock::MockScript script{{{std::string("Hello")}, {std::string("SUMMARY-1")}}};
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", script));
    auto session = compaction_prompt_session(provider, compaction_prompt_tight());
    // Taken before the prompt, so that the stream covers the run from its first event.
    auto events = session->events();
    ralo_runtime::block_on(session->prompt_with(PromptArgs{"hi", {}, std::nullopt}));

    const auto lines = compaction_prompt_lines(events);
    const auto agent_end = compaction_prompt_index(lines, "agent_end");
    const auto start = compaction_prompt_index(lines, "compaction_start auto");
    const auto end = compaction_prompt_index(lines, "compaction_end SUMMARY-1");
    // Must hold before the comparison below: with "agent_end" missing (-1), a compaction at any
    // position would pass as coming after it.
    ASSERT_GE(agent_end, 0);
    EXPECT_GT(start, agent_end);
    EXPECT_EQ(end, start + 1);
    // The run settles only after its compaction, so a caller that waits for "agent_settled" sees
    // the compacted session.
    EXPECT_EQ(lines.back(), "agent_settled");
    EXPECT_EQ(compaction_prompt_entries(session), 1u);

    // Without the tight budget nothing is compacted.
    CompactionPromptHome home2;
    // The same script serves here; without a compaction nothing asks for its second reply.
    auto provider2 = ralo_runtime::block_on(mock::MockProvider::start(home2.dir.path() / "mock", script));
    auto roomy = compaction_prompt_session(provider2, std::nullopt);
    auto roomy_events = roomy->events();
    ralo_runtime::block_on(roomy->prompt_with(PromptArgs{"hi", {}, std::nullopt}));
    EXPECT_EQ(compaction_prompt_index(compaction_prompt_lines(roomy_events), "compaction_start auto"), -1);
    EXPECT_EQ(compaction_prompt_entries(roomy), 0u);
}

// A turn with a tool call fills the budget: the hook compacts before the
// next model call, and that call sees the summary and, still, the prompt
// it works on.
TEST(CompactionInPrompt, BetweenTurnsOfARun) {
    CompactionPromptHome home;
    // In order: the tool call, the summary made between the turns, and the answer of the second
    // turn. "AFTER" is a spare for a model call after that answer, since the tight budget still
    // applies then.
    mock::MockScript script{{{mock::MockToolCall{"call-1", "read", Event::object({{"path", "notes.txt"}})}},
                             {std::string("MID-SUMMARY")},
                             {std::string("Finished")},
                             {std::string("AFTER")}}};
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", script));
    auto session = compaction_prompt_session(provider, compaction_prompt_tight());
    auto events = session->events();
    ralo_runtime::block_on(session->prompt_with(PromptArgs{"read my notes", {}, std::nullopt}));

    const auto lines = compaction_prompt_lines(events);
    const auto mid = compaction_prompt_index(lines, "compaction_end MID-SUMMARY");
    const auto finished = compaction_prompt_index(lines, "message_end Finished");
    // At least 1, not 0, because the next check reads the line at `mid - 1`; a missing line (-1)
    // would otherwise become a huge index.
    ASSERT_GE(mid, 1);
    EXPECT_EQ(lines[static_cast<std::size_t>(mid - 1)], "compaction_start auto");
    EXPECT_GT(finished, mid);

    const auto requests = provider.requests();
    // Request 0 is the prompt, 1 the summary call and 2 the model call after the compaction. More
    // may follow, so only the minimum is fixed.
    ASSERT_GE(requests.size(), 3u);
    const std::string summary_call = ralo_runtime::json::to_compact(requests[1]);
    EXPECT_NE(summary_call.find("# Conversation"), std::string::npos);
    EXPECT_NE(summary_call.find("[User]: read my notes"), std::string::npos);
    const std::string next_call = ralo_runtime::json::to_compact(requests[2]);
    EXPECT_NE(next_call.find("MID-SUMMARY"), std::string::npos);
    // The quotes matter: they match a JSON string that is exactly the prompt, so the words quoted
    // inside a longer summary text wouldn't count.
    EXPECT_NE(next_call.find("\"read my notes\""), std::string::npos);
}

// wait_idle returns only once the run's "agent_settled" is out.
TEST(CompactionInPrompt, WaitIdleReturnsAfterTheSettledEvent) {
    CompactionPromptHome home;
    mock::MockScript script{{{std::string("ok")}}};
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", script));
    auto session = compaction_prompt_session(provider, std::nullopt);
    auto events = session->events();
    // Repeated because an early return would be a race between the run and the waiter, which a
    // single round could miss.
    for (int round = 0; round < 25; ++round) {
        // Doesn't wait for the run, which leaves `wait_idle` as the only thing that holds the test
        // back until the end.
        session->prompt_detached(PromptArgs{"hi", {}, std::nullopt});
        ralo_runtime::block_on(session->wait_idle());
        // Empties the stream, so each round is judged by its own events and a settled event from
        // an earlier round can't satisfy a later one.
        const auto lines = compaction_prompt_lines(events);
        // Guards `back()` on an empty list, and fails if the wait ended before any event of the
        // run was out.
        ASSERT_FALSE(lines.empty());
        ASSERT_EQ(lines.back(), "agent_settled") << "round " << round;
    }
}

}  // namespace ralo_sdk::compaction_prompt_testing
