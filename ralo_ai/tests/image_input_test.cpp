// A model that takes text only is sent a note in place of each image: the
// images of user messages and tool results, and those of the user messages
// a remote compaction kept as provider items (which also reach the remote
// compaction request). A model that takes images gets those its service
// documents (media type, size of one image, total of one request), and a
// note in place of each other one.

#include "ralo_ai/api/image_input.hpp"
#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/tests/service_images.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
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
    EXPECT_FALSE(fitted_image_context(plain, text_only).has_value());
}


// Each service with the types it does not take: these, and those of the
// other services it does not name.
const std::vector<std::string> kOdd = {"image/bmp", "image/svg+xml", "image/tiff", "application/pdf", ""};

std::vector<std::string> refused_by(const ralo_ai::testing::ServiceImages& s) {
    std::vector<std::string> out = kOdd;
    for (const auto& other : ralo_ai::testing::service_images()) {
        for (const auto& type : other.takes) {
            if (!ralo_ai::testing::takes_type(s, type) && std::find(out.begin(), out.end(), type) == out.end()) {
                out.push_back(type);
            }
        }
    }
    return out;
}

model::Model image_model(const char* api) {
    auto m = responses_model({"text", "image"});
    m.api = api;
    return m;
}

// Base64 of `bytes` bytes.
std::string image_data(std::size_t bytes) { return ralo_runtime::base64_encode(std::string(bytes, '\x7f')); }

// The decoded size whose measure as the service counts it is `measure`, or
// the nearest below (base64 comes in steps of four characters).
std::size_t bytes_measuring(const ralo_ai::testing::ServiceImages& s, std::uint64_t measure) {
    return s.per_image_as_sent ? measure / 4 * 3 : measure;
}

types::Context one_user_image(std::string data, std::string mime_type) {
    types::Context ctx;
    ctx.messages.push_back(types::UserMessage{
        types::UserContent(std::vector<ContentBlock>{ContentBlock::text("look"),
                                                     ContentBlock::image(std::move(data), std::move(mime_type))}),
        1});
    return ctx;
}

// What a request carries in the place of the user message's image: the
// image, or the note's text.
std::variant<ContentBlock::Image, std::string> sent_in_place(const types::Context& ctx, const model::Model& target) {
    const auto sent = request_context(ctx, target);
    const auto& blocks = *(sent ? *sent : ctx).messages[0].get_if<types::UserMessage>()->content.blocks_if();
    if (const auto* image = blocks[1].get_if<ContentBlock::Image>()) return *image;
    return blocks[1].get_if<ContentBlock::Text>()->text;
}

TEST(ImageInput, EachServiceGetsOnlyTheMediaTypesItDocuments) {
    const std::string data = image_data(30);
    for (const auto& s : ralo_ai::testing::service_images()) {
        const auto target = image_model(s.api);
        for (const auto& type : s.takes) {
            SCOPED_TRACE(fmt::format("{} {}", s.api, type));
            EXPECT_TRUE(std::holds_alternative<ContentBlock::Image>(sent_in_place(one_user_image(data, type), target)));
        }
        for (const auto& type : refused_by(s)) {
            SCOPED_TRACE(fmt::format("{} {}", s.api, type));
            const auto sent = sent_in_place(one_user_image(data, type), target);
            ASSERT_TRUE(std::holds_alternative<std::string>(sent));
            const std::string named = type.empty() ? "an empty media type" : type;
            EXPECT_EQ(std::get<std::string>(sent),
                      fmt::format("[image left out: {} is not a type this model's service takes]", named));
        }
        // Data that is not base64, or no data at all, goes nowhere.
        EXPECT_EQ(std::get<std::string>(sent_in_place(one_user_image("not base64!", "image/png"), target)),
                  "[image left out: its data is not base64]");
        EXPECT_EQ(std::get<std::string>(sent_in_place(one_user_image("", "image/png"), target)),
                  "[image left out: it holds no data]");
    }
}

// Under ThreadSanitizer each byte of these images of many megabytes is
// checked on every copy, which takes minutes; the rule has no threads of its
// own, so the other builds hold it.
#if defined(__SANITIZE_THREAD__)
#define RALO_SKIP_IMAGES_OF_MANY_MEGABYTES() GTEST_SKIP() << "images of many megabytes under ThreadSanitizer"
#else
#define RALO_SKIP_IMAGES_OF_MANY_MEGABYTES() static_cast<void>(0)
#endif

TEST(ImageInput, EachServiceGetsOneImageUpToItsSizeAndNoLarger) {
    RALO_SKIP_IMAGES_OF_MANY_MEGABYTES();
    for (const auto& s : ralo_ai::testing::service_images()) {
        const auto target = image_model(s.api);
        const std::size_t at_limit = bytes_measuring(s, s.per_image);
        // The smallest step over the limit in the service's measure.
        const std::size_t over = at_limit + 1;
        SCOPED_TRACE(s.api);
        EXPECT_TRUE(std::holds_alternative<ContentBlock::Image>(
            sent_in_place(one_user_image(image_data(at_limit), "image/png"), target)));
        const auto data = image_data(over);
        const auto sent = sent_in_place(one_user_image(data, "image/png"), target);
        ASSERT_TRUE(std::holds_alternative<std::string>(sent));
        const std::uint64_t measured = s.per_image_as_sent ? data.size() : over;
        EXPECT_EQ(std::get<std::string>(sent),
                  fmt::format("[image left out: this image/png is {} bytes{}, over the {:g} MB this model's "
                              "service takes per image]",
                              measured, s.per_image_as_sent ? " as sent" : "", s.per_image / 1e6));
    }
    // Far over, the size reads in megabytes.
    const auto sent = sent_in_place(one_user_image(image_data(30000000), "image/png"), image_model("anthropic-messages"));
    EXPECT_EQ(std::get<std::string>(sent),
              "[image left out: this image/png is 40.0 MB as sent, over the 5 MB this model's service takes per image]");
}

// Images of the largest size one image may have, more of them than one
// request takes: the newest go, each older one is left out, wherever it
// stands; a tool result's image counts only where the API sends it.
TEST(ImageInput, ImagesOverARequestsTotalLeaveOutTheOldest) {
    RALO_SKIP_IMAGES_OF_MANY_MEGABYTES();
    for (const auto& s : ralo_ai::testing::service_images()) {
        SCOPED_TRACE(s.api);
        const auto target = image_model(s.api);
        const std::string data = image_data(bytes_measuring(s, std::min(s.per_image, s.per_request / 2)));
        const std::size_t fitting = s.per_request / data.size();
        ASSERT_GE(fitting, 1u);
        types::Context ctx;
        // Oldest first: one user message per image, then a tool result's.
        for (std::size_t i = 0; i <= fitting; ++i) {
            ctx.messages.push_back(types::UserMessage{
                types::UserContent(std::vector<ContentBlock>{ContentBlock::image(data, "image/png")}), 1});
        }
        auto reply = types::AssistantMessage::empty(s.api, "p", "m-1");
        reply.content.push_back(types::ToolCall{"call_1", "read", Json::object(), std::nullopt});
        ctx.messages.push_back(std::move(reply));
        types::ToolResultMessage result;
        result.tool_call_id = "call_1";
        result.tool_name = "read";
        result.content = {ContentBlock::image(data, "image/png")};
        ctx.messages.push_back(std::move(result));

        const auto sent = request_context(ctx, target);
        ASSERT_TRUE(sent.has_value());
        std::vector<bool> going;
        for (const auto& m : sent->messages) {
            if (const auto* user = m.get_if<types::UserMessage>()) {
                going.push_back((*user->content.blocks_if())[0].is<ContentBlock::Image>());
            } else if (const auto* r = m.get_if<types::ToolResultMessage>()) {
                EXPECT_TRUE(r->content[0].is<ContentBlock::Image>());
            }
        }
        // The result's image takes one place when sent.
        const std::size_t left = s.sends_result_images ? 2 : 1;
        for (std::size_t i = 0; i < going.size(); ++i) EXPECT_EQ(going[i], i >= left) << i;
        const auto& first = (*sent->messages[0].get_if<types::UserMessage>()->content.blocks_if())[0];
        EXPECT_EQ(first.get_if<ContentBlock::Text>()->text,
                  fmt::format("[image left out: this image/png ({:.1f} MB as sent) would bring the request's "
                              "images over the {:g} MB this model's service takes in one request; newer images "
                              "are kept]",
                              data.size() / 1e6, s.per_request / 1e6));
    }
}

}  // namespace image_input_test
}  // namespace ralo_ai::api
