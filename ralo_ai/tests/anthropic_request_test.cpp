// The Anthropic Messages request body: thinking levels to budgets and
// effort labels, temperature rules, conversation conversion with tool
// results, signatures and cache breakpoints, and the effort markers.

#include "ralo_ai/api/anthropic.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace ralo_ai::api::anthropic {
namespace anthropic_request_test {

using types::ContentBlock;
using types::Json;
using types::ThinkingLevel;

model::Model claude() {
    model::Model m;
    m.id = "claude-x";
    m.api = "anthropic-messages";
    m.provider = "anthropic";
    m.base_url = "https://anthropic.test";
    m.reasoning = true;
    m.max_tokens = 4096;
    return m;
}

model::OpenAICompat& compat(model::Model& m) {
    if (!m.compat) m.compat.emplace();
    return *m.compat;
}

std::string body(const model::Model& m, const types::Context& c, const stream::StreamOptions& o) {
    return ralo_runtime::json::to_compact(build_request(m, c, o));
}

TEST(AnthropicRequest, ThinkingTemperatureAndTopLevelKeys) {
    struct Case {
        std::string name;
        std::function<void(model::Model&, stream::StreamOptions&)> setup;
        std::string expected;  // everything between "stream":true, and "messages"
    };
    const std::vector<Case> cases = {
        {"high, max 2100: budget floor", [](auto&, auto& o) { o.thinking_level = ThinkingLevel::High; o.max_tokens = 2100; },
         R"("thinking":{"type":"enabled","budget_tokens":1076},)"},
        {"high, max 2000: no room for a budget and an answer",
         [](auto&, auto& o) { o.thinking_level = ThinkingLevel::High; o.max_tokens = 2000; }, ""},
        {"medium, max 40000", [](auto&, auto& o) { o.thinking_level = ThinkingLevel::Medium; o.max_tokens = 40000; },
         R"("thinking":{"type":"enabled","budget_tokens":10240},)"},
        {"low, max 500: no thinking", [](auto&, auto& o) { o.thinking_level = ThinkingLevel::Low; o.max_tokens = 500; }, ""},
        {"max, model limit 4096", [](auto&, auto& o) { o.thinking_level = ThinkingLevel::Max; },
         R"("thinking":{"type":"enabled","budget_tokens":3072},)"},
        {"temperature at level off", [](auto&, auto& o) { o.temperature = 0.5; }, R"("temperature":0.5,)"},
        {"temperature not finite", [](auto&, auto& o) { o.temperature = std::nan(""); }, R"("temperature":null,)"},
        {"temperature dropped while thinking",
         [](auto&, auto& o) { o.temperature = 0.5; o.thinking_level = ThinkingLevel::Minimal; },
         R"("thinking":{"type":"enabled","budget_tokens":1024},)"},
        {"temperature forbidden by compat", [](auto& m, auto& o) { o.temperature = 0.5; compat(m).supports_temperature = false; }, ""},
        {"temperature allowed by absent flag", [](auto& m, auto& o) { o.temperature = 1.0; compat(m); }, R"("temperature":1.0,)"},
        {"not a reasoning model", [](auto& m, auto& o) { m.reasoning = false; o.thinking_level = ThinkingLevel::High; }, ""},
        {"forced adaptive", [](auto& m, auto& o) { compat(m).force_adaptive_thinking = true; o.thinking_level = ThinkingLevel::Medium; },
         R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium"},)"},
        {"forced adaptive, label from the map (empty kept)",
         [](auto& m, auto& o) {
             compat(m).force_adaptive_thinking = true;
             m.thinking_level_map["xhigh"] = "";
             o.thinking_level = ThinkingLevel::XHigh;
         },
         R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":""},)"},
        {"forced adaptive at off", [](auto& m, auto&) { compat(m).force_adaptive_thinking = true; }, ""},
        {"mid-conversation effort at off, not a reasoning model",
         [](auto& m, auto& o) { compat(m).supports_mid_convo_effort = true; m.reasoning = false; o.temperature = 0.2; },
         R"("thinking":{"type":"adaptive","display":"summarized","block_binding":{"prefix_mismatch_behavior":"drop_block"}},)"
         R"("output_config":{"effort":"high"},)"},
        {"fast mode where supported, session id",
         [](auto& m, auto& o) { m.id = "claude-opus-4-6-x"; o.fast_mode = true; o.session_id = "s-1"; },
         R"("speed":"fast","metadata":{"user_id":"s-1"},)"},
        {"fast mode where unsupported", [](auto&, auto& o) { o.fast_mode = true; }, ""},
    };
    for (const auto& c : cases) {
        model::Model m = claude();
        stream::StreamOptions o;
        c.setup(m, o);
        const std::string max = std::to_string(o.max_tokens.value_or(m.max_tokens));
        std::string messages = "[]";
        if (m.compat && m.compat->supports_mid_convo_effort.value_or(false)) {
            messages = R"([{"role":"system","content":[],"output_config":{"effort":"high"}}])";
        }
        std::string expected = R"({"model":")" + m.id + R"(","max_tokens":)" + max + R"(,"stream":true,)";
        // "speed" comes right after "stream", "metadata" right before "messages".
        std::string rest = c.expected;
        if (rest.rfind(R"("speed":"fast",)", 0) == 0) {
            expected += R"("speed":"fast",)";
            rest.erase(0, std::string(R"("speed":"fast",)").size());
        }
        expected += rest + R"("messages":)" + messages + "}";
        EXPECT_EQ(body(m, {}, o), expected) << c.name;
    }
}

TEST(AnthropicRequest, EffortLabelsAndBetaNames) {
    model::Model m = claude();
    const std::vector<std::pair<ThinkingLevel, std::string>> defaults = {
        {ThinkingLevel::Off, "high"},     {ThinkingLevel::Minimal, "low"}, {ThinkingLevel::Low, "low"},
        {ThinkingLevel::Medium, "medium"}, {ThinkingLevel::High, "high"},  {ThinkingLevel::XHigh, "xhigh"},
        {ThinkingLevel::Max, "max"}};
    for (const auto& [level, label] : defaults) EXPECT_EQ(adaptive_effort(m, level), label) << level.name();
    m.thinking_level_map = {{"low", "gentle"}, {"high", std::nullopt}};
    EXPECT_EQ(adaptive_effort(m, ThinkingLevel::Low), "gentle");
    EXPECT_EQ(adaptive_effort(m, ThinkingLevel::High), "high");

    using V = std::vector<std::string>;
    EXPECT_EQ(beta_features(m, true), V{});
    compat(m).supports_mid_convo_effort = true;
    m.id = "claude-opus-5";
    EXPECT_EQ(beta_features(m, true), (V{"mid-conversation-output-config-2026-07-01",
                                         "thinking-binding-controls-2026-08-01", "fast-mode-2026-02-01"}));
    m.provider = "acme";
    EXPECT_EQ(beta_features(m, true), (V{"mid-conversation-output-config-2026-07-01",
                                         "thinking-binding-controls-2026-08-01"}));
}

types::AssistantMessage reply(std::vector<ContentBlock> blocks, std::string provider = "anthropic",
                              std::optional<std::string> effort = std::nullopt) {
    auto m = types::AssistantMessage::empty("anthropic-messages", std::move(provider), "claude-x");
    m.content = std::move(blocks);
    m.provider_thinking_level = std::move(effort);
    return m;
}

types::ToolResultMessage result(std::string id, std::vector<ContentBlock> content, bool error = false) {
    types::ToolResultMessage r;
    r.tool_call_id = std::move(id);
    r.tool_name = "ls";
    r.content = std::move(content);
    r.is_error = error;
    return r;
}

TEST(AnthropicRequest, ConversationConversionAndCacheBreakpoints) {
    const auto thinking = [](std::string text, std::optional<std::string> sig, bool redacted = false) {
        return ContentBlock(ContentBlock::Thinking{std::move(text), std::move(sig), redacted});
    };
    const auto call = [](std::string id) { return ContentBlock(types::ToolCall{std::move(id), "ls", Json::object({{"p", 1}}), "ts"}); };

    types::Context c;
    c.system_prompt = "";
    c.tools.push_back({"ls", "List", Json::object({{"type", "object"}})});
    c.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    // Dropped whole: only an image, an empty text, an unsigned thought and a
    // text of white space; with empty signatures allowed the thought would
    // end the message, which nothing may.
    c.messages.push_back(reply({ContentBlock::image("AAA", "image/png"), ContentBlock::text(""), thinking("t", std::nullopt),
                                ContentBlock::text("\n\n")},
                               "anthropic", "high"));
    c.messages.push_back(reply({thinking("plan", "sig-1"), thinking("", "opaque", true), thinking("", std::nullopt, true),
                                thinking("u", std::nullopt), ContentBlock::text("ok"), call("call:1/a"), call("call_2")},
                               "anthropic", "medium"));
    c.messages.push_back(result("call:1/a", {ContentBlock::text("a.txt"), ContentBlock::image("BBB", "image/gif")}));
    c.messages.push_back(result("call_2", {}, true));
    c.messages.push_back(types::UserMessage{types::UserContent(types::UserContent::Blocks{call("x")}), 2});
    c.messages.push_back(result("late", {ContentBlock::text("joins the empty user message")}));
    c.messages.push_back(reply({ContentBlock::text("other provider")}, "acme", "high"));
    c.messages.push_back(reply({ContentBlock::text("minimal effort")}, "anthropic", "minimal"));
    c.messages.push_back(types::UserMessage{types::UserContent(types::UserContent::Blocks{
                                                ContentBlock::text(""), ContentBlock::image("CCC", "image/jpeg")}),
                                            3});

    const std::string convo =
        R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
        R"(MARK_MEDIUM{"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig-1"},)"
        R"({"type":"redacted_thinking","data":"opaque"},UNSIGNED{"type":"text","text":"ok"},)"
        R"({"type":"tool_use","id":"call_1_a","name":"ls","input":{"p":1}},{"type":"tool_use","id":"call_2","name":"ls","input":{"p":1}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1_a","content":[{"type":"text","text":"a.txt"},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"BBB"}}],"is_error":false},)"
        R"({"type":"tool_result","tool_use_id":"call_2","content":[],"is_error":true}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"late","content":[{"type":"text","text":"joins the empty user message"}],"is_error":false}]},)"
        R"({"role":"assistant","content":[{"type":"text","text":"other provider"}]},)"
        R"({"role":"assistant","content":[{"type":"text","text":"minimal effort"}]},)"
        R"({"role":"user","content":[{"type":"text","text":""},)"
        R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"CCC"},"cache_control":{"type":"ephemeral"}}]})";
    const std::string head = R"({"model":"claude-x","max_tokens":4096,"stream":true,)"
                             R"("system":[{"type":"text","text":"","cache_control":{"type":"ephemeral"}}],)";
    const std::string tools = R"("tools":[{"name":"ls","description":"List","input_schema":{"type":"object"}}],)";

    model::Model plain = claude();
    std::string expected_plain = convo;
    expected_plain.replace(expected_plain.find("MARK_MEDIUM"), 11, "");
    expected_plain.replace(expected_plain.find("UNSIGNED"), 8, "");
    EXPECT_EQ(body(plain, c, {}), head + tools + R"("messages":[)" + expected_plain + "]}");

    // Mid-conversation effort: a marker before each own reply that carries a
    // label, the final marker after the cache breakpoint; unsigned thinking
    // goes with an empty signature when the model allows it.
    model::Model mid = claude();
    compat(mid).supports_mid_convo_effort = true;
    compat(mid).allow_empty_signature = true;
    stream::StreamOptions o;
    o.thinking_level = ThinkingLevel::Low;
    std::string expected_mid = convo;
    expected_mid.replace(expected_mid.find("MARK_MEDIUM"), 11,
                         R"({"role":"system","content":[],"output_config":{"effort":"medium"}},)");
    expected_mid.replace(expected_mid.find("UNSIGNED"), 8, R"({"type":"thinking","thinking":"u","signature":""},)");
    const std::string thinking_mid =
        R"("thinking":{"type":"adaptive","display":"summarized","block_binding":{"prefix_mismatch_behavior":"drop_block"}},)"
        R"("output_config":{"effort":"high"},)";
    EXPECT_EQ(body(mid, c, o), head + thinking_mid + tools + R"("messages":[)" + expected_mid +
                                   R"(,{"role":"system","content":[],"output_config":{"effort":"low"}}]})");
}

// While a tool loop goes on, thinking goes on only when the loop's last
// reply starts with thinking the API reads back; without it, every rule of
// thinking writes the same request less its "thinking" (the effort stays).
TEST(AnthropicRequest, ThinkingOnlyWhereTheToolLoopStartsWithIt) {
    const auto call = ContentBlock(types::ToolCall{"c1", "ls", Json::object(), std::nullopt});
    const auto signed_thinking = ContentBlock(ContentBlock::Thinking{"plan", "sig", false});
    const auto unsigned_thinking = ContentBlock(ContentBlock::Thinking{"plan", std::nullopt, false});
    struct Loop {
        const char* name;
        std::vector<ContentBlock> last_reply;
        bool answered_by_text;  // the loop ended: a reply without calls followed, then a prompt
        bool empty_signatures;  // the model takes unsigned thinking
        bool thinking;
    };
    const std::vector<Loop> loops = {
        {"signed thinking first", {signed_thinking, ContentBlock::text("ok"), call}, false, false, true},
        {"redacted thinking first", {ContentBlock(ContentBlock::Thinking{"", "opaque", true}), call}, false, false, true},
        {"text first (thinking of another provider, or none)", {ContentBlock::text("plan"), call}, false, false, false},
        {"the call alone", {call}, false, false, false},
        {"unsigned thinking, dropped", {unsigned_thinking, call}, false, false, false},
        {"unsigned thinking, taken with an empty signature", {unsigned_thinking, call}, false, true, true},
        {"the loop over, a new prompt", {call}, true, false, true},
    };
    struct Rule {
        const char* name;
        void (*setup)(model::Model&);
    };
    const Rule rules[] = {
        {"enabled", [](model::Model&) {}},
        {"forced adaptive", [](model::Model& m) { compat(m).force_adaptive_thinking = true; }},
        {"mid-conversation effort", [](model::Model& m) { compat(m).supports_mid_convo_effort = true; }},
    };
    for (const auto& rule : rules) {
        for (const auto& loop : loops) {
            SCOPED_TRACE(fmt::format("{}: {}", rule.name, loop.name));
            model::Model m = claude();
            rule.setup(m);
            if (loop.empty_signatures) compat(m).allow_empty_signature = true;
            stream::StreamOptions o;
            o.thinking_level = ThinkingLevel::High;
            types::Context c;
            c.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
            c.messages.push_back(reply(loop.last_reply));
            c.messages.push_back(result("c1", {ContentBlock::text("a.txt")}));
            if (loop.answered_by_text) {
                c.messages.push_back(reply({ContentBlock::text("done")}));
                c.messages.push_back(types::UserMessage{types::UserContent("and now?"), 2});
            }
            Json sent = build_request(m, c, o);
            EXPECT_EQ(sent.contains("thinking"), loop.thinking) << sent.dump();
            // The rest is the request the rule writes with thinking.
            Json with = build_request(m, types::Context{}, o);
            with.erase("messages");
            sent.erase("messages");
            if (!loop.thinking) with.erase("thinking");
            EXPECT_EQ(ralo_runtime::json::to_compact(sent), ralo_runtime::json::to_compact(with));
        }
    }
}

}  // namespace anthropic_request_test
}  // namespace ralo_ai::api::anthropic
