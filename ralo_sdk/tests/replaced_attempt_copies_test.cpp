// What copies a conversation carries nothing of a failed attempt that its
// retry replaced, on the loopback fakes of several APIs: a reply cut
// mid-text, mid-thinking or mid-call, failed inside its stream or refused
// with 503 is retried into a reply that reads a file and spawns two child
// agents, one with "fork_turns" "all" and one with 1 (also after a steer
// in a tool loop). No child's request carries the failed reply, each child
// is given the parent's words, and a branch summary's and a compaction's
// details name only the file whose read ran.

#include "adapter_session.hpp"

#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_ai/tests/stream_events.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::replaced_attempt_copies_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_ai::types::StopReason;
using ralo_coding::session_runner::AgentMessage;
using ralo_runtime::json::Value;
using test_support::wait_for_event;

std::string compact(const Value& v) { return ralo_runtime::json::to_compact(v); }

// "u:text" and "a:text" for the user and assistant messages.
std::vector<std::string> said(const std::vector<AgentMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (const auto* u = m.get_if<AgentMessage::User>()) out.push_back("u:" + u->content.as_text());
        if (const auto* r = m.get_if<AgentMessage::Assistant>()) {
            out.push_back((r->stop_reason == StopReason::Error ? "failed:" : "a:") + r->text());
        }
    }
    return out;
}

struct Failure {
    const char* name;
    std::optional<ralo_test::Reply> (*reply)(const Adapter&);  // none: the API has no such failure
};

const Failure kFailures[] = {
    {"cut mid-text",
     [](const Adapter& a) -> std::optional<ralo_test::Reply> { return std::move(head(a).until_close().chunk(a.cut_text())); }},
    {"cut mid-thinking",
     [](const Adapter& a) -> std::optional<ralo_test::Reply> {
         return std::move(head(a).until_close().chunk(a.cut_thinking()));
     }},
    {"cut mid-call",
     [](const Adapter& a) -> std::optional<ralo_test::Reply> { return std::move(head(a).until_close().chunk(a.cut_call())); }},
    {"an error in the stream",
     [](const Adapter& a) -> std::optional<ralo_test::Reply> {
         if (a.server_error == nullptr) return std::nullopt;
         return std::move(head(a).chunked().chunk(a.server_error()));
     }},
    {"refused with 503",
     [](const Adapter&) -> std::optional<ralo_test::Reply> {
         return ralo_test::Reply::json(503, R"({"error":{"message":"not now"}})");
     }},
};

// The parent is asked, (with `steer`: runs a command and is steered while
// it runs,) fails with `failure`, and its retry reads ran.txt and spawns
// the children "all_turns" and "one_turn". Then a branch summary of the
// whole conversation, and a compaction of it.
void journey(const Adapter& a, ralo_test::Reply failure, bool steer) {
    Bed bed(a);
    { std::ofstream(bed.cwd() / "ran.txt") << "ran\n"; }
    const auto gate = bed.dir() / "gate";
    if (steer) {
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        bed.server.enqueue(std::move(head(a).chunked().chunk(
            call_reply(a, {{"call_gate", "bash", {{"command", "read line < " + gate.string()}}}}))));
    }
    bed.server.enqueue(std::move(failure));
    bed.server.enqueue(std::move(head(a).chunked().chunk(call_reply(
        a, {{"call_read", "read", {{"path", "ran.txt"}}},
            {"call_all", "spawn_agent", {{"task_name", "all_turns"}, {"prompt", "CHILD-ALL"}, {"fork_turns", "all"}}},
            {"call_one", "spawn_agent", {{"task_name", "one_turn"}, {"prompt", "CHILD-ONE"}, {"fork_turns", 1}}}}))));

    auto events = bed.session->events();
    bed.session->prompt_detached(PromptArgs{"Spawn helpers.", {}, std::nullopt});
    if (steer) {
        ASSERT_TRUE(wait_for_event(events, "tool_execution_start"));
        test_support::run_command(*bed.session, R"({"type":"steer","message":"Steered."})");
        // Opening for writing waits for the command to open the FIFO.
        std::ofstream(gate) << "go\n";
    }
    ralo_runtime::block_on(bed.session->wait_idle());
    const auto children = bed.session->agent()->subagent_runtime();
    for (const char* name : {"all_turns", "one_turn"}) {
        ralo_runtime::block_on(children->wait({name}, 30000, {}));
    }

    // The parent keeps the failed reply; the retry's three calls ran, and
    // the parent answered.
    const auto parent_messages = bed.session->messages();
    const auto parent = said(parent_messages);
    ASSERT_FALSE(parent.empty());
    EXPECT_EQ(parent.back(), "a:Done.");
    EXPECT_EQ(std::count_if(parent.begin(), parent.end(), [](const std::string& m) { return m.starts_with("failed:"); }), 1);
    EXPECT_EQ(std::count_if(parent_messages.begin(), parent_messages.end(),
                            [](const AgentMessage& m) { return m.is<AgentMessage::ToolResult>(); }),
              steer ? 4 : 3);

    // Each child: the parent's words, its prompt and its answer, nothing of
    // the failed reply, in its store and in its request.
    const std::vector<std::string> asked =
        steer ? std::vector<std::string>{"u:Spawn helpers.", "u:Steered."} : std::vector<std::string>{"u:Spawn helpers."};
    struct Child {
        const char* name;
        std::vector<std::string> expected;
    };
    const Child expected_children[] = {
        {"all_turns", asked},
        {"one_turn", {asked.back()}},
    };
    const auto requests = bed.server.requests();
    for (const auto& child : expected_children) {
        SCOPED_TRACE(child.name);
        auto expected = child.expected;
        expected.push_back(std::string("u:CHILD-") + (child.name == std::string("all_turns") ? "ALL" : "ONE"));
        expected.push_back("a:Done.");
        const auto record = children->resolve(child.name);
        const auto stored = record->session->with_manager([](auto& m) { return m.build_session_context().messages; });
        EXPECT_EQ(said(stored), expected);
        const std::string mark = std::string("You are child agent /root/") + child.name;
        std::size_t seen = 0;
        for (const auto& r : requests) {
            if (r.body.find(mark) == std::string::npos) continue;
            ++seen;
            EXPECT_EQ(r.body.find(kCutText), std::string::npos) << r.body;
            for (const auto& words : child.expected) {
                EXPECT_NE(r.body.find(words.substr(2)), std::string::npos) << words << "\n" << r.body;
            }
        }
        EXPECT_EQ(seen, 1u);
    }

    // A branch summary of the whole conversation, then back to it for a
    // compaction: both name only the read that ran.
    const Value ran_only = Value::parse(R"({"readFiles":["ran.txt"],"modifiedFiles":[]})");
    const auto [first_prompt, old_leaf] = bed.session->agent()->with_manager([](auto& m) {
        std::string first;
        for (const auto& e : m.entries()) {
            const auto* message = e.template get_if<ralo_coding::session::entry::SessionEntry::Message>();
            if (first.empty() && message && message->message.template is<AgentMessage::User>()) first = e.id();
        }
        return std::pair{first, *m.leaf()};
    });
    const auto navigated = ralo_runtime::block_on(bed.session->agent()->navigate_tree(first_prompt, true, std::nullopt, {}));
    EXPECT_TRUE(navigated.summarized);
    const auto branch_details = bed.session->agent()->with_manager([](auto& m) {
        return m.get_entry(*m.leaf())->template get_if<ralo_coding::session::entry::BranchSummaryEntry>()->details;
    });
    EXPECT_EQ(branch_details, ran_only);
    ralo_runtime::block_on(bed.session->agent()->navigate_tree(old_leaf, false, std::nullopt, {}));
    const Value compacted = test_support::run_command(*bed.session, R"({"type":"compact"})");
    ASSERT_EQ(compacted["success"], true) << compact(compacted);
    const auto compaction_details = bed.session->agent()->with_manager([](auto& m) {
        std::optional<Value> details;
        for (const auto& e : m.entries()) {
            if (const auto* c = e.template get_if<ralo_coding::session::entry::SessionEntry::Compaction>()) {
                details = c->details.value_or(Value());
            }
        }
        return details;
    });
    ASSERT_TRUE(compaction_details.has_value());
    EXPECT_EQ((*compaction_details)["readFiles"], ran_only["readFiles"]);
    EXPECT_EQ((*compaction_details)["modifiedFiles"], ran_only["modifiedFiles"]);
    for (const auto& r : bed.provider->requests()) EXPECT_EQ(compact(r).find(kCutText), std::string::npos);
}

TEST(ReplacedAttemptCopies, NoChildOrDetailsCarryTheReplacedAttempt) {
    const auto adapters = every_adapter();
    for (const char* name : {"chat completions", "Messages", "Responses", "Google"}) {
        const auto it = std::find_if(adapters.begin(), adapters.end(), [&](const Adapter& a) { return a.name == std::string(name); });
        ASSERT_NE(it, adapters.end());
        for (const auto& failure : kFailures) {
            for (const bool steer : {false, true}) {
                auto reply = failure.reply(*it);
                if (!reply) continue;
                SCOPED_TRACE(fmt::format("{}, {}{}", name, failure.name, steer ? ", after a steer" : ""));
                journey(*it, std::move(*reply), steer);
            }
        }
    }
}

}  // namespace ralo_sdk::replaced_attempt_copies_testing
