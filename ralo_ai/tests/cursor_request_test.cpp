// The request that opens a Cursor run: which messages become history blobs,
// which become the query, and how the model and tools are described.

#include "ralo_ai/api/cursor.hpp"

#include "ralo_runtime/json/parse.hpp"

#include "message_builders.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::cursor {
namespace cursor_request_test {

namespace cp = cursor_protocol;
using types::ContentBlock;
using V = std::vector<std::string>;

using test_messages::result;
using test_messages::user;

// Uses the same api and provider as cursor_model below, so the replies count as the Cursor model's
// own.
types::Message assistant(std::vector<ContentBlock> blocks) {
    return test_messages::assistant_of("cursor-agent", "cursor", std::move(blocks));
}

model::Model cursor_model(std::string id = "claude-x") {
    model::Model m;
    m.id = std::move(id);
    m.name = "Claude X";
    m.api = "cursor-agent";
    m.provider = "cursor";
    return m;
}

// The unpacked request with the blobs it refers to. Root prompt messages are held in the state as
// blob ids, so a test needs both halves to read them.
struct Built {
    cp::AgentRunRequest run;
    BlobMap blobs;
    // Throws if the action is not the field 1 alternative, and dereferences the user message
    // without a check.
    const cp::UserMessage& user() const {
        return *std::get<cp::Field<1, cp::UserMessageAction>>(run.action->action).value.user_message;
    }
    // The root prompt messages as JSON texts.
    V history() const {
        // The lookup uses at(), so an id without a stored blob throws and fails the test.
        // Comparing the history therefore also proves that its ids resolve.
        V out;
        for (const auto& id : run.conversation_state->root_prompt_messages_json) out.push_back(blobs.at(id));
        return out;
    }
};

// std::get throws unless the client message is a run request, so the tests go straight to its
// members.
Built build(const types::Context& context, const stream::StreamOptions& options = {},
            const model::Model& model = cursor_model()) {
    auto [message, blobs] = build_request(model, context, options);
    return {std::get<cp::AgentClientMessage::RunRequest>(message.message).value, std::move(blobs)};
}

TEST(CursorRunRequest, HistoryQueryAndImages) {
    types::Context context;
    context.system_prompt = " sys ";
    // The last user message becomes the query and the ones before it become history. The first
    // assistant message holds just thinking and an empty text, so it leaves no history entry,
    // while the blank text "  " in the second is kept.
    context.messages = test_messages::message_list(
        user(std::vector<ContentBlock>{ContentBlock::text("q1"), ContentBlock::image("aGk=", "image/png")}),
        assistant({ContentBlock::Thinking{"hm", std::nullopt, false}, ContentBlock::text("")}),
        assistant({ContentBlock::text("  "), ContentBlock::Thinking{"x", std::nullopt, false},
                   types::ToolCall("c1", "read", ralo_runtime::json::parse(R"({"path":"é"})"), std::nullopt)}),
        result("c1", {ContentBlock::text("a"), ContentBlock::image("aGk=", "image/png"), ContentBlock::text("b")}, true),
        user("again"), user("again"),
        user(std::vector<ContentBlock>{ContentBlock::text("final"), ContentBlock::image("aGk=", "image/gif"),
                                       ContentBlock::image("aGk", "image/png"), ContentBlock::text("more")}));
    const Built b = build(context);
    // History drops images and thinking. The tool result's texts "a" and "b" are joined by a
    // newline around the dropped image, and the tool name gains the mcp_ralo_ prefix. The repeated
    // "again" stays twice in the list although both entries share one blob.
    EXPECT_EQ(b.history(),
              (V{R"({"role":"user","content":[{"type":"text","text":"<rules>\n sys \n</rules>"}]})",
                 R"({"role":"user","content":[{"type":"text","text":"<user_query>\nq1\n</user_query>"}]})",
                 R"({"role":"assistant","content":[{"type":"text","text":"  "},{"type":"tool-call","toolCallId":"c1",)"
                 R"("toolName":"mcp_ralo_read","args":{"path":"é"}}]})",
                 R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c1","toolName":"mcp_ralo_read",)"
                 R"("result":"a\nb","isError":true}]})",
                 R"({"role":"user","content":[{"type":"text","text":"<user_query>\nagain\n</user_query>"}]})",
                 R"({"role":"user","content":[{"type":"text","text":"<user_query>\nagain\n</user_query>"}]})"}));
    // Six root messages, five distinct, plus the reduced state.
    EXPECT_EQ(b.blobs.size(), 6U);

    const auto& u = b.user();
    EXPECT_EQ(u.text, "final\nmore");
    EXPECT_EQ(u.mode, 1);
    // The id has the form of a random UUID: 36 characters, version digit 4 at index 14 and a
    // variant digit of 8, 9, a or b at index 19. The length is asserted first because the next
    // checks index into the text.
    ASSERT_EQ(u.message_id.size(), 36U);
    EXPECT_EQ(u.message_id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(u.message_id[19]), std::string_view::npos);
    EXPECT_EQ(u.message_id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(u.message_id, u.client_message_id);
    ASSERT_TRUE(u.selected_context);
    // The query had two images. "aGk=" decodes to "hi" and is sent as raw bytes; "aGk" lacks its
    // padding and is left out, so one image remains.
    ASSERT_EQ(u.selected_context->selected_images.size(), 1U);
    const auto& image = u.selected_context->selected_images[0];
    EXPECT_EQ((std::get<cp::Field<8, std::string>>(image.image).value), "hi");
    EXPECT_EQ(image.mime_type, "image/gif");
    EXPECT_NE(image.uuid, u.message_id);

    // The reduced state holds the same ids and the client name only.
    cp::ConversationStateStructure reduced;
    // Built by hand and compared as encoded bytes, so one more field set in the stored state, such
    // as the mode, would fail the comparison.
    reduced.root_prompt_messages_json = b.run.conversation_state->root_prompt_messages_json;
    reduced.client_name = "ralo";
    EXPECT_EQ(b.blobs.at(u.state_blob_id), protobuf::encode(reduced));

    const auto& state = *b.run.conversation_state;
    EXPECT_EQ(state.mode, 1);
    EXPECT_EQ(state.client_name, "ralo");
    ASSERT_EQ(state.previous_workspace_uris.size(), 1U);
    // The workspace depends on where the test runs, so just the shape of the URI is checked.
    EXPECT_TRUE(state.previous_workspace_uris[0].starts_with("file:///"));
    EXPECT_TRUE(state.previous_workspace_uris[0].ends_with("/"));
    ASSERT_TRUE(b.run.conversation_id);
    EXPECT_EQ(b.run.conversation_id->size(), 36U);
}

// With a tool result last there is no user message to serve as the query. The whole context goes
// to history and a fixed sentence is sent instead. The blank system prompt adds no rules entry,
// which leaves three entries: question, call and result.
TEST(CursorRunRequest, ContextEndingWithToolResults) {
    types::Context context;
    context.system_prompt = "   ";
    context.messages = test_messages::message_list(user("q"), assistant({types::ToolCall("c", "read", types::Json::object(), std::nullopt)}),
                            result("c", {}, false));
    const Built b = build(context);
    EXPECT_EQ(b.user().text, "Continue from the tool results above.");
    EXPECT_TRUE(b.user().selected_context->selected_images.empty());
    const V history = b.history();
    ASSERT_EQ(history.size(), 3U);
    EXPECT_EQ(history[2], R"({"role":"tool","content":[{"type":"tool-result","toolCallId":"c","toolName":"mcp_ralo_read",)"
                          R"("result":"","isError":false}]})");
    // No tools: the tools member is there and empty.
    ASSERT_TRUE(b.run.mcp_tools);
    EXPECT_TRUE(b.run.mcp_tools->tools.empty());
}

TEST(CursorRunRequest, ModelDescription) {
    struct Case {
        const char* id;
        types::ThinkingLevel level;
        bool fast;
        V parameters;  // "id=value"
    };
    // Minimal is sent as "low" and Max as "extra-high". The mini model gets no parameters even
    // with fast mode on, so sharing the beginning of the name "gpt-5.5" is not enough.
    const std::vector<Case> cases = {
        {"gpt-5.5", types::ThinkingLevel::Minimal, false, {"context=272k", "reasoning=low", "fast=false"}},
        {"gpt-5.5", types::ThinkingLevel::Max, true, {"context=272k", "reasoning=extra-high", "fast=true"}},
        {"gpt-5.5-mini", types::ThinkingLevel::High, true, {}},
        {"claude-x", types::ThinkingLevel::Off, false, {}},
    };
    types::Context context;
    // A single user message is taken as the query, which is why the history is expected to be
    // empty below.
    context.messages = test_messages::message_list(user("q"));
    context.tools.push_back({"read", "read a file", ralo_runtime::json::parse(R"({"type":"object"})")});
    for (const auto& c : cases) {
        stream::StreamOptions options;
        options.thinking_level = c.level;
        options.fast_mode = c.fast;
        const Built b = build(context, options, cursor_model(c.id));
        V params;
        for (const auto& p : b.run.requested_model->parameters) params.push_back(p.id + "=" + p.value);
        EXPECT_EQ(params, c.parameters) << c.id;
        const bool max = c.level == types::ThinkingLevel::Max;
        EXPECT_EQ(b.run.requested_model->max_mode, max);
        // The two max_mode fields differ when the level is not Max: the requested model says
        // false, while the model details leave the field unset.
        EXPECT_EQ(b.run.model_details->max_mode, max ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(b.run.model_details->display_model_id, c.id);
        EXPECT_EQ(b.run.model_details->display_name, "Claude X");
        ASSERT_EQ(b.run.mcp_tools->tools.size(), 1U);
        EXPECT_EQ(b.run.mcp_tools->tools[0].provider_identifier, "ralo");
        EXPECT_TRUE(b.history().empty());
    }
}

// The result ends in exactly one slash, whether the path had one or not, and the root stays "/".
// Reserved characters and non-ASCII bytes are percent-encoded, so "é" becomes its two UTF-8 bytes
// %C3%A9. A relative path gives no URI.
TEST(CursorRunRequest, WorkspaceUri) {
    EXPECT_EQ(directory_uri("/home/a b"), "file:///home/a%20b/");
    EXPECT_EQ(directory_uri("/"), "file:///");
    EXPECT_EQ(directory_uri("/x/%#?é/"), "file:///x/%25%23%3F%C3%A9/");
    EXPECT_EQ(directory_uri("relative"), std::nullopt);
}

}  // namespace cursor_request_test
}  // namespace ralo_ai::api::cursor
