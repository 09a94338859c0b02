// The Anthropic Messages request text built with a request memo: the same
// bytes as the whole body written at once, for every shape of conversation
// that merges, drops or marks request messages, at every step of its growth,
// under every setting that changes a message's text, and as the
// conversation is retried, changed, cut back or the settings change between
// calls of one memo.

#include "ralo_ai/api/anthropic.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_ai/request_memo.hpp"
#include "memo_steps.hpp"
#include "message_builders.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ralo_ai::api::anthropic {
namespace anthropic_body_test {

using namespace ralo_ai::test_messages;
using types::ContentBlock;
using types::Json;
using types::Message;
using types::ThinkingLevel;

ContentBlock call(std::string id, std::string arguments = R"({"path":"a"})") {
    return types::ToolCall{std::move(id), "read", Json::parse(arguments), std::nullopt};
}

ContentBlock thinking(std::string text, std::optional<std::string> signature, bool redacted = false) {
    return ContentBlock::Thinking{std::move(text), std::move(signature), redacted};
}

Message reply(std::vector<ContentBlock> blocks, std::optional<std::string> effort = std::nullopt,
              std::string provider = "anthropic") {
    auto m = types::AssistantMessage::empty("anthropic-messages", std::move(provider), "claude-x");
    m.content = std::move(blocks);
    m.provider_thinking_level = std::move(effort);
    return m;
}

Message blocks_user(std::vector<ContentBlock> blocks) { return user(types::UserContent(std::move(blocks))); }

Message ok(std::string id) { return result(std::move(id), {ContentBlock::text("done")}); }

struct Shape {
    std::string name;
    std::vector<Message> messages;
};

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back({"runs of one to three tool results",
                   message_list(user("go"), reply({call("c1")}), ok("c1"), reply({call("c2"), call("c3")}), ok("c2"),
                                ok("c3"), reply({ContentBlock::text("and"), call("c4"), call("c5"), call("c6")}),
                                ok("c4"), result("c5", {ContentBlock::text("no")}, true), ok("c6"),
                                reply({ContentBlock::text("all done")}), user("thanks"))});
    out.push_back({"blank and stopped replies",
                   message_list(user("go"), reply({thinking("hm", std::nullopt)}), user("again"),
                                reply({ContentBlock::text("\n\n")}), reply({call("c1"), call("c2")}), ok("c1"),
                                reply({ContentBlock::text(" ")}), ok("c2"), reply({thinking("stop", "sig")}),
                                reply({call("c3")}), ok("c3"), reply({}))});
    out.push_back({"thinking signed, redacted and unsigned",
                   message_list(user("go"), reply({thinking("plan", "sig1"), call("c1")}), ok("c1"),
                                reply({thinking("", "opaque", true), ContentBlock::text("so")}), user("more"),
                                reply({thinking("unsigned", std::nullopt), call("c2")}), ok("c2"),
                                reply({thinking("", std::nullopt, true), call("c3")}), ok("c3"))});
    out.push_back({"images and user messages without a block",
                   message_list(blocks_user({ContentBlock::text("see"), ContentBlock::image("AAAA", "image/png")}),
                                reply({call("c1")}),
                                result("c1", {ContentBlock::text("shot"), ContentBlock::image("BBBB", "image/jpeg")}),
                                blocks_user({}), reply({call("c2")}), blocks_user({}), ok("c2"), blocks_user({}),
                                reply({call("c3")}), ok("c3"), blocks_user({thinking("x", "s")}), ok("c3"),
                                blocks_user({ContentBlock::text("")}), reply({ContentBlock::text("ok")}),
                                blocks_user({}))});
    out.push_back({"effort labels of this and other providers",
                   message_list(user("go"), reply({call("c1")}, "high"), ok("c1"), reply({call("c2")}, "low", "acme"),
                                ok("c2"), reply({ContentBlock::text("x")}, "none"),
                                reply({ContentBlock::text("y")}, "max"), reply({thinking("t", "s")}, "xhigh"),
                                user("end"))});
    return out;
}

model::Model claude() {
    model::Model m;
    m.id = "claude-x";
    m.api = "anthropic-messages";
    m.provider = "anthropic";
    m.base_url = "https://anthropic.test";
    m.reasoning = true;
    m.max_tokens = 64000;
    return m;
}

struct Setting {
    std::string name;
    std::function<void(model::Model&, stream::StreamOptions&, types::Context&)> apply;
};

std::vector<Setting> settings() {
    return {
        {"plain", [](auto&, auto&, auto&) {}},
        {"system prompt, tools, session and temperature",
         [](auto&, auto& o, auto& c) {
             c.system_prompt = "be brief";
             c.tools.push_back({"read", "Reads a file.", Json::parse(R"({"type":"object"})")});
             o.session_id = "s-1";
             o.temperature = 0.25;
         }},
        {"budgeted thinking", [](auto&, auto& o, auto&) { o.thinking_level = ThinkingLevel::High; }},
        {"adaptive thinking",
         [](auto& m, auto& o, auto&) {
             m.compat.emplace();
             m.compat->force_adaptive_thinking = true;
             o.thinking_level = ThinkingLevel::Medium;
         }},
        {"empty signatures allowed",
         [](auto& m, auto& o, auto&) {
             m.compat.emplace();
             m.compat->allow_empty_signature = true;
             o.thinking_level = ThinkingLevel::Low;
         }},
        {"mid-conversation effort",
         [](auto& m, auto& o, auto&) {
             m.compat.emplace();
             m.compat->supports_mid_convo_effort = true;
             o.thinking_level = ThinkingLevel::XHigh;
         }},
        {"mid-conversation effort at another provider",
         [](auto& m, auto&, auto&) {
             m.compat.emplace();
             m.compat->supports_mid_convo_effort = true;
             m.compat->allow_empty_signature = true;
             m.provider = "acme";
         }},
    };
}

struct Call {
    model::Model model = claude();
    stream::StreamOptions options;
    types::Context context;

    Call(const Setting& setting, std::shared_ptr<stream::RequestMemo> memo) {
        setting.apply(model, options, context);
        options.request_memo = std::move(memo);
    }
    std::string whole() const { return ralo_runtime::json::to_compact(build_request(model, context, options)); }
    std::string fast() const { return *request_body(model, context, options); }
};

// Each shape at every length, each setting with a memo of its own, with and
// without a ledger of one lineage: the same bytes as the whole body.
TEST(AnthropicBody, TextEqualsTheWholeBodyAtEveryStep) {
    test_messages::expect_whole_at_every_length<Call>(shapes(), settings());
}

// One memo through calls that retry, change an earlier message, cut the
// history back (a branch) and grow it again, and switch settings between
// calls: every body is the whole one.
TEST(AnthropicBody, OneMemoThroughRetriesChangesBranchesAndSettings) {
    test_messages::expect_whole_through_one_memo<Call>(shapes(), settings(), ok("c9"),
                                                       message_list(reply({call("c7")}), ok("c7"), ok("c7")), 3);
}

}  // namespace anthropic_body_test
}  // namespace ralo_ai::api::anthropic
