// A store that put its entries away (a closed session its host still holds)
// goes on exactly as one that held them: the same entries, leaf, context and
// file, whatever another writer did to the file meanwhile, and whether it
// took them back for a read or for its next append.

#include "ralo_coding/session/manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session_test_env.hpp"

namespace stdfs = std::filesystem;
using namespace ralo_coding::session::manager;
using namespace ralo_coding::session::entry;
using ralo_coding::session_testing::read_text;
using ralo_coding::session_testing::TempHome;
using ralo_coding::session_testing::write_text;
using ralo_coding::session::stowed_entries::StowedEntries;

namespace session_stow_test {

namespace types = ralo_ai::types;

// A session of every kind of entry the store writes, with a second branch,
// a tool result with details and an assistant reply with usage.
void fill(SessionManager& m) {
    m.append_model_change("mock", "mock-1");
    m.append_thinking_level_change(ThinkingLevel::High);
    m.append_message(AgentMessage::user("first \"question\"\nwith lines", 1));
    types::AssistantMessage reply = types::AssistantMessage::empty("openai-completions", "mock", "mock-1");
    reply.content.push_back(types::ContentBlock::text("an answer"));
    reply.usage.input = 12;
    reply.usage.output = 3;
    reply.usage.cost.total = 0.000123456789;
    reply.stop_reason = types::StopReason::Stop;
    reply.timestamp = 2;
    m.append_message(AgentMessage(reply));
    const std::string fork_point = *m.leaf();
    m.append_message(AgentMessage(types::ToolResultMessage{
        "c1", "read", {types::ContentBlock::text(std::string(5000, 'r') + " \xc3\xa9")},
        Json{{"path", "a.txt"}, {"lines", 3}, {"ratio", 0.1}}, std::nullopt, false, 3}));
    m.append_custom("note", Json{{"k", Json::array({1, 2, 3})}});
    m.append_custom_aside("aside", std::nullopt);
    m.append_session_info("a name");
    m.append_compaction("summary of it", 4000, std::nullopt, std::nullopt, Json{{"files", Json::array()}});
    m.append_message(AgentMessage::user("after the compaction", 4));
    m.branch_with_summary(fork_point, *m.leaf(), "what the other branch did", std::nullopt, std::nullopt);
    m.append_message(AgentMessage::user("on the second branch", 5));
}

std::string user_line(const std::string& id, const std::string& parent, const std::string& text) {
    return R"({"type":"message","id":")" + id + R"(","parentId":")" + parent +
           R"(","timestamp":"2025-01-01T00:00:00.000Z","message":{"role":"user","content":")" + text +
           R"(","timestamp":1}})";
}

SessionEntry explicit_entry(const std::string& id, const std::optional<std::string>& parent, const std::string& text) {
    return SessionEntry{{id, parent, "2026-01-01T00:00:00.000Z"}, SessionEntry::Message{AgentMessage::user(text, 9)}};
}

// What a caller can see of a store.
void expect_same(SessionManager& held, SessionManager& stowed) {
    stowed.wake();
    ASSERT_FALSE(stowed.stowed());
    EXPECT_EQ(stowed.entries(), held.entries());
    EXPECT_EQ(stowed.leaf(), held.leaf());
    EXPECT_EQ(stowed.head(), held.head());
    EXPECT_EQ(stowed.revision(), held.revision());
    EXPECT_EQ(stowed.has_unsaved(), held.has_unsaved());
    EXPECT_EQ(stowed.session_name(), held.session_name());
    EXPECT_EQ(stowed.usage_totals(), held.usage_totals());
    EXPECT_EQ(stowed.recorded_model_and_level(), held.recorded_model_and_level());
    const auto a = held.build_session_context();
    const auto b = stowed.build_session_context();
    EXPECT_EQ(b.messages, a.messages);
    EXPECT_EQ(b.model, a.model);
    EXPECT_EQ(b.thinking_level, a.thinking_level);
    for (const auto& e : held.entries()) {
        const SessionEntry* found = stowed.get_entry(e.id());
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, *held.get_entry(e.id()));
    }
}

std::multiset<std::string> kept_texts(const stdfs::path& folder) {
    std::multiset<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) {
        if (e.path().filename().string().find(".replaced-") != std::string::npos) out.insert(read_text(e.path()));
    }
    return out;
}

// Two copies of one session file, one opened by a store that holds its
// entries and one by a store that puts them away; another writer then does
// the same to both files, and both stores go on the same way. The files
// and what each store keeps aside end the same too.
TEST(SessionStow, AStowedStoreGoesOnAsOneThatHeldItsEntries) {
    static constexpr const char* kChanges[] = {
        "nothing",
        "another writer appended",
        "a stale copy renamed over",
        "cut in place",
        "removed",
        "another session's file moved in",
    };
    for (const bool wake_by_read : {false, true}) {
        for (const std::string change : kChanges) {
            SCOPED_TRACE(change + (wake_by_read ? " / woken by a read" : " / woken by the append"));
            TempHome home;
            std::string made_text;
            std::string after_fill;
            {
                auto made = SessionManager::create("/w", home.path() / "made");
                fill(made);
                made_text = read_text(*made.file_path());
            }
            std::map<bool, stdfs::path> file;
            std::map<bool, std::optional<SessionManager>> store;
            for (const bool stow : {false, true}) {
                file[stow] = home.path() / (stow ? "stowed" : "held") / "--w--" / "s.jsonl";
                write_text(file[stow], made_text);
                store[stow].emplace(SessionManager::open(file[stow]));
                auto& m = *store[stow];
                // A leaf moved back (not in the file), and entries of ours.
                m.branch(m.entries()[3].id());
                m.append_entries({explicit_entry("own1", m.leaf(), "own one")});
                after_fill = read_text(file[stow]);
                m.append_entries({explicit_entry("own2", std::string("own1"), "own two")});
                m.branch("own1");
            }
            ASSERT_TRUE(store[true]->stow());
            EXPECT_TRUE(store[true]->stowed());
            EXPECT_FALSE(store[true]->stow()) << "stowed twice";
            if (wake_by_read) expect_same(*store[false], *store[true]);

            for (const bool stow : {false, true}) {
                const stdfs::path& f = file[stow];
                if (change == "another writer appended") {
                    std::string text = read_text(f);
                    text += user_line("theirs", "own2", "their turn") + "\n";
                    write_text(f, text);
                } else if (change == "a stale copy renamed over") {
                    write_text(f.parent_path() / "tmp", after_fill);
                    stdfs::rename(f.parent_path() / "tmp", f);
                } else if (change == "cut in place") {
                    stdfs::resize_file(f, after_fill.size() + 7);
                } else if (change == "removed") {
                    stdfs::remove(f);
                } else if (change == "another session's file moved in") {
                    write_text(f.parent_path() / "tmp",
                               std::string(R"({"type":"session","version":3,"id":"another","timestamp":"t","cwd":"/w"})") +
                                   "\n" + user_line("f", "x", "foreign") + "\n");
                    stdfs::rename(f.parent_path() / "tmp", f);
                }
            }
            for (const bool stow : {false, true}) {
                auto& m = *store[stow];
                m.append_entries({explicit_entry("own3", m.head(), "own three")});
            }
            expect_same(*store[false], *store[true]);
            EXPECT_EQ(read_text(file[true]), read_text(file[false]));
            EXPECT_EQ(kept_texts(file[true].parent_path()), kept_texts(file[false].parent_path()));
            // And it opens again as what the store holds.
            EXPECT_EQ(SessionManager::open(file[true]).entries(), store[true]->entries());
        }
    }
}

// A store without a file puts its entries away as well; an entry that would
// not read back from its line as itself (here: text that is not UTF-8,
// which the line replaces) keeps every entry held; a run in progress keeps
// them too.
TEST(SessionStow, WhatCannotBePutAwayExactlyStaysHeld) {
    std::vector<SessionEntry> plain{explicit_entry("a", std::nullopt, "one"), explicit_entry("b", "a", "two")};
    auto memory = SessionManager::in_memory_with_entries("/w", plain);
    ASSERT_TRUE(memory.stow());
    memory.append_entries({explicit_entry("c", "b", "three")});
    plain.push_back(explicit_entry("c", "b", "three"));
    EXPECT_EQ(memory.entries(), plain);

    auto broken = SessionManager::in_memory_with_entries(
        "/w", {explicit_entry("a", std::nullopt, "one"), explicit_entry("b", "a", "not \xff utf-8")});
    EXPECT_FALSE(broken.stow());
    EXPECT_FALSE(broken.stowed());
    EXPECT_EQ(broken.entries().size(), 2u);

    auto running = SessionManager::in_memory_with_entries("/w", {explicit_entry("a", std::nullopt, "one")});
    running.begin_run();
    EXPECT_FALSE(running.stow());
    running.end_run();
    EXPECT_TRUE(running.stow());

    auto empty = SessionManager::in_memory("/w");
    EXPECT_FALSE(empty.stow());

    // Put away apart from the store: an append or a run begun between the
    // copy and its putting in keeps the entries held.
    for (const bool by_run : {false, true}) {
        auto m = SessionManager::in_memory_with_entries("/w", {explicit_entry("a", std::nullopt, "one")});
        auto copy = m.copy_for_stow();
        ASSERT_TRUE(copy);
        if (by_run) {
            m.begin_run();
        } else {
            m.append_entries({explicit_entry("b", "a", "two")});
        }
        auto stowed = StowedEntries::stow(copy->entries);
        ASSERT_TRUE(stowed);
        EXPECT_FALSE(m.finish_stow(copy->revision, std::move(*stowed)));
        EXPECT_FALSE(m.stowed());
        EXPECT_EQ(m.entries().size(), by_run ? 1u : 2u);
    }
}

// Many entries and long ones cross the pieces the lines are kept in.
TEST(SessionStow, LongHistoriesComeBackWhole) {
    std::vector<SessionEntry> entries;
    std::optional<std::string> parent;
    for (int i = 0; i < 400; ++i) {
        const std::string id = "e" + std::to_string(i);
        std::string text(static_cast<std::size_t>((i * 7919) % 70000), static_cast<char>('a' + i % 26));
        for (std::size_t at = 0; at < text.size(); at += 97) text[at] = static_cast<char>('0' + (at / 97 + i) % 10);
        entries.push_back(explicit_entry(id, parent, text));
        parent = id;
    }
    auto m = SessionManager::in_memory_with_entries("/w", entries);
    ASSERT_TRUE(m.stow());
    m.wake();
    EXPECT_EQ(m.entries(), entries);
}

}  // namespace session_stow_test
