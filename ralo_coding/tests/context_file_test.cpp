/*
 * Tests the exchange of a session's messages through a JSON file that can be edited: first the
 * rules a message list must meet, then one ContextFile taken through its life against a single
 * store. The second test is a chain, in which each step relies on the text last written and the
 * messages stored by the steps before it. In it, synchronize returns true when an edit changed the
 * stored context, returns false when nothing was recorded, and throws when the edit is refused.
 */
#include "ralo_coding/context/context_file.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::context_file_testing {

using namespace ralo_coding::context_file;
using ralo_ai::types::ContentBlock;
using ralo_coding::session::manager::SessionManager;
using session_testing::read_text;
using session_testing::write_text;
namespace fs = std::filesystem;

// The fixed time 1 lets a message built anew compare equal to one already in the store.
AgentMessage ctx_user(std::string text) { return AgentMessage::user(std::move(text), 1); }

AgentMessage ctx_call(std::string id, std::string name) {
    auto a = ralo_ai::types::AssistantMessage::empty("api", "p", "m");
    a.timestamp = 1;
    a.content = {ralo_ai::types::ToolCall{std::move(id), std::move(name), ralo_agent::message::Json::object(),
                                          std::nullopt}};
    return a;
}

AgentMessage ctx_result(std::string id, std::string name) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = std::move(id);
    r.tool_name = std::move(name);
    r.content = {ContentBlock::text("ok")};
    r.timestamp = 1;
    return r;
}

// The flag decides whether the execution breaks a tool call group: between a call and its result,
// false is an error and true passes.
AgentMessage ctx_bash(bool excluded) {
    return ralo_agent::message::BashExecutionMessage{"ls", "", 0, false, false, {}, excluded, 1};
}

// Turns both outcomes into a string, empty for a valid list and the exception's text for a refused
// one, so a single table can hold them.
std::string validation_error(const std::vector<AgentMessage>& messages) {
    try {
        validate_messages(messages);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ContextFileValidation, Table) {
    struct Case {
        const char* name;
        std::vector<AgentMessage> messages;
        std::string error;
    } cases[] = {
        {"complete group", {ctx_user("a"), ctx_call("c1", "read"), ctx_result("c1", "read"), ctx_user("b")}, ""},
        {"result without call", {ctx_user("a"), ctx_result("c1", "read")},
         "tool result 'c1' has no matching call and tool name"},
        {"result with another name", {ctx_call("c1", "read"), ctx_result("c1", "bash")},
         "tool result 'c1' has no matching call and tool name"},
        {"user inside a group", {ctx_call("c1", "read"), ctx_user("x"), ctx_result("c1", "read")},
         "a tool call group is missing its results"},
        {"shell execution inside a group", {ctx_call("c1", "read"), ctx_bash(false), ctx_result("c1", "read")},
         "a tool call group is missing its results"},
        {"excluded shell execution is invisible", {ctx_call("c1", "read"), ctx_bash(true), ctx_result("c1", "read")},
         ""},
        {"repeated id across groups",
         {ctx_call("c1", "read"), ctx_result("c1", "read"), ctx_call("c1", "read"), ctx_result("c1", "read")},
         "tool call IDs must be nonempty and unique"},
        {"empty id", {ctx_call("", "read")}, "tool call IDs must be nonempty and unique"},
        {"missing results at the end", {ctx_user("a"), ctx_call("c1", "read")},
         "the last tool call group is missing its results"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_error(c.messages), c.error) << c.name;
}

// An accepted edit is recorded as a compaction entry, so this number tells whether synchronize
// stored anything.
std::size_t compaction_entries(const SessionManager& store) {
    std::size_t n = 0;
    for (const auto& e : store.entries()) n += e.is<session::entry::SessionEntry::Compaction>() ? 1 : 0;
    return n;
}

TEST(ContextFileSync, ExportEditRejectAndDiscard) {
    session_testing::TempHome home;
    auto store = SessionManager::in_memory(home.path());
    store.append_message(ctx_user("first"));
    store.append_message(ctx_call("c1", "read"));
    store.append_message(ctx_result("c1", "read"));
    store.append_message(ctx_user("second"));

    auto file = ContextFile::create();
    // Taken now because `file` is moved away at the end, when the path is still needed to see that
    // the directory is gone.
    const fs::path dir = file.path().parent_path();
    EXPECT_EQ(session_testing::mode_of(dir), 0700u);
    // rfind from position 0 can match only at the start, so a result of 0 means the name has this
    // prefix.
    EXPECT_EQ(dir.filename().string().rfind("ralo-context-", 0), 0u);

    // First synchronization: written, not read, nothing recorded.
    EXPECT_FALSE(file.synchronize(store));
    EXPECT_EQ(read_text(file.path()), serialize(store.build_session_context().messages));
    EXPECT_EQ(session_testing::mode_of(file.path()), 0600u);

    // Reformatted without a change in substance: rewritten pretty, no entry.
    const std::string compact = ralo_runtime::json::to_compact(
        ralo_agent::message::to_json(store.build_session_context().messages));
    // The added blanks and newline make the text differ from what was written, while it still
    // parses to the same messages.
    write_text(file.path(), "  " + compact + "\n");
    EXPECT_FALSE(file.synchronize(store));
    EXPECT_EQ(read_text(file.path()), file.last_written());
    EXPECT_EQ(compaction_entries(store), 0u);

    // The agent removes the tool group; a new message arrived meanwhile.
    store.append_message(ctx_user("third"));
    // The edit is made against the export of four messages, which did not yet hold "third". It
    // replaces those four with "first" and "second", and what was appended since then follows:
    // first, second, third.
    write_text(file.path(), serialize(std::vector<AgentMessage>{ctx_user("first"), ctx_user("second")}));
    EXPECT_TRUE(file.synchronize(store));
    EXPECT_EQ(store.build_session_context().messages,
              (std::vector<AgentMessage>{ctx_user("first"), ctx_user("second"), ctx_user("third")}));
    ASSERT_EQ(compaction_entries(store), 1u);
    const auto* entry = store.entries().back().get_if<session::entry::SessionEntry::Compaction>();
    ASSERT_NE(entry, nullptr);
    // An edit brings no summary text; the details are what mark this compaction as coming from the
    // context file.
    EXPECT_EQ(entry->summary, "");
    EXPECT_EQ(ralo_runtime::json::to_compact(*entry->details), R"({"contextFile":{"version":1}})");

    // An invalid edit fails and leaves the file's exported state alone.
    const std::string before = file.last_written();
    // This parses as messages but breaks a rule of the table above, since no call c9 comes before
    // the result.
    write_text(file.path(), serialize(std::vector<AgentMessage>{ctx_result("c9", "read")}));
    try {
        file.synchronize(store);
        // FAIL() leaves the test at once, as the steps below make sense only after a refusal.
        FAIL() << "the edit was accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "tool result 'c9' has no matching call and tool name");
    }
    EXPECT_EQ(file.last_written(), before);
    // Valid JSON and an array, but its element is no message, so the error differs from that of a
    // broken group.
    write_text(file.path(), "[1]");
    try {
        file.synchronize(store);
        FAIL() << "the edit was accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "the edited file is not a valid message array");
    }

    // "[]" discards the exported history: only the newer messages stay.
    store.append_message(ctx_user("fourth"));
    // The last export held first, second and third, the result of the accepted edit. Emptying it
    // drops those three, and only "fourth", appended since, is left.
    write_text(file.path(), "[]");
    EXPECT_TRUE(file.synchronize(store));
    EXPECT_EQ(store.build_session_context().messages, (std::vector<AgentMessage>{ctx_user("fourth")}));

    // Too large: refused before parsing.
    write_text(file.path(), std::string(kMaxFileBytes + 1, ' '));
    // Blanks alone would fail as JSON too, so getting the size message shows which check comes
    // first.
    try {
        file.synchronize(store);
        FAIL() << "the edit was accepted";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "the edited file exceeds 16 MiB");
    }

    // Dropping the record deletes the directory.
    { auto gone = std::move(file); }
    // `gone` took over the directory and was destroyed at its closing brace, while the moved-from
    // `file` is still in scope.
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace ralo_coding::context_file_testing
