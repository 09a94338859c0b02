/*
 * Drives a session's move from one entry of its message tree to another, with and without a
 * summary of the branch left behind. Each test works on a NavigationFixture, a session over an
 * in-memory store whose model points at a loopback server, so a test can queue the summary reply
 * and read the request that asked for it. go() starts a navigation and waits for its end, and
 * leaf() and entries() then show what it did to the tree. A summary takes a model call before
 * anything is stored, so the tests also look at what happens when that call fails, is cancelled or
 * is overtaken by another move.
 */
#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::navigation_testing {

using namespace ralo_coding::session_runner;
using navigation::NavigationOutcome;
using ralo_ai::types::ContentBlock;
using ralo_test::LoopbackServer;
using ralo_test::Reply;
using Json = ralo_runtime::json::Value;

// A finished reply.
AgentMessage navigation_reply(std::string text) {
    auto a = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
    a.timestamp = 2;
    a.stop_reason = ralo_ai::types::StopReason::Stop;
    a.content.push_back(ContentBlock::text(std::move(text)));
    return a;
}

// A reply calling `name` on `path` under the id `id`, and the call's stored
// result.
AgentMessage navigation_call(const std::string& id, const std::string& name, const std::string& path,
                             ralo_ai::types::StopReason stop = ralo_ai::types::StopReason::ToolUse) {
    auto a = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
    // Passing Aborted or Error makes a reply that was cut off with a call already in it.
    a.stop_reason = stop;
    a.content.push_back(ralo_ai::types::ToolCall(id, name, Json::object({{"path", path}}), {}));
    return a;
}
// A stored result is what shows that a call ran, so `id` has to be the id of the call it answers.
AgentMessage navigation_result(const std::string& id, const std::string& name) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = id;
    r.tool_name = name;
    r.content = {ContentBlock::text("ok")};
    return r;
}

// The tree:  u1 "hello" - a1 - u2 "do X" - read in.txt - its result -
// write out.txt - its result - a2 "done" [leaf]
struct NavigationFixture {
    // Declared before the session, so it is destroyed after it and the server outlives its client.
    LoopbackServer provider;
    std::shared_ptr<AgentSession> session;
    std::string u1, a1, u2, a2;

    NavigationFixture() {
        ralo_ai::model::Model model;
        model.provider = "p";
        model.id = "m";
        model.api = "openai-completions";
        model.base_url = provider.url("/v1");
        // The session's events go to an empty function, because these tests look at the store, the
        // outcome and the requests instead.
        AgentSession::Parts parts{session::manager::SessionManager::in_memory("/w"),
                                  nullptr,
                                  {},
                                  {},
                                  "",
                                  std::move(model),
                                  ThinkingLevel::Off,
                                  std::make_pair(std::string("p"), std::string("key")),
                                  [](SessionEvent) {},
                                  false};
        session = AgentSession::create(std::move(parts));
        session->with_manager([&](auto& m) {
            // Each append hangs under the current leaf and becomes the new one, so the order of
            // these calls makes one straight chain that ends in a2.
            u1 = m.append_message(AgentMessage::user("hello", 1));
            a1 = m.append_message(navigation_reply("hi"));
            u2 = m.append_message(AgentMessage::user("do X", 3));
            m.append_message(navigation_call("r1", "read", "in.txt"));
            m.append_message(navigation_result("r1", "read"));
            m.append_message(navigation_call("w1", "write", "out.txt"));
            m.append_message(navigation_result("w1", "write"));
            a2 = m.append_message(navigation_reply("done"));
            return 0;
        });
    }

    // Blocks until the navigation has ended. An error it throws comes out here, which the tests of
    // unknown ids and failed summaries rely on.
    NavigationOutcome go(std::string target, bool summarize = false, ralo_runtime::CancellationToken token = {}) {
        return ralo_runtime::block_on(session->navigate_tree(std::move(target), summarize, std::nullopt, token));
    }
    // Holds no value when the leaf has been cleared, as after a move to the root message.
    std::optional<std::string> leaf() {
        return session->with_manager([](auto& m) { return m.leaf(); });
    }
    std::size_t entries() {
        return session->with_manager([](auto& m) { return m.entries().size(); });
    }
};

// The tests look for these values again: the text becomes the stored summary, and the 40 prompt
// tokens show up in the session's totals.
Reply navigation_summary_reply() {
    return Reply::sse({R"(data: {"choices":[{"delta":{"content":"Tried X; read in.txt."}}]})",
                       R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":40,"completion_tokens":6}})",
                       "data: [DONE]"});
}

TEST(TreeNavigation, MovesWithoutSummary) {
    struct Case {
        const char* name;
        // A pointer to a member, because the ids exist only once a fixture has been built, and
        // each case builds its own.
        std::string NavigationFixture::*target;
        std::optional<std::string> NavigationFixture::*leaf;  // none: cleared
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"an assistant entry", &NavigationFixture::a1, nullptr, std::nullopt},
        {"a user message takes its parent", &NavigationFixture::u2, nullptr, std::string("do X")},
        {"a root user message clears the leaf", &NavigationFixture::u1, nullptr, std::string("hello")},
        {"the leaf itself", &NavigationFixture::a2, nullptr, std::nullopt},
    };
    // Matched to the cases by index, with null for a cleared leaf. Moving to u2 puts the leaf on
    // its parent a1 and hands back "do X", so that the message can be written again; u1 has no
    // parent, so no leaf remains.
    const std::vector<std::string NavigationFixture::*> expected_leaf = {&NavigationFixture::a1, &NavigationFixture::a1,
                                                                        nullptr, &NavigationFixture::a2};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        NavigationFixture f;
        // The member access binds tighter than `.*`, so this reads as f.*(cases[i].target).
        const auto out = f.go(f.*cases[i].target);
        EXPECT_EQ(out.text, cases[i].text) << cases[i].name;
        EXPECT_FALSE(out.summarized) << cases[i].name;
        EXPECT_FALSE(out.cancelled) << cases[i].name;
        if (expected_leaf[i]) {
            EXPECT_EQ(f.leaf(), f.*expected_leaf[i]) << cases[i].name;
        } else {
            EXPECT_EQ(f.leaf(), std::nullopt) << cases[i].name;
        }
    }
    NavigationFixture f;
    // A user message right under the leaf: its parent is the leaf, nothing is
    // abandoned, and no summary is made although one was asked for.
    const auto under = f.session->with_manager([&](auto& m) {
        // The append moves the leaf to the new message, and branch() puts it back on a2, which
        // leaves `under` as a child of the leaf.
        auto id = m.append_message(AgentMessage::user("next", 5));
        m.branch(f.a2);
        return id;
    });
    const auto kept = f.go(under, true);
    EXPECT_EQ(kept.text, "next");
    EXPECT_FALSE(kept.summarized);
    EXPECT_EQ(f.leaf(), f.a2);
    // No request reached the server, so the summary asked for was skipped before any model call
    // and not merely dropped afterwards.
    EXPECT_TRUE(f.provider.requests().empty());
    // The leaf itself is left alone also when it is a user message: no text,
    // the leaf stays.
    f.session->with_manager([&](auto& m) {
        m.branch(under);
        return 0;
    });
    // The same target gave "next" and the leaf a2 a moment ago, when it was not the leaf itself.
    const auto at_leaf = f.go(under);
    EXPECT_EQ(at_leaf.text, std::nullopt);
    EXPECT_EQ(f.leaf(), under);

    const auto root = f.go(f.u1);
    EXPECT_EQ(root.text, "hello");
    // With the leaf cleared, the next message has nothing to hang under and starts a second root,
    // hence the missing parent below.
    const auto fresh = f.session->with_manager([](auto& m) { return m.append_message(AgentMessage::user("again", 9)); });
    EXPECT_EQ(f.session->with_manager([&](auto& m) { return m.get_entry(fresh)->parent_id(); }), std::nullopt);

    try {
        f.go("zzzzzzzz");
        ADD_FAILURE() << "an unknown id navigated";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_STREQ(e.what(), "unknown tree entry zzzzzzzz");
    }
    // The failed lookup must leave the leaf where the last append put it.
    EXPECT_EQ(f.leaf(), fresh);
    EXPECT_TRUE(f.provider.requests().empty());
}

TEST(TreeNavigation, ToAnotherBranchWithSummary) {
    NavigationFixture f;
    // Queued before the move, because go() does not return until the summary has been answered.
    f.provider.enqueue(navigation_summary_reply());
    // The place reached is a1, the parent of u2. The abandoned branch therefore runs from u2 to a2
    // and includes the "do X" that is also handed back.
    const auto out = f.go(f.u2, true);
    EXPECT_EQ(out.text, "do X");
    EXPECT_TRUE(out.summarized);
    ASSERT_EQ(f.provider.requests().size(), 1u);
    EXPECT_NE(f.provider.requests()[0].body.find("do X"), std::string::npos);  // the abandoned part was sent

    // The summary hangs under a1, remembers the old leaf and becomes the leaf.
    const auto summary_id = f.leaf();
    ASSERT_TRUE(summary_id.has_value());
    f.session->with_manager([&](auto& m) {
        const auto* entry = m.get_entry(*summary_id);
        EXPECT_EQ(entry->parent_id(), f.a1);
        // `template` is needed because m is a deduced parameter, which makes the type of the entry
        // depend on it.
        const auto* summary = entry->template get_if<session::entry::BranchSummaryEntry>();
        EXPECT_NE(summary, nullptr);
        // An ASSERT cannot stand here, as it returns nothing while this lambda returns an int. The
        // early return keeps a null pointer from being read below.
        if (!summary) return 0;
        EXPECT_EQ(summary->from_id, f.a2);
        EXPECT_EQ(summary->summary, "Tried X; read in.txt.");
        // Taken from the paths of the two calls on the branch: the read of in.txt and the write of
        // out.txt.
        EXPECT_EQ(summary->details, Json::object({{"readFiles", Json::array({"in.txt"})},
                                                  {"modifiedFiles", Json::array({"out.txt"})}}));
        EXPECT_TRUE(summary->usage.has_value());
        return 0;
    });
    // The 40 is prompt_tokens of the queued reply; the fixture's own replies add nothing to it.
    EXPECT_EQ(f.session->totals().input, 40u);  // counted once, when stored

    // Back to the old branch's leaf: only the summary is abandoned.
    const auto back = f.go(f.a2);
    EXPECT_FALSE(back.summarized);
    EXPECT_EQ(f.leaf(), f.a2);
}

// The summary of an abandoned branch holds what the model is sent of it,
// and its details name only the files of calls that ran (a stored result
// answers them): a call of a reply stopped or failed while it streamed, or
// of an attempt a retry replaced, never ran; a failed reply's own call that
// ran counts.
TEST(TreeNavigation, SummaryAndDetailsLeaveOutCallsThatNeverRan) {
    using ralo_ai::types::StopReason;
    // Puts text ahead of the call, as in a reply that spoke before it was cut. `reply` must hold
    // an assistant message, since the pointer is used without a check.
    const auto with_text = [](AgentMessage reply, const char* text) {
        auto a = *reply.get_if<AgentMessage::Assistant>();
        a.content.insert(a.content.begin(), ContentBlock::text(text));
        return AgentMessage(std::move(a));
    };
    // The two calls have separate ids, so a stored result can answer one of them and leave the
    // other as never run.
    const auto two_calls = [&](const char* text, StopReason stop, const char* read, const char* write) {
        auto a = *navigation_call("c-read", "read", read, stop).get_if<AgentMessage::Assistant>();
        a.content.push_back(ralo_ai::types::ToolCall("c-write", "write", Json::object({{"path", write}}), {}));
        return with_text(a, text);
    };
    struct Case {
        const char* name;
        std::vector<AgentMessage> tail;  // after the leaf "done"
        std::vector<std::string> sent;   // in the summary request
        std::vector<std::string> unsent;
        Json details;
    };
    // What the fixture's own two calls give, expected whenever the tail adds no call that ran.
    const Json usual = Json::object({{"readFiles", Json::array({"in.txt"})}, {"modifiedFiles", Json::array({"out.txt"})}});
    // In the last case c-read has a stored result and c-write has none. So half.txt is listed as
    // read although its reply failed, and never.txt is neither sent nor listed. The lists are
    // expected in name order: half.txt stands before in.txt though it was read later.
    const std::vector<Case> cases = {
        {"a reply stopped while it streamed a call",
         {with_text(navigation_call("cut", "write", "never.txt", StopReason::Aborted), "Starting.")},
         {"Starting."},
         {"never.txt"},
         usual},
        {"a cut reply whose calls a retry replaced",
         {AgentMessage::user("more", 4), two_calls("CUTMARK", StopReason::Error, "NEVER-READ.txt", "NEVER-WRITTEN.txt"),
          navigation_call("r2", "read", "ran.txt"), navigation_result("r2", "read"), navigation_reply("Recovered.")},
         {"Recovered.", "ran.txt"},
         {"CUTMARK", "NEVER"},
         Json::object({{"readFiles", Json::array({"in.txt", "ran.txt"})}, {"modifiedFiles", Json::array({"out.txt"})}})},
        {"a failed reply the user's words follow: its text stays, its call never ran",
         {AgentMessage::user("more", 4), with_text(navigation_call("cut", "write", "never.txt", StopReason::Error), "Kept."),
          AgentMessage::user("go on", 5)},
         {"Kept.", "go on"},
         {"never.txt"},
         usual},
        {"a failed reply whose own call ran",
         {AgentMessage::user("more", 4), two_calls("Half.", StopReason::Error, "half.txt", "never.txt"),
          navigation_result("c-read", "read"), navigation_reply("Recovered.")},
         {"Half.", "half.txt", "Recovered."},
         {"never.txt"},
         Json::object({{"readFiles", Json::array({"half.txt", "in.txt"})}, {"modifiedFiles", Json::array({"out.txt"})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NavigationFixture f;
        f.session->with_manager([&](auto& m) {
            // These go under a2 and lengthen the branch that the move to u2 abandons, so the
            // summary covers the fixture's calls and the tail together.
            for (const auto& message : c.tail) m.append_message(message);
            return 0;
        });
        f.provider.enqueue(navigation_summary_reply());
        EXPECT_TRUE(f.go(f.u2, true).summarized);
        ASSERT_EQ(f.provider.requests().size(), 1u);
        const std::string body = f.provider.requests()[0].body;
        for (const auto& text : c.sent) EXPECT_NE(body.find(text), std::string::npos) << text << "\n" << body;
        for (const auto& text : c.unsent) EXPECT_EQ(body.find(text), std::string::npos) << text << "\n" << body;
        const auto details = f.session->with_manager([&](auto& m) {
            // The new summary entry became the leaf, so its details are found through the leaf.
            return m.get_entry(*m.leaf())->template get_if<session::entry::BranchSummaryEntry>()->details;
        });
        EXPECT_EQ(details, c.details);
    }
}

TEST(TreeNavigation, SummaryFailureOrCancelChangesNothing) {
    {
        NavigationFixture f;
        ralo_runtime::CancellationToken token;
        // Cancelled before the start. A cancelled move is reported in the outcome, whereas the
        // failed model call in the next block throws.
        token.cancel();
        const auto before = f.entries();
        const auto out = f.go(f.a1, true, token);
        EXPECT_TRUE(out.cancelled);
        EXPECT_FALSE(out.summarized);
        EXPECT_EQ(out.text, std::nullopt);
        EXPECT_EQ(f.leaf(), f.a2);
        EXPECT_EQ(f.entries(), before);
        // No summary was stored, so no usage is counted either.
        EXPECT_EQ(f.session->totals().input, 0u);
    }
    {
        NavigationFixture f;
        f.provider.enqueue(Reply::json(500, R"({"error":{"message":"down"}})"));
        const auto before = f.entries();
        // The error comes out of go(), and the checks below show that neither the leaf nor the
        // number of entries changed.
        EXPECT_THROW(f.go(f.a1, true), ralo_runtime::Error);
        EXPECT_EQ(f.leaf(), f.a2);
        EXPECT_EQ(f.entries(), before);
    }
}

TEST(TreeNavigation, LeafMovedDuringSummaryFailsTheNavigation) {
    NavigationFixture f;
    // The summary reply waits until the test has moved the leaf.
    f.provider.enqueue(Reply(200).header("content-type", "text/event-stream").chunked().stall().chunk(
        "data: {\"choices\":[{\"delta\":{\"content\":\"s\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"));
    // Spawned instead of run through go(), which would block the very thread that has to move the
    // leaf in the meantime.
    auto pending = ralo_runtime::spawn(f.session->navigate_tree(f.a1, true, std::nullopt, {}));
    // Once the request has arrived, the navigation is waiting for its summary. Moving the leaf
    // earlier could come before the navigation had begun, and then there would be no clash to
    // find.
    ASSERT_TRUE(f.provider.wait_until([&] { return !f.provider.requests().empty(); }));
    // The navigation must not hold the manager while it waits for the reply, or this call could
    // not get through.
    f.session->with_manager([&](auto& m) {
        m.branch(f.u1);
        return 0;
    });
    // Counted before the reply is let go, so an entry stored afterwards would show as a
    // difference.
    const auto before = f.entries();
    f.provider.release();
    try {
        // The error thrown in the spawned navigation comes out of the join.
        ralo_runtime::block_on(pending.join());
        ADD_FAILURE() << "navigation overwrote a moved leaf";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_NE(std::string(e.what()).find("the session tree changed during navigation"), std::string::npos)
            << e.what();
    }
    // The move made in the meantime stands, and the summary that arrived too late is not stored.
    EXPECT_EQ(f.leaf(), f.u1);
    EXPECT_EQ(f.entries(), before);
}

}  // namespace ralo_coding::navigation_testing
