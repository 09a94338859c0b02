// A model that takes text only is sent a note in place of each image: the
// images of user messages and tool results, and those of the user messages
// a remote compaction kept as provider items (which also reach the remote
// compaction request). A model that takes images gets them unchanged.

#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/api/request_context.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ralo_ai::api {
namespace image_input_test {

using types::ContentBlock;
using types::Json;

model::Model responses_model(std::vector<std::string> input) {
    model::Model m;
    m.id = "m-1";
    m.api = "openai-responses";
    m.provider = "openai";
    m.base_url = "http://127.0.0.1:1/v1";
    m.input = std::move(input);
    return m;
}

// Kept history with an image, a user message with text around an image, a
// tool call whose result holds an image.
types::Context conversation() {
    types::Context ctx;
    ctx.replacement_history = std::vector<Json>{
        Json::object({{"type", "message"},
                      {"role", "user"},
                      {"content", Json::array({Json::object({{"type", "input_text"}, {"text", "old"}}),
                                               Json::object({{"type", "input_image"}, {"image_url", "data:image/png;base64,T0xE"}})})}}),
        Json::object({{"type", "compaction"}, {"encrypted_content", "E"}})};
    ctx.messages.push_back(types::UserMessage{
        types::UserContent(std::vector<ContentBlock>{ContentBlock::text("a"), ContentBlock::image("VVNFUg==", "image/png"),
                                                     ContentBlock::text("b")}),
        1});
    auto reply = types::AssistantMessage::empty("openai-responses", "openai", "m-1");
    reply.content.push_back(types::ToolCall{"call_1|fc_1", "read", Json::object({{"path", "p.png"}}), std::nullopt});
    reply.stop_reason = types::StopReason::ToolUse;
    ctx.messages.push_back(std::move(reply));
    types::ToolResultMessage result;
    result.tool_call_id = "call_1|fc_1";
    result.tool_name = "read";
    result.content = {ContentBlock::text("Read image file [image/png]"), ContentBlock::image("UkVTVUxU", "image/png")};
    ctx.messages.push_back(std::move(result));
    return ctx;
}

std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

TEST(ImageInput, TextOnlyModelsGetANoteInPlaceOfEachImage) {
    const std::string note(kImageLeftOut);
    const auto ctx = conversation();

    const auto text_only = responses_model({"text"});
    EXPECT_FALSE(takes_images(text_only));
    const auto sent = request_context(ctx, text_only);
    ASSERT_TRUE(sent.has_value());
    // Each in its place, the blocks around it kept.
    EXPECT_EQ(*sent->messages[0].get_if<types::UserMessage>()->content.blocks_if(),
              (std::vector<ContentBlock>{ContentBlock::text("a"), ContentBlock::text(note), ContentBlock::text("b")}));
    EXPECT_EQ(sent->messages[2].get_if<types::ToolResultMessage>()->content,
              (std::vector<ContentBlock>{ContentBlock::text("Read image file [image/png]"), ContentBlock::text(note)}));
    EXPECT_EQ(compact((*sent->replacement_history)[0]["content"]),
              compact(Json::array({Json::object({{"type", "input_text"}, {"text", "old"}}),
                                   Json::object({{"type", "input_text"}, {"text", note}})})));
    EXPECT_EQ(compact((*sent->replacement_history)[1]), compact((*ctx.replacement_history)[1]));
    const std::string remote = compact(openai_compaction::build_remote_request(text_only, ctx, stream::StreamOptions{}));
    for (const char* data : {"T0xE", "VVNFUg==", "UkVTVUxU"}) EXPECT_EQ(remote.find(data), std::string::npos) << data;
    EXPECT_NE(remote.find(note), std::string::npos);

    // A model that takes images gets the context as it is.
    const auto with_images = responses_model({"text", "image"});
    EXPECT_TRUE(takes_images(with_images));
    const auto unchanged = request_context(ctx, with_images);
    EXPECT_EQ(unchanged ? unchanged->messages : ctx.messages, ctx.messages);
    EXPECT_EQ(compact(Json(unchanged ? *unchanged->replacement_history : *ctx.replacement_history)),
              compact(Json(*ctx.replacement_history)));
    // The one thing a text-only context needs no copy for.
    types::Context plain;
    plain.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    EXPECT_FALSE(text_only_context(plain, text_only).has_value());
}

}  // namespace image_input_test
}  // namespace ralo_ai::api
