/*
 * Checks how a session store reads and grows a tree of entries, each naming its parent by id. The
 * leaf picks the path that becomes the context; compactions, branch summaries, repeated ids and
 * circular links change what that path yields. Stores are built in memory from hand-made entries,
 * or written to a file and opened again to see what was kept. The later tests compare the context
 * a store keeps between appends with a copy walked afresh. In the run tests begin_run comes before
 * the appends of a run and end_run after them, and in between the run's head may part from the
 * leaf.
 */
#include "ralo_coding/session/manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "session_test_env.hpp"

namespace json = ralo_runtime::json;
using namespace ralo_coding::session::manager;
using namespace ralo_coding::session::entry;
using ralo_agent::message::CustomMessage;
using ralo_ai::types::AssistantMessage;
using ralo_coding::session_testing::TempHome;

namespace {

// 1735689600 seconds is the start of 2025 in UTC, so 1.5 seconds later is 1735689601500
// milliseconds. The half second shows whether the fraction is read or dropped; change both
// constants together.
constexpr const char* kTime = "2025-01-01T00:00:01.500Z";
constexpr std::int64_t kTimeMs = 1735689601500;

SessionEntry tree_entry(std::string id, std::optional<std::string> parent, SessionEntry::Kind kind) {
    return SessionEntry{EntryBase{std::move(id), std::move(parent), kTime}, std::move(kind), json::Value::object()};
}

// The message's own time is 1, far from kTimeMs, so a time taken from the entry can be told from
// one taken from the message.
SessionEntry::Kind user(const std::string& text) { return MessageEntry{AgentMessage::user(text, 1)}; }

// The tokens count as input and as total alike, so usage can be checked with a single number. The
// api is one fixed word whatever the provider, which matters in the test of server-side
// compaction.
AgentMessage assistant(const std::string& provider, const std::string& model, std::uint64_t tokens = 0) {
    auto a = AssistantMessage::empty("api", provider, model);
    a.timestamp = 2;
    a.usage.input = tokens;
    a.usage.total_tokens = tokens;
    return a;
}

// The tail comes before the first kept id here but after it in CompactionEntry, so the two change
// places on the way in. The token count is fixed at 100, which a test below reads back as
// tokens_before.
SessionEntry::Kind compaction(std::string summary, std::optional<std::vector<AgentMessage>> tail = std::nullopt,
                              std::optional<std::string> first_kept = std::nullopt,
                              std::optional<json::Value> details = std::nullopt) {
    return CompactionEntry{std::move(summary), 100, std::move(first_kept), std::move(tail), std::nullopt,
                           std::move(details)};
}

// One word per message: "user:text", "assistant:provider/model",
// "compaction:summary", "branch:summary", "custom:type".
std::vector<std::string> describe(const std::vector<AgentMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        if (const auto* u = m.get_if<AgentMessage::User>()) out.push_back("user:" + u->content.as_text());
        else if (const auto* a = m.get_if<AgentMessage::Assistant>()) out.push_back("assistant:" + a->provider + "/" + a->model);
        else if (const auto* c = m.get_if<AgentMessage::CompactionSummary>()) out.push_back("compaction:" + c->summary);
        else if (const auto* b = m.get_if<AgentMessage::BranchSummary>()) out.push_back("branch:" + b->summary);
        else if (const auto* x = m.get_if<AgentMessage::Custom>()) out.push_back("custom:" + x->custom_type);
        else out.push_back(std::string(m.role()));
    }
    return out;
}

// A chain: each entry's parent is the one before it.
SessionManager chain(std::vector<SessionEntry::Kind> kinds) {
    // Ids count from 1, so a case can name its second entry as e2. An id becomes the parent for
    // the next entry only after its own entry is built, which leaves the first without one. The
    // store starts with its leaf on the last entry.
    std::vector<SessionEntry> entries;
    std::optional<std::string> parent;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::string id = "e" + std::to_string(i + 1);
        entries.push_back(tree_entry(id, parent, std::move(kinds[i])));
        parent = id;
    }
    return SessionManager::in_memory_with_entries("/w", std::move(entries));
}

// With nothing stored, these reads give an empty list or no value instead of failing.
TEST(SessionTreeContext, EmptyStore) {
    const auto m = SessionManager::in_memory("/w");
    EXPECT_TRUE(m.branch_entries().empty());
    EXPECT_TRUE(m.build_context_entries().empty());
    const auto ctx = m.build_session_context();
    EXPECT_TRUE(ctx.messages.empty());
    EXPECT_FALSE(ctx.thinking_level.has_value());
    EXPECT_FALSE(ctx.model.has_value());
    EXPECT_FALSE(m.session_name().has_value());
}

// One chain and two readings of it: the context as shortened by the latest compaction, and the
// plain list of messages on the branch, where compactions stay in their places.
struct ContextCase {
    const char* name;
    std::vector<SessionEntry::Kind> chain;
    std::vector<std::string> context;  // build_session_context
    std::vector<std::string> after;    // branch_messages_after(no leaf, no ancestor)
};

TEST(SessionTreeContext, CompactionsAndSummaries) {
    // The text t1 occurs in none of the chains, so seeing it shows that the retained tail was
    // used.
    const std::vector<AgentMessage> tail{AgentMessage::user("t1", 1), assistant("p", "m")};
    // In the row that reaches back, the compaction is e4 and keeps from e2: the context is its
    // summary, then e2 and e3, then e5, while e1 stays hidden. A kept id at or after the
    // compaction adds nothing, so u2 is not listed twice. A retained tail wins over a kept id.
    // When e4 reaches past the older compaction e2, that one comes along as an ordinary message.
    // An empty summary gives no message in the context, yet still one in the plain list.
    const std::vector<ContextCase> cases = {
        {"no compaction",
         {user("u1"), MessageEntry{assistant("p", "m")}, user("u2")},
         {"user:u1", "assistant:p/m", "user:u2"},
         {"user:u1", "assistant:p/m", "user:u2"}},
        {"summary hides what came before",
         {user("u1"), MessageEntry{assistant("p", "m")}, compaction("S"), user("u2")},
         {"compaction:S", "user:u2"},
         {"user:u1", "assistant:p/m", "compaction:S", "user:u2"}},
        {"retained tail, first kept id ignored",
         {user("u1"), MessageEntry{assistant("p", "m")}, compaction("S", tail, "e1"), user("u2")},
         {"compaction:S", "user:t1", "assistant:p/m", "user:u2"},
         {"user:u1", "assistant:p/m", "compaction:S", "user:u2"}},
        {"empty summary with tail",
         {user("u1"), MessageEntry{assistant("p", "m")}, compaction("", tail), user("u2")},
         {"user:t1", "assistant:p/m", "user:u2"},
         {"user:u1", "assistant:p/m", "compaction:", "user:u2"}},
        {"first kept entry reaches back",
         {user("u1"), user("u2"), user("u3"), compaction("S", std::nullopt, "e2"), user("u4")},
         {"compaction:S", "user:u2", "user:u3", "user:u4"},
         {"user:u1", "user:u2", "user:u3", "compaction:S", "user:u4"}},
        {"first kept entry names the compaction itself",
         {user("u1"), compaction("S", std::nullopt, "e2"), user("u2")},
         {"compaction:S", "user:u2"},
         {"user:u1", "compaction:S", "user:u2"}},
        {"first kept entry after the compaction",
         {user("u1"), compaction("S", std::nullopt, "e3"), user("u2")},
         {"compaction:S", "user:u2"},
         {"user:u1", "compaction:S", "user:u2"}},
        {"only the later compaction counts",
         {user("u1"), compaction("S1"), user("u2"), compaction("S2"), user("u3")},
         {"compaction:S2", "user:u3"},
         {"user:u1", "compaction:S1", "user:u2", "compaction:S2", "user:u3"}},
        {"later compaction reaching past the earlier",
         {user("u1"), compaction("S1"), user("u2"), compaction("S2", std::nullopt, "e1"), user("u3")},
         {"compaction:S2", "user:u1", "compaction:S1", "user:u2", "user:u3"},
         {"user:u1", "compaction:S1", "user:u2", "compaction:S2", "user:u3"}},
        {"entries that give no message",
         {user("u1"), CustomMessageEntry{"note", UserContent("c"), false, std::nullopt}, CustomEntry{"subagent", std::nullopt},
          LabelEntry{"e1", "L"}, SessionInfoEntry{"name"}, UsageEntry{"cache_warm", "p", "m", {}, std::nullopt},
          BranchSummaryEntry{"e1", "", std::nullopt, std::nullopt}},
         {"user:u1", "custom:note", "branch:"},
         {"user:u1", "custom:note", "branch:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = chain(c.chain);
        EXPECT_EQ(describe(m.build_session_context().messages), c.context);
        // Given neither leaf nor ancestor, the call reads from the store's own leaf all the way
        // back to the root.
        EXPECT_EQ(describe(m.branch_messages_after(std::nullopt, std::nullopt)), c.after);
    }
}

TEST(SessionTreeContext, LevelModelAndEntryTimes) {
    auto m = chain({ModelChangeEntry{"p1", "m1"}, ThinkingLevelChangeEntry{ThinkingLevel::High}, user("u1"),
                    compaction("S"), ModelChangeEntry{"p2", "m2"}, user("u2"),
                    BranchSummaryEntry{"e1", "B", std::nullopt, std::nullopt}});
    // The compaction is e4, so the messages are its summary, u2 and the branch summary. The level
    // was set in e2, before the compaction, and still holds; the model comes from e5, the later of
    // the two changes.
    auto ctx = m.build_session_context();
    EXPECT_EQ(ctx.thinking_level, ThinkingLevel::High);
    EXPECT_EQ(ctx.model, std::make_pair(std::string("p2"), std::string("m2")));
    ASSERT_EQ(ctx.messages.size(), 3u);
    // The summaries were built without a time of their own and take the entry's, read from its
    // text to the millisecond.
    EXPECT_EQ(ctx.messages[0].timestamp(), kTimeMs);
    EXPECT_EQ(ctx.messages[2].timestamp(), kTimeMs);
    EXPECT_EQ(ctx.messages[0].get_if<AgentMessage::CompactionSummary>()->tokens_before, 100u);
    EXPECT_EQ(ctx.messages[2].get_if<AgentMessage::BranchSummary>()->from_id, "e1");

    // A model change before the latest compaction still counts.
    const auto earlier = chain({ModelChangeEntry{"p1", "m1"}, user("u1"), compaction("S"), user("u2")});
    EXPECT_EQ(earlier.build_session_context().model, std::make_pair(std::string("p1"), std::string("m1")));

    // An entry time that does not read gives the time now.
    auto e = tree_entry("x", std::nullopt, CustomMessageEntry{"c", UserContent("x"), true, json::Value(1)});
    e.base.timestamp = "yesterday";
    // Taken before the call, so a message stamped with the present cannot be earlier. The exact
    // time is not known here, which is why the comparison below puts the message's own time into
    // the expected one.
    const auto before = ralo_ai::types::now_millis();
    const auto msg = context_message_from_entry(e);
    ASSERT_TRUE(msg.has_value());
    EXPECT_GE(msg->timestamp(), before);
    EXPECT_EQ(*msg, AgentMessage(CustomMessage{"c", UserContent("x"), true, json::Value(1), msg->timestamp()}));
    // A compaction gives nothing through this call, although reading a whole branch, as in the
    // cases above, does yield a message for it.
    EXPECT_FALSE(context_message_from_entry(tree_entry("y", std::nullopt, compaction("S"))).has_value());
}

TEST(SessionTreeMoves, BranchChildrenAndSummaries) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    const auto a = m.append_message(AgentMessage::user("a", 1));
    const auto b = m.append_message(assistant("p", "m", 7));
    const auto c = m.append_message(AgentMessage::user("c", 1));

    // Kept to show that a refused move leaves both the leaf and the revision as they were.
    const auto rev = m.revision();
    // The inner catch checks the text and throws again, because EXPECT_THROW must still see the
    // exception to check its type.
    EXPECT_THROW(
        {
            try {
                m.branch("nope");
            } catch (const ralo_runtime::Error& e) {
                EXPECT_STREQ(e.what(), "unknown entry id nope");
                throw;
            }
        },
        ralo_runtime::Error);
    EXPECT_EQ(m.leaf(), c);
    EXPECT_EQ(m.revision(), rev);

    // Moving the leaf raises the revision by one though no entry is added. The next append then
    // hangs d under a, beside b.
    m.branch(a);
    EXPECT_EQ(m.revision(), rev + 1);
    const auto d = m.append_message(AgentMessage::user("d", 1));
    EXPECT_EQ(*m.get_entry(d)->parent_id(), a);
    const auto kids = m.children(a);
    ASSERT_EQ(kids.size(), 2u);
    // Children come in the order they were appended, so b stands before d.
    EXPECT_EQ(kids[0]->id(), b);
    EXPECT_EQ(kids[1]->id(), d);
    EXPECT_EQ(describe(m.build_session_context().messages), (std::vector<std::string>{"user:a", "user:d"}));
    // The ancestor itself is left out: from c back to a gives b and c. An ancestor that is not on
    // the path stops nothing, so all three messages come, and an unknown leaf gives none.
    EXPECT_EQ(describe(m.branch_messages_after(c, a)), (std::vector<std::string>{"assistant:p/m", "user:c"}));
    EXPECT_EQ(describe(m.branch_messages_after(c, "elsewhere")).size(), 3u);
    EXPECT_TRUE(m.branch_messages_after("unknown", std::nullopt).empty());
    EXPECT_TRUE(m.branch_entries("unknown").empty());

    // Usage of a branch that was left still counts.
    m.append_usage("cache_warm", "p", "m", [] {
        ralo_ai::types::Usage u;
        u.input = 3;
        u.reasoning = 2;
        return u;
    }(), std::nullopt);
    // Input is 7 from b, which is no longer on the leaf's path, plus 3 from the usage entry, which
    // makes 10. The totals therefore cannot be taken from the current path alone.
    const auto totals = m.usage_totals();
    EXPECT_EQ(totals.input, 10u);
    EXPECT_EQ(totals.reasoning, 2u);

    // Without a target the summary is a new root.
    EXPECT_THROW(m.branch_with_summary(std::string("missing"), "f", "s", std::nullopt, std::nullopt),
                 ralo_runtime::Error);
    // This adds a second entry without a parent beside a. The failed call just above must have
    // added nothing, or the count of roots below would be off.
    const auto root = m.branch_with_summary(std::nullopt, d, "left d", std::nullopt, std::nullopt);
    EXPECT_FALSE(m.get_entry(root)->parent_id().has_value());
    EXPECT_EQ(m.children(std::nullopt).size(), 2u);
    const auto under_b = m.branch_with_summary(b, c, "left c", std::nullopt, json::parse(R"({"k":1})"));
    EXPECT_EQ(*m.get_entry(under_b)->parent_id(), b);
    EXPECT_EQ(describe(m.build_session_context().messages),
              (std::vector<std::string>{"user:a", "assistant:p/m", "branch:left c"}));

    // Written through: the file holds every entry; the leaf after reopening
    // is the last line.
    const auto again = SessionManager::open(*m.file_path());
    EXPECT_EQ(again.entries(), m.entries());
    EXPECT_EQ(again.leaf(), under_b);

    // With no leaf the context is empty and the next append starts a third root, so its name is
    // found on a path of one entry.
    m.reset_leaf();
    EXPECT_TRUE(m.build_session_context().messages.empty());
    const auto fresh = m.append_session_info("named");
    EXPECT_FALSE(m.get_entry(fresh)->parent_id().has_value());
    EXPECT_EQ(m.session_name(), "named");
}

TEST(SessionTreeMoves, SessionNameFromTheCurrentPath) {
    // The last entry carries no name and is passed over, so the nearest name above it still holds.
    // In the second store the name sits in e2, below the leaf e1, and is not seen.
    auto m = chain({SessionInfoEntry{"old"}, user("u"), SessionInfoEntry{std::nullopt}});
    EXPECT_EQ(m.session_name(), "old");
    m.branch("e2");
    EXPECT_EQ(m.session_name(), "old");
    auto other = chain({user("u"), SessionInfoEntry{"new"}});
    other.branch("e1");
    EXPECT_FALSE(other.session_name().has_value());
}

// A store that runs with a model and level keeps every branch it writes
// naming them, so the file opened again goes on with what was in use when
// its last entry was written; each record is written once per branch.
TEST(SessionTreeRecording, TheLastEntryWrittenNamesTheModelAndLevelInUse) {
    // The two differ in provider, model and level, so going from one to the other needs both kinds
    // of record.
    const ModelAndLevel a{"p", "a", ThinkingLevel::High};
    const ModelAndLevel b{"q", "b", ThinkingLevel::Low};
    const std::string header = R"({"type":"session","version":3,"id":"h","timestamp":"t","cwd":"/w"})";
    const std::string old_user = R"({"type":"message","id":"u0","parentId":null,"timestamp":"t","message":{"role":"user","content":"old","timestamp":1}})";
    // Puts the given lines after a header into a file and opens it, for rows that start from a
    // history already on disk.
    const auto file_of = [&](const std::filesystem::path& dir, const std::string& lines) {
        ralo_coding::session_testing::write_text(dir / "old.jsonl", header + "\n" + lines);
        return SessionManager::open(dir / "old.jsonl");
    };
    // As the session switches: the model first, then the level.
    const auto change_to_b = [&](SessionManager& m) {
        // Only the model is out of step with the branch at the first append, and only the level at
        // the second. With b set in one go, the model's entry would be appended while the level
        // was out of step too.
        m.runs_with({b.provider, b.model_id, a.thinking_level});
        m.append_model_change(b.provider, b.model_id);
        m.runs_with(b);
        m.append_thinking_level_change(b.thinking_level);
    };
    // One scenario: act builds and returns the store, types is what its file must then hold, and
    // an empty reopened means that the file must name neither a model nor a level.
    struct Row {
        const char* name;
        std::function<SessionManager(const std::filesystem::path&)> act;
        std::vector<std::string> types;  // of every entry, file order
        std::optional<ModelAndLevel> reopened;
    };
    // The types include the records the store adds by itself. Two messages in a new file make four
    // entries: the model and the level go in ahead of the first message, and the second needs no
    // more, as its branch already names both.
    const std::vector<Row> rows = {
        {"the first entry of a new file",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             m.append_message(AgentMessage::user("u", 1));
             m.append_message(assistant("p", "a"));
             return m;
         },
         {"model_change", "thinking_level_change", "message", "message"}, a},
        {"a name given before any message",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             m.append_session_info("n");
             return m;
         },
         {"model_change", "thinking_level_change", "session_info"}, a},
        {"a change that records itself",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             m.append_message(AgentMessage::user("u", 1));
             change_to_b(m);
             m.append_message(AgentMessage::user("v", 1));
             return m;
         },
         {"model_change", "thinking_level_change", "message", "model_change", "thinking_level_change", "message"}, b},
        {"a level set first in a new file",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(b);
             // This entry records the level itself, so only the model has to be added, and it goes
             // in front.
             m.append_thinking_level_change(b.thinking_level);
             return m;
         },
         {"model_change", "thinking_level_change"}, b},
        {"a new branch above the changes",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             const auto u = m.append_message(AgentMessage::user("u", 1));
             change_to_b(m);
             // At u the path names a while the store runs with b, so both records are written once
             // more before w: four appends make eight entries.
             m.branch(u);
             m.append_message(AgentMessage::user("w", 1));
             return m;
         },
         {"model_change", "thinking_level_change", "message", "model_change", "thinking_level_change",
          "model_change", "thinking_level_change", "message"},
         b},
        {"a new root",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             m.append_message(AgentMessage::user("u", 1));
             // A new root has nothing above it, so the records written for the first one do not
             // count and both are repeated.
             m.reset_leaf();
             m.append_message(AgentMessage::user("w", 1));
             return m;
         },
         {"model_change", "thinking_level_change", "message", "model_change", "thinking_level_change", "message"}, a},
        {"a branch summary above the changes",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.runs_with(a);
             const auto u = m.append_message(AgentMessage::user("u", 1));
             change_to_b(m);
             // A summary gets its records first, just as a message does, because the path at u
             // names a and not b.
             m.branch_with_summary(u, "x", "left", std::nullopt, std::nullopt);
             return m;
         },
         {"model_change", "thinking_level_change", "message", "model_change", "thinking_level_change",
          "model_change", "thinking_level_change", "branch_summary"},
         b},
        {"a file written before anything was recorded",
         [&](const auto& dir) {
             // The old message has no record on its path, so the first new message brings both
             // along, placed after the old line.
             auto m = file_of(dir, old_user + "\n");
             m.runs_with(a);
             m.append_message(AgentMessage::user("u", 1));
             return m;
         },
         {"message", "model_change", "thinking_level_change", "message"}, a},
        {"a branch recording a model no longer in use",
         [&](const auto& dir) {
             auto m = file_of(dir, R"({"type":"model_change","id":"c0","parentId":null,"timestamp":"t","provider":"x","modelId":"gone"})"
                                   "\n" R"({"type":"thinking_level_change","id":"c1","parentId":"c0","timestamp":"t","thinkingLevel":"high"})"
                                   "\n");
             // The branch already says high, which is the level of a, so only the model is written
             // again: one record, then the message.
             m.runs_with(a);
             m.append_message(AgentMessage::user("u", 1));
             return m;
         },
         {"model_change", "thinking_level_change", "model_change", "message"}, a},
        {"a store that runs with nothing",
         [&](const auto& dir) {
             auto m = SessionManager::create("/w", dir);
             m.append_message(AgentMessage::user("u", 1));
             return m;
         },
         {"message"}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempHome home;
        const auto m = row.act(home.path() / "s");
        ASSERT_TRUE(m.file_path().has_value());
        // Opened as a second store, so the checks below rest on what the file holds and not on
        // what the first store remembers.
        const auto again = SessionManager::open(*m.file_path());
        std::vector<std::string> types;
        for (const auto& e : again.entries()) types.emplace_back(e.type());
        EXPECT_EQ(types, row.types);
        const auto recorded = again.recorded_model_and_level();
        if (row.reopened) {
            EXPECT_EQ(recorded.model, std::make_pair(row.reopened->provider, row.reopened->model_id));
            EXPECT_EQ(recorded.thinking_level, row.reopened->thinking_level);
        } else {
            EXPECT_FALSE(recorded.model.has_value());
            EXPECT_FALSE(recorded.thinking_level.has_value());
        }
        // Every entry chains to the one appended before it on its branch.
        for (const auto& e : again.entries()) {
            // Roots name no parent and are passed over; a parent that is named must be found among
            // the entries read back.
            if (e.parent_id()) {
                EXPECT_NE(again.get_entry(*e.parent_id()), nullptr) << e.type();
            }
        }
    }
    // Kept in memory, a session is never opened again: nothing is recorded
    // for it.
    auto memory = SessionManager::in_memory("/w");
    memory.runs_with(a);
    memory.append_message(AgentMessage::user("u", 1));
    ASSERT_EQ(memory.entries().size(), 1u);
    EXPECT_EQ(memory.entries()[0].type(), "message");
}

TEST(SessionTreeWalks, CyclesStopAndLongChainsNeedNoRecursion) {
    // Parent links in a circle (a hand-edited file): the walk ends.
    std::vector<SessionEntry> loop;
    // Here a names c, b names a and c names b. The entry self names itself and is last, so it is
    // the first leaf and its walk ends after one message. From c the walk takes c, b and a, then
    // meets c again and stops.
    loop.push_back(tree_entry("a", "c", user("a")));
    loop.push_back(tree_entry("b", "a", user("b")));
    loop.push_back(tree_entry("c", "b", user("c")));
    loop.push_back(tree_entry("self", "self", user("self")));
    auto m = SessionManager::in_memory_with_entries("/w", std::move(loop));
    EXPECT_EQ(describe(m.build_session_context().messages), (std::vector<std::string>{"user:self"}));
    m.branch("c");
    EXPECT_EQ(describe(m.build_session_context().messages), (std::vector<std::string>{"user:a", "user:b", "user:c"}));

    std::vector<SessionEntry::Kind> kinds;
    // A walk that called itself once per parent would go 20000 calls deep here. The whole chain
    // must come back, with the root at the front.
    for (int i = 0; i < 20000; ++i) kinds.push_back(user("m"));
    const auto long_chain = chain(std::move(kinds));
    EXPECT_EQ(long_chain.build_session_context().messages.size(), 20000u);
    EXPECT_EQ(long_chain.branch_entries().front()->id(), "e1");
}

TEST(SessionTreeWalks, ARepeatedIdNamesItsLastEntry) {
    // "y" names "x" as its parent; two entries carry that id, and the later
    // one counts even though the earlier sits just before "y".
    std::vector<SessionEntry> entries;
    entries.push_back(tree_entry("x", std::nullopt, user("first x")));
    entries.push_back(tree_entry("y", "x", user("y")));
    entries.push_back(tree_entry("x", std::nullopt, user("second x")));
    auto m = SessionManager::in_memory_with_entries("/w", std::move(entries));
    // The store starts on its last entry, the second x, so the leaf is moved to y first. The
    // parent id of y then has to lead to position 2 and not to position 0.
    m.branch("y");
    EXPECT_EQ(describe(m.build_session_context().messages), (std::vector<std::string>{"user:second x", "user:y"}));
    EXPECT_EQ(m.get_entry("x"), &m.entries()[2]);
}

// Along a long conversation that switches models and levels and moves its
// leaf up the tree, every entry appended stands on a branch that records
// the model and level in use last: the record kept from the last append
// (walked only from the new leaf up to the old one) gives the same as the
// whole walk.
TEST(SessionTreeRecording, ALongBranchRecordsTheModelAndLevelInUseAfterEveryAppend) {
    ralo_coding::session_testing::TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    // The third shares its model with the first and its level with the second, so a switch can
    // call for a model record, a level record, both or, when the same one is drawn again, neither.
    const std::vector<ModelAndLevel> runs = {
        {"p", "a", ThinkingLevel::High}, {"q", "b", ThinkingLevel::Low}, {"p", "a", ThinkingLevel::Low}};
    std::uint32_t seed = 7;
    // Unsigned 32-bit arithmetic wraps in a defined way, so each run of the test draws the same
    // numbers. From 7 the first is 3429651764, which modulo 40 is 4: a plain append.
    const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    ModelAndLevel now = runs[0];
    m.runs_with(now);
    for (int i = 0; i < 400; ++i) {
        // A draw of 0 may switch the model and level, and a draw of 1 moves the leaf to some
        // stored entry, which may itself be a record. The other values only append, so long
        // stretches grow without a break.
        const auto pick = next() % 40;
        if (pick == 0) {
            now = runs[next() % runs.size()];
            m.runs_with(now);
        } else if (pick == 1 && m.entries().size() > 2) {
            m.branch(m.entries()[next() % m.entries().size()].id());
        }
        m.append_message(AgentMessage::user("turn " + std::to_string(i), i));
        // The reference answer. The path has its root first, so going backwards meets the latest
        // change of each kind first, and the tests for an empty value keep that one.
        RecordedModelAndLevel walked;
        const auto path = m.branch_entries();
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            if (const auto* t = (*it)->get_if<ThinkingLevelChangeEntry>(); t && !walked.thinking_level) {
                walked.thinking_level = t->thinking_level;
            }
            if (const auto* c = (*it)->get_if<ModelChangeEntry>(); c && !walked.model) {
                walked.model = std::make_pair(c->provider, c->model_id);
            }
        }
        // The walk is first held against what is in use, then the store against the walk. A
        // failure thus tells whether a record is missing from the branch or the store's own answer
        // is off.
        ASSERT_EQ(walked.model, std::make_pair(now.provider, now.model_id)) << "append " << i;
        ASSERT_EQ(walked.thinking_level, now.thinking_level) << "append " << i;
        ASSERT_EQ(m.recorded_model_and_level(), walked) << "append " << i;
    }
    // The file opened again reads the same branch.
    auto again = SessionManager::open(*m.file_path());
    EXPECT_EQ(again.recorded_model_and_level(), m.recorded_model_and_level());
}

TEST(SessionTreeWalks, IdsAddedOneByOneAreAllFound) {
    // No room reserved: the index grows many times on the way.
    auto m = SessionManager::in_memory("/w");
    constexpr int kIds = 3000;
    // Each entry is a root, so only the lookup by id is at work. The pointer found must lead into
    // entries() at the place of insertion, such as id5 at position 5, however often the index grew
    // in between.
    for (int i = 0; i < kIds; ++i) m.insert_entry(tree_entry("id" + std::to_string(i), std::nullopt, user("u")));
    for (int i = 0; i < kIds; ++i) {
        const auto* e = m.get_entry("id" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e, &m.entries()[static_cast<std::size_t>(i)]);
    }
    // Near misses: an empty id, the bare prefix, one past the last number, a minus sign, and id0
    // with its letters swapped.
    for (const char* unknown : {"", "id", "id3000", "id-1", "di0"}) EXPECT_EQ(m.get_entry(unknown), nullptr) << unknown;
    // The second id7 lands at position 3000 and takes over the id, while its neighbour id8 keeps
    // position 8.
    m.insert_entry(tree_entry("id7", std::nullopt, user("again")));
    EXPECT_EQ(m.get_entry("id7"), &m.entries().back());
    EXPECT_EQ(m.get_entry("id8"), &m.entries()[8]);
}

TEST(SessionTreeRemote, ReplayAfterServerSideCompaction) {
    ralo_ai::model::Model model;
    model.provider = "openai";
    model.api = "openai-responses";
    model.id = "gpt";
    // Five items go in and two come out: the bare number, the object without a type and the one
    // whose type is a number are dropped. The compaction item with x set to 1 is then the second
    // of the two.
    const std::string ok_history = R"("replacementHistory":[{"type":"message"},{"type":"compaction","x":1},5,{"t":1},{"type":2}])";
    // The key matches the model's provider, api and id joined by colons. Two braces are still open
    // at the end of this text, so a document built on it has to close both.
    const std::string head = R"({"remoteCompaction":{"version":2,"provider":"openai-responses-compaction","modelKey":"openai:openai-responses:gpt",)";
    // Remote-compaction records of the latest compaction: whether each qualifies.
    const std::vector<std::pair<std::string, bool>> docs = {
        {head + ok_history + "}}", true},
        {R"({"remoteCompaction":{"version":2.0,"provider":"openai-responses-compaction","modelKey":"openai:openai-responses:gpt",)" + ok_history + "}}", false},
        {head.substr(0, head.find("gpt")) + R"(other",)" + ok_history + "}}", false},
        {head + R"("replacementHistory":[]}})", false},
        {head + R"("replacementHistory":[{"type":"message"}]}})", false},
        {R"({"remoteCompaction":[1]})", false},
        {head + R"("replacementHistory":{}}})", false},
    };
    // What disqualifies a record, in turn: a version written as 2.0 instead of 2, a key naming
    // another model, an empty history, a history without a compaction item, a record that is an
    // array, and a history that is an object.
    for (const auto& [doc, qualifies] : docs) {
        SCOPED_TRACE(doc);
        // A and C are dropped along with the replies another provider or model gave them, while B
        // stays with its reply and D, not answered yet, stays too. The replies carry an api that
        // differs from the model's, so the match rests on provider and model id.
        auto m = chain({user("before"), compaction("S", std::nullopt, std::nullopt, json::parse(doc)), user("A"),
                        MessageEntry{assistant("other", "gpt")}, user("B"), MessageEntry{assistant("openai", "gpt")},
                        user("C"), MessageEntry{assistant("openai", "else")}, user("D")});
        const auto r = m.build_openai_compaction_context(model);
        ASSERT_EQ(r.has_value(), qualifies);
        if (!qualifies) continue;
        ASSERT_EQ(r->first.size(), 2u);
        EXPECT_EQ(r->first[1]["x"], 1);
        EXPECT_EQ(describe(r->second), (std::vector<std::string>{"user:B", "assistant:openai/gpt", "user:D"}));
    }
    // Only the latest compaction is examined.
    auto older = chain({compaction("S", std::nullopt, std::nullopt, json::parse(docs[0].first)), user("A"), compaction("T")});
    EXPECT_FALSE(older.build_openai_compaction_context(model).has_value());
}

}  // namespace

namespace {

// The context a store whose branch is walked from nothing gives for `m`'s
// entries and leaf: what the kept context must always equal.
SessionContext walked_context(const SessionManager& m) {
    // The copy starts with its leaf on the last entry, so the leaf of the original has to be set
    // on it as well, or taken away when there is none.
    auto copy = SessionManager::in_memory_with_entries("/w", m.entries());
    if (m.leaf()) {
        copy.branch(*m.leaf());
    } else {
        copy.reset_leaf();
    }
    return copy.build_session_context();
}

// Messages alike by role, words and JSON; the entries' own messages also as
// the very records the entries hold.
void expect_same_context(const SessionContext& got, const SessionContext& want, const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(got.model, want.model);
    EXPECT_EQ(got.thinking_level, want.thinking_level);
    // A difference has to end the check here: the loop below indexes both lists by the length of
    // one, and with one word per message equal words mean equal lengths.
    ASSERT_EQ(describe(got.messages), describe(want.messages));
    for (std::size_t i = 0; i < got.messages.size(); ++i) {
        EXPECT_EQ(got.messages[i].to_json(), want.messages[i].to_json()) << i;
        if (got.messages[i].is<AgentMessage::User>() || got.messages[i].is<AgentMessage::Assistant>()) {
            EXPECT_TRUE(got.messages[i].same_record(want.messages[i])) << i;
        }
    }
}

SessionEntry next_entry(const SessionManager& m, SessionEntry::Kind kind) {
    return SessionEntry{m.make_base(), std::move(kind), json::Value::object()};
}

}  // namespace

// The context a store keeps for its leaf and extends as entries are appended
// on it, against a walk of the same entries, after every kind of change; and
// a run's messages handed back (its context with the messages it appended)
// go on as the next run's without a copy while they are still the branch's.
TEST(SessionTreeKeptContext, EveryChangeGivesWhatAWalkGives) {
    TempHome home;
    auto m = SessionManager::create("/w", home.path() / "s");
    std::vector<AgentMessage> run;  // what a run holds: its context and what it appended
    const auto append = [&](AgentMessage message) {
        // The copy goes to the run before the message is moved into the store, since a moved-from
        // message could no longer be relied on. The two are expected to stand for the same record,
        // which the comparison by same_record below needs.
        run.push_back(message);
        m.append_message(std::move(message));
    };
    std::string mark;
    // The steps build on each other and must run in this order: the fourth fills in the mark that
    // later ones go back to.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"first prompt", [&] { append(AgentMessage::user("u1", 1)); }},
        {"a reply", [&] { append(assistant("p", "m1")); }},
        {"model and level", [&] {
             m.append_model_change("p", "m2");
             m.append_thinking_level_change(ThinkingLevel::High);
         }},
        {"a label and a name", [&] {
             m.append_entries({next_entry(m, LabelEntry{*m.leaf(), "here"})});
             m.append_session_info("named");
             mark = *m.leaf();
         }},
        {"a custom message", [&] {
             // Appended without the helper, so the run lacks this message: it holds two where the
             // branch has three, and run_context must supply the branch's messages instead.
             m.append_entries({next_entry(m, CustomMessageEntry{"note", UserContent(std::string("n")), true, {}})});
         }},
        {"more prompts", [&] {
             for (int i = 0; i < 3; ++i) {
                 append(AgentMessage::user("u" + std::to_string(i + 2), 1));
                 append(assistant("p", "m2"));
             }
         }},
        {"back to the mark", [&] { m.branch(mark); }},
        {"a prompt there", [&] { append(AgentMessage::user("branch", 1)); }},
        {"a branch summary", [&] { m.branch_with_summary(mark, *m.leaf(), "summed", std::nullopt, std::nullopt); }},
        {"a compaction", [&] {
             m.append_compaction("short", 100, std::nullopt, std::nullopt, std::nullopt);
         }},
        {"after the compaction", [&] {
             append(AgentMessage::user("after", 1));
             append(assistant("p", "m2"));
         }},
        {"no leaf", [&] { m.reset_leaf(); }},
        {"a new root", [&] { append(AgentMessage::user("root", 1)); }},
    };
    // Counts the steps whose storage came back unchanged. Six of them have a context of user and
    // assistant messages only: the four before the custom message, the prompt at the mark and the
    // new root.
    std::size_t given_back = 0;
    for (const auto& [name, step] : steps) {
        step();
        const SessionContext want = walked_context(m);
        // A read between runs sees the kept context as it is.
        const SessionContext kept = m.build_session_context();
        expect_same_context(kept, want, name + ", read");
        // The sizes are compared first, because std::equal with three iterators reads as many
        // elements from the second range as the first one has.
        const bool whole = run.size() == kept.messages.size() &&
                           std::equal(run.begin(), run.end(), kept.messages.begin(),
                                      [](const AgentMessage& a, const AgentMessage& b) { return a.same_record(b); });
        // The address of the run's storage, taken before the vector is moved away. If the same
        // vector is handed back the address is unchanged, which shows that the messages were not
        // copied into another.
        const auto* before = run.data();
        SessionContext got = m.run_context(std::move(run));
        expect_same_context(got, want, name + ", run");
        // Still the branch's whole: given back as it is.
        if (whole && !got.messages.empty()) {
            EXPECT_EQ(got.messages.data(), before) << name;
            ++given_back;
        }
        // What came back is the next step's run, so messages the helper did not add, such as a
        // summary, are in it from here on.
        run = std::move(got.messages);
    }
    // Most steps only append on the leaf.
    EXPECT_GE(given_back, 6u);
}

// Another writer's entries taken in move the positions of the kept context:
// it is walked again, and both stores' contexts stay what a walk gives.
TEST(SessionTreeKeptContext, EntriesOfAnotherWriterTakenIn) {
    TempHome home;
    auto a = SessionManager::create("/w", home.path() / "s");
    a.append_message(AgentMessage::user("a1", 1));
    auto b = SessionManager::open(*a.file_path());
    // Both contexts are asked for before the other store writes, so that each store has already
    // built one when foreign entries come in.
    expect_same_context(a.run_context(), walked_context(a), "a");
    expect_same_context(b.run_context(), walked_context(b), "b");
    a.append_message(assistant("p", "from-a"));
    b.append_message(assistant("p", "from-b"));  // takes a's reply in first
    expect_same_context(b.run_context(), walked_context(b), "b after a's reply");
    // The same the other way round: b has written to the file since the last append of a, whose
    // context must still equal a walk of its entries.
    a.append_message(AgentMessage::user("a2", 1));
    expect_same_context(a.run_context(), walked_context(a), "a after b's reply");
}

namespace {

// The words of a context's messages, user and assistant text alike.
std::vector<std::string> words_of(const SessionContext& context) {
    std::vector<std::string> out;
    for (const auto& m : context.messages) {
        // Only user messages give their text. The others give their role, so a reply reads as
        // assistant and two replies look alike.
        if (const auto* u = m.get_if<AgentMessage::User>()) out.push_back(u->content.as_text());
        else out.push_back(std::string(m.role()));
    }
    return out;
}

// Walks from a chosen entry instead of the store's leaf, because during a run the head and the
// leaf may stand on different entries.
SessionContext walked_from(const SessionManager& m, const std::optional<std::string>& id) {
    auto copy = SessionManager::in_memory_with_entries("/w", m.entries());
    if (id) copy.branch(*id);
    else copy.reset_leaf();
    return copy.build_session_context();
}

}  // namespace

// A run goes on under its own last entry whatever the leaf does meanwhile;
// the user's own appends go under the leaf; bookkeeping beside the
// conversation moves neither; while both stand on one entry they move as
// one. Kept in memory and in a file, which opens again with every entry
// where the run put it.
TEST(SessionTreeRunHead, ARunGoesOnWhereItStartedWhateverTheLeafDoes) {
    for (const bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "in a file" : "in memory");
        TempHome home;
        auto m = on_disk ? SessionManager::create("/w", home.path() / "s") : SessionManager::in_memory("/w");
        const auto u1 = m.append_message(AgentMessage::user("u1", 1));
        const auto a1 = m.append_message(assistant("p", "m"));
        // Head and leaf both stand on a1 at this point, which is why the first append below moves
        // the two together.
        m.begin_run();
        EXPECT_EQ(m.head(), a1);
        struct Step {
            const char* name;
            std::function<std::string()> act;
            const char* parent;  // "head" or "leaf" before the step
            bool moves_head;
            bool moves_leaf;
        };
        // The run's path is a1, call, result, reply, with the journal entries beside it: the
        // parent of the result is the call, not the journal entry written in between. Once the
        // leaf is back on u1, the name goes under u1 and the model under the name. The step that
        // moves the leaf adds no entry, so it returns the id of u1 and names no parent.
        const std::vector<Step> steps = {
            {"the run's call, both together", [&] { return m.append_message(AgentMessage::user("call", 1)); }, "head",
             true, true},
            {"a journal entry beside it", [&] { return m.append_custom_aside("journal", std::nullopt); }, "head", false,
             false},
            {"the leaf moved back", [&] { m.branch(u1); return u1; }, "", false, true},
            {"the call's result", [&] { return m.append_message(AgentMessage::user("result", 1)); },
             "head", true, false},
            {"a name the user gives", [&] { return m.append_session_info("named"); }, "leaf", false, true},
            {"the model the user picks", [&] { return m.append_model_change("p", "m2"); }, "leaf", false, true},
            {"another journal entry", [&] { return m.append_custom_aside("journal", std::nullopt); }, "head", false,
             false},
            {"the run's reply", [&] { return m.append_message(assistant("p", "m")); }, "head", true, false},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            // Read before the step, since the step may move them and the new entry's parent is one
            // of the old two.
            const auto head_before = m.head();
            const auto leaf_before = m.leaf();
            const std::string id = s.act();
            // Tests the first character, so an empty word skips the parent check.
            if (*s.parent) {
                const auto want = std::string(s.parent) == "head" ? head_before : leaf_before;
                EXPECT_EQ(m.get_entry(id)->parent_id(), want);
            }
            EXPECT_EQ(m.head(), s.moves_head ? std::optional<std::string>(id) : head_before);
            EXPECT_EQ(m.leaf(), s.moves_leaf ? std::optional<std::string>(id) : leaf_before);
            // The run is given its own branch, the same as a walk from its head.
            EXPECT_EQ(words_of(m.run_context()), words_of(walked_from(m, m.head())));
        }
        // While the run lasts, the store's own context follows the head too, although the leaf has
        // moved to another branch.
        EXPECT_EQ(words_of(m.build_session_context()),
                  (std::vector<std::string>{"u1", "assistant", "call", "result", "assistant"}));
        // Saved now, because end_run lets the head fall back to the leaf, and the run's last entry
        // then has to be reached by its id.
        const auto run_end = m.head();
        m.end_run();
        // The conversation goes on from the moved leaf.
        EXPECT_EQ(m.head(), m.leaf());
        // The name and the model change that follow u1 give no message, so u1 is the only one
        // left.
        EXPECT_EQ(words_of(m.build_session_context()), (std::vector<std::string>{"u1"}));
        const auto moved_leaf = m.leaf();
        const auto next = m.append_message(AgentMessage::user("next", 1));
        EXPECT_EQ(m.get_entry(next)->parent_id(), moved_leaf);
        EXPECT_EQ(words_of(m.build_session_context()), (std::vector<std::string>{"u1", "next"}));
        if (on_disk) {
            auto opened = SessionManager::open(*m.file_path());
            ASSERT_EQ(opened.entries().size(), m.entries().size());
            // Equal parents at each position mean that the tree came back in the same shape.
            // Moving the reopened leaf to the run's last entry then has to give the run's messages
            // again.
            for (std::size_t i = 0; i < m.entries().size(); ++i) {
                EXPECT_EQ(opened.entries()[i].parent_id(), m.entries()[i].parent_id()) << i;
            }
            opened.branch(*run_end);
            EXPECT_EQ(words_of(opened.build_session_context()),
                      (std::vector<std::string>{"u1", "assistant", "call", "result", "assistant"}));
        }
        // A second run starts where the leaf is and both move together.
        m.begin_run();
        // This time the leaf is not moved away during the run, so head and leaf are still one
        // entry after end_run.
        const auto again = m.append_message(AgentMessage::user("again", 1));
        EXPECT_EQ(m.get_entry(again)->parent_id(), next);
        EXPECT_EQ(m.leaf(), again);
        m.end_run();
        EXPECT_EQ(m.head(), again);
    }
}
