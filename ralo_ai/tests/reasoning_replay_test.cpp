// A conversation moved from one provider to another: each reply carries
// reasoning in the form its own provider wrote it (signed thinking,
// redacted thinking, a Responses reasoning item with encrypted content, a
// chat-completions reasoning field, Google thought signatures, message
// item ids). Each is sent through every adapter to a loopback fake, and the
// request the fake received is checked: that data goes only to the api and
// provider that produced it, where it goes back whole (also after a turn
// elsewhere, A -> B -> A); to any other target the thinking is said as text
// and none of the data goes; no text is empty; each call goes with its
// result.

#include "ralo_ai/api/openai_compaction.hpp"
#include "ralo_ai/api/reasoning_replay.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "api_checks.hpp"
#include "env_home.hpp"
#include "stream_bodies.hpp"
#include "ws_test_server.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api {
namespace reasoning_replay_test {

using types::Json;
namespace api_checks = testing::api_checks;

// ------------------------------------------------------------ the targets

struct Target {
    const char* name;
    const char* api;
    const char* provider;
    const char* path;
    bool websocket;
    bool calls_by_name;  // results answer their call by tool name (Google), not by id
    const char* said;    // how the text of a reply begins, "{}" for the text
};

#define RESPONSES_TEXT R"("content":[{"type":"output_text","text":"{}")"
static constexpr Target kTargets[] = {
    {"chat completions", "openai-completions", "acme", "/v1", false, false, R"("role":"assistant","content":"{})"},
    {"Responses", "openai-responses", "openai", "/v1", false, false, RESPONSES_TEXT},
    {"Responses over WebSocket", "openai-responses", "openai", "/v1", true, false, RESPONSES_TEXT},
    {"Azure Responses", "azure-openai-responses", "azure", "/openai/v1", false, false, RESPONSES_TEXT},
    {"Messages", "anthropic-messages", "anthropic", "", false, false, R"({"type":"text","text":"{}"})"},
    {"Google", "google-generative-ai", "google", "", false, true, R"({"text":"{}"})"},
    {"Vertex", "google-vertex", "google-vertex", "", false, true, R"({"text":"{}"})"},
    {"vesk-messages", "vesk-messages", "quarle", "", false, false, R"({"type":"text","text":"{}"})"},
    {"Bedrock", "bedrock-converse-stream", "amazon-bedrock", "/", false, false, R"({"text":"{}"})"},
};
#undef RESPONSES_TEXT

model::Model model_of(const Target& t, std::string base_url) {
    auto m = testing::completions_model(std::move(base_url), t.provider);
    m.api = t.api;
    return m;
}

stream::StreamOptions keyed(stream::Transport transport) {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{"test-key", false};
    o.transport = transport;
    o.session_id = "moved";
    return o;
}

// The model a request goes to, and its thinking level (reasoning on unless
// it is off).
struct Setting {
    const char* model_id = "m-1";
    types::ThinkingLevel level = types::ThinkingLevel::Off;
};

model::Model model_of(const Target& t, std::string base_url, const Setting& setting) {
    auto m = model_of(t, std::move(base_url));
    m.id = setting.model_id;
    m.reasoning = setting.level != types::ThinkingLevel::Off;
    return m;
}

stream::StreamOptions keyed(stream::Transport transport, const Setting& setting) {
    auto o = keyed(transport);
    o.thinking_level = setting.level;
    return o;
}

// The body of the one request the target's adapter sent for `context` (the
// fake answers 500, or closes: only the request matters).
Json request_to(const Target& t, const types::Context& context, const Setting& setting = {}) {
    testing::AwsFreeHome home;
    for (const char* name : {"AZURE_OPENAI_BASE_URL", "AZURE_OPENAI_RESOURCE_NAME", "AZURE_OPENAI_API_VERSION"}) {
        home.home.env().unset(name);
    }
    home.home.env().set("GOOGLE_CLOUD_PROJECT", "p");
    home.home.env().set("GOOGLE_CLOUD_LOCATION", "us-east5");
    if (t.websocket) {
        ws_testing::WsTestServer server([](const std::string&, std::size_t) {
            return ws_testing::WsAnswer{
                {R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"}, std::nullopt};
        });
        (void)testing::collect(stream::stream_simple(model_of(t, server.url(t.path), setting), context,
                                                     keyed(stream::Transport::WebSocket, setting)));
        const auto frames = server.frames();
        return frames.size() == 1 ? ralo_runtime::json::parse(frames[0]) : Json(nullptr);
    }
    ralo_test::LoopbackServer server;
    (void)testing::collect(stream::stream_simple(model_of(t, server.url(t.path), setting), context,
                                                 keyed(stream::Transport::Sse, setting)));
    const auto requests = server.requests();
    return requests.size() == 1 ? ralo_runtime::json::parse(requests[0].body) : Json(nullptr);
}

// ------------------------------------------------------------ the sources

// One tool-loop turn of a reply as its provider's adapter stores it:
// reasoning, a text and a call "call_<code>" of the tool "tool_<code>",
// answered with "output-<code>".
struct Source {
    const char* code;
    const char* api;
    const char* provider;
    const char* thinking;      // the reply's first blocks, JSON
    const char* text_extra;    // more keys of its text block ("" for none)
    const char* call_extra;    // more keys of its call block ("" for none)
    const char* own;           // provider data that goes back to its own api and provider, "|" between
    const char* opaque;        // provider data that never goes elsewhere, "|" between
    const char* target;        // the target of its own api and provider (nullptr for none)
    const char* call_item = "";  // the item part of its call's id ("|fc_..." from a Responses api)
};

static constexpr Source kSources[] = {
    {"msg", "anthropic-messages", "anthropic",
     R"({"type":"thinking","thinking":"plan-msg","thinkingSignature":"SIGmsg"},)"
     R"({"type":"thinking","thinking":"","thinkingSignature":"REDmsg","redacted":true})",
     "", "", R"("signature":"SIGmsg"|{"type":"redacted_thinking","data":"REDmsg"})", "SIGmsg|REDmsg", "Messages"},
    // "UkVEYmVk" is "REDbed" in base64.
    {"bed", "bedrock-converse-stream", "amazon-bedrock",
     R"({"type":"thinking","thinking":"plan-bed","thinkingSignature":"SIGbed"},)"
     R"({"type":"thinking","thinking":"","thinkingSignature":"redacted:UkVEYmVk","redacted":true})",
     "", "", R"("signature":"SIGbed"|{"redactedContent":"UkVEYmVk"})", "SIGbed|UkVEYmVk", "Bedrock"},
    {"resp", "openai-responses", "openai",
     R"({"type":"thinking","thinking":"plan-resp","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_resp\",)"
     R"(\"summary\":[{\"type\":\"summary_text\",\"text\":\"plan-resp\"}],\"encrypted_content\":\"ENCresp\"}"})",
     R"(,"textSignature":"{\"v\":1,\"id\":\"msg_resp\",\"phase\":\"final_answer\"}")", "",
     R"("encrypted_content":"ENCresp"|"id":"msg_resp"|"id":"fc_resp")", R"(ENCresp|rs_resp|msg_resp|"id":"fc_resp")",
     "Responses", "|fc_resp"},
    {"azure", "azure-openai-responses", "azure",
     R"({"type":"thinking","thinking":"plan-azure","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_azure\",)"
     R"(\"summary\":[{\"type\":\"summary_text\",\"text\":\"plan-azure\"}],\"encrypted_content\":\"ENCazure\"}"})",
     R"(,"textSignature":"msg_azure")", "", R"("encrypted_content":"ENCazure"|"id":"msg_azure"|"id":"fc_azure")",
     R"(ENCazure|rs_azure|msg_azure|"id":"fc_azure")", "Azure Responses", "|fc_azure"},
    {"cc", "openai-completions", "acme",
     R"({"type":"thinking","thinking":"plan-cc","thinkingSignature":"reasoning_content"})", "", "",
     R"("reasoning_content":"plan-cc")", "reasoning_content", "chat completions"},
    // The same api at another provider.
    {"elsewhere", "openai-completions", "elsewhere",
     R"({"type":"thinking","thinking":"plan-elsewhere","thinkingSignature":"reasoning_text"})", "", "", "",
     "reasoning_text", nullptr},
    {"goo", "google-generative-ai", "google",
     R"({"type":"thinking","thinking":"plan-goo","thinkingSignature":"TSgooThought"})", "",
     R"(,"thoughtSignature":"TSgooCall")", R"("thoughtSignature":"TSgooCall")", "TSgooThought|TSgooCall", "Google"},
    {"vesk", "vesk-messages", "quarle",
     R"({"type":"thinking","thinking":"plan-vesk","thinkingSignature":"SIGvesk"})",
     R"(,"textSignature":"TXvesk")", "", R"("thinkingSignature":"SIGvesk"|"textSignature":"TXvesk")",
     "SIGvesk|TXvesk", "vesk-messages"},
};

const Target& target_named(std::string_view name) {
    for (const auto& t : kTargets) {
        if (name == t.name) return t;
    }
    throw std::logic_error("no target " + std::string(name));
}

bool produced_by_target(const Source& s, const Target& t) {
    return std::string_view(s.api) == t.api && std::string_view(s.provider) == t.provider;
}

// The result of the call "call_<code>" (its id ending in `item`).
types::ToolResultMessage result_of(std::string_view code, std::string_view item = "") {
    types::ToolResultMessage result;
    result.tool_call_id = fmt::format("call_{}{}", code, item);
    result.tool_name = fmt::format("tool_{}", code);
    result.content.push_back(types::ContentBlock::text(fmt::format("output-{}", code)));
    result.timestamp = 3;
    return result;
}

// A reply of `api` at `provider` with these content blocks (JSON, without
// the brackets).
types::AssistantMessage reply_of(std::string_view api, std::string_view provider, std::string_view content,
                                 std::string_view stop_reason) {
    Json reply = ralo_runtime::json::parse(fmt::format(R"({{"api":"{}","provider":"{}","model":"m-1","content":[{}]}})",
                                                       api, provider, content));
    reply["usage"] = types::Usage{}.to_json();
    reply["stopReason"] = std::string(stop_reason);
    if (stop_reason == "error") reply["errorMessage"] = "connection reset";
    reply["timestamp"] = 2;
    return types::from_json<types::AssistantMessage>(reply);
}

// The turn of `s`: its reply and the call's result.
void add_turn(types::Context& c, const Source& s) {
    const std::string_view thinking = s.thinking;
    const std::string content =
        fmt::format(R"({thinking}{comma}{{"type":"text","text":"answer-{code}"{text}}},)"
                    R"({{"type":"toolCall","id":"call_{code}{item}","name":"tool_{code}","arguments":{{"path":"a"}}{call}}})",
                    fmt::arg("thinking", thinking), fmt::arg("comma", thinking.empty() ? "" : ","),
                    fmt::arg("code", s.code), fmt::arg("item", s.call_item), fmt::arg("text", s.text_extra),
                    fmt::arg("call", s.call_extra));
    c.messages.push_back(reply_of(s.api, s.provider, content, "toolUse"));
    c.messages.push_back(result_of(s.code, s.call_item));
}

types::Context conversation(const std::vector<const Source*>& turns) {
    types::Context c;
    c.system_prompt = "Be brief.";
    c.messages.push_back(types::UserMessage{types::UserContent("Look around."), 1});
    for (const Source* s : turns) add_turn(c, *s);
    c.messages.push_back(types::UserMessage{types::UserContent("Go on."), 4});
    return c;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string_view> listed(std::string_view list) {
    std::vector<std::string_view> out;
    for (const auto part : std::views::split(list, '|')) {
        if (part.begin() != part.end()) out.emplace_back(part.begin(), part.end());
    }
    return out;
}

// What the request sent to `t` must and must not hold for each turn.
void check_request(const Target& t, const std::vector<const Source*>& turns, const std::string& route) {
    const Json sent = request_to(t, conversation(turns));
    SCOPED_TRACE(fmt::format("{} -> {}", route, t.name));
    ASSERT_FALSE(sent.is_null());
    const std::string text = ralo_runtime::json::to_compact(sent);
    EXPECT_EQ(text.find(R"("text":"")"), std::string::npos) << "an empty text\n" << text;
    for (const Source* s : turns) {
        const std::string code = s->code;
        if (produced_by_target(*s, t)) {
            for (const auto own : listed(s->own)) {
                EXPECT_NE(text.find(own), std::string::npos) << code << ": " << own << " does not go back\n" << text;
            }
        } else {
            for (const auto opaque : listed(s->opaque)) {
                EXPECT_EQ(text.find(opaque), std::string::npos) << code << ": " << opaque << " goes elsewhere\n" << text;
            }
            std::string said = t.said;
            said.replace(said.find("{}"), 2, "plan-" + code);
            EXPECT_NE(text.find(said), std::string::npos) << code << ": the thinking is not said as text\n" << text;
        }
        EXPECT_NE(text.find("answer-" + code), std::string::npos) << code << "\n" << text;
        EXPECT_NE(text.find("output-" + code), std::string::npos) << code << "\n" << text;
        const std::string partner = t.calls_by_name ? "tool_" + code : "call_" + code;
        EXPECT_GE(count(text, partner), 2u) << code << ": the call and its result\n" << text;
    }
}

TEST(ReasoningReplay, ReasoningGoesBackOnlyWhereItCameFrom) {
    for (const auto& s : kSources) {
        for (const auto& t : kTargets) check_request(t, {&s}, s.code);
    }
}

// A -> B -> A: back at its source, the first turn's data goes back whole,
// and the other turn's goes as text.
TEST(ReasoningReplay, BackAtTheSourceItsDataGoesAgain) {
    for (const auto& a : kSources) {
        if (a.target == nullptr) continue;
        for (const auto& b : kSources) {
            if (&a == &b) continue;
            const std::string route = fmt::format("{} -> {}", a.code, b.code);
            check_request(target_named(a.target), {&a, &b}, route);
            if (b.target != nullptr) check_request(target_named(b.target), {&a, &b}, route);
        }
    }
}

// A conversation that stays with its provider goes to the adapter as it
// is: its requests are those it always made, byte for byte.
TEST(ReasoningReplay, AConversationThatStaysIsSentUnchanged) {
    for (const auto& s : kSources) {
        if (s.target == nullptr) continue;
        const Target& t = target_named(s.target);
        const auto c = conversation({&s, &s});
        EXPECT_FALSE(replayable_context(c, model_of(t, "http://127.0.0.1:1"))) << s.code;
    }
}

// ------------------------------------------------------------ moved in the middle of a turn

// A target with thinking or reasoning on, and what its API refuses then.
struct ThinkingTarget {
    const char* name;  // of kTargets
    const char* model_id;
    api_checks::Faults (*accepts)(const Json&);
};

static constexpr ThinkingTarget kThinkingTargets[] = {
    {"Messages", "m-1", api_checks::anthropic_messages},
    {"Bedrock", "m-1", api_checks::bedrock_converse},
    {"Google", "gemini-3-pro-preview", api_checks::gemini_3},
    {"Vertex", "gemini-3-pro-preview", api_checks::gemini_3},
    {"Responses", "m-1", api_checks::responses},
    {"Azure Responses", "m-1", api_checks::responses},
};

constexpr std::string_view kSentinel = "skip_thought_signature_validator";

Setting thinking_on(const ThinkingTarget& t) { return {t.model_id, types::ThinkingLevel::High}; }

bool is_claude(const Target& t) {
    return t.api == std::string_view("anthropic-messages") || t.api == std::string_view("bedrock-converse-stream");
}
bool is_gemini(const Target& t) { return t.calls_by_name; }
bool is_responses(const Target& t) { return !is_claude(t) && !is_gemini(t); }

bool thinking_sent(const Json& body) {
    return body.contains("thinking") || body.contains("additionalModelRequestFields");
}

// Where the turn stands when its next request goes to the target: its tool
// loop began with a reply of the source, whose call ran; then, in the
// later moments, a reply of the source stopped before any output, and a
// new prompt.
struct Moment {
    const char* name;
    const char* stop_reason;  // of the stopped reply, nullptr while the loop goes on
};

static constexpr Moment kMoments[] = {
    // A retry leaves its failed replies out: the same request as a switch
    // while the tool runs.
    {"set_model while a tool runs, or in a retry wait", nullptr},
    {"a stop, then a new prompt", "aborted"},
    {"a failed request, then a new prompt", "error"},
};

types::Context at_moment(const Source& s, const Moment& moment) {
    types::Context c = conversation({&s});
    c.messages.pop_back();
    if (moment.stop_reason != nullptr) {
        c.messages.push_back(reply_of(s.api, s.provider, "", moment.stop_reason));
        c.messages.push_back(types::UserMessage{types::UserContent("Go on."), 5});
    }
    return c;
}

// The target's own reply made with thinking off: a text and a call.
Source made_without_thinking(const Target& t) { return {"own", t.api, t.provider, "", "", "", "", "", t.name}; }

// What a request to `t` with thinking on carries of a turn begun with `s`,
// beyond what its API accepts: thinking only when the tool loop's last
// reply starts with thinking the target reads back (else just what
// thinking off sends); on Gemini 3 each step of the current turn signed,
// the sentinel standing in only for a call without its own signature; a
// function call item id only for the reply of the target's own api and
// provider.
void check_moved(const ThinkingTarget& tt, const Source& s, const Moment& moment, const std::string& route) {
    const Target& t = target_named(tt.name);
    SCOPED_TRACE(fmt::format("{} -> {} ({})", route, t.name, moment.name));
    const auto context = at_moment(s, moment);
    const Json sent = request_to(t, context, thinking_on(tt));
    ASSERT_FALSE(sent.is_null());
    const std::string text = ralo_runtime::json::to_compact(sent);
    const auto faults = tt.accepts(sent);
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n")) << "\n" << text;
    const bool own = produced_by_target(s, t);
    const bool in_loop = moment.stop_reason == nullptr;
    if (is_claude(t)) {
        const bool readable = own && std::string_view(s.thinking).starts_with(R"({"type":"thinking")");
        EXPECT_EQ(thinking_sent(sent), readable) << text;
        if (!readable) {
            const Json off = request_to(t, context, {tt.model_id, types::ThinkingLevel::Off});
            EXPECT_EQ(text, ralo_runtime::json::to_compact(off)) << "more than thinking changed";
        }
    }
    if (is_gemini(t)) {
        const bool signed_by_itself = own && std::string_view(s.call_extra).find("thoughtSignature") != std::string_view::npos;
        EXPECT_EQ(count(text, kSentinel), in_loop && !signed_by_itself ? 1u : 0u) << text;
    }
    if (is_responses(t)) {
        EXPECT_EQ(count(text, fmt::format(R"("id":"fc_{}")", s.code)), own && *s.call_item != '\0' ? 1u : 0u) << text;
    }
    EXPECT_NE(text.find("output-" + std::string(s.code)), std::string::npos) << text;
}

TEST(ReasoningReplay, AConversationMovedInTheMiddleOfATurnIsAccepted) {
    for (const auto& tt : kThinkingTargets) {
        for (const auto& moment : kMoments) {
            for (const auto& s : kSources) check_moved(tt, s, moment, s.code);
        }
    }
}

// set_thinking_level while a tool runs: the turn's reply came from the
// target itself with thinking off. (A Responses reply made without
// reasoning has no reasoning item for its call items to want.)
TEST(ReasoningReplay, ThinkingTurnedOnWhileAToolRunsIsAccepted) {
    for (const auto& tt : kThinkingTargets) {
        const Target& t = target_named(tt.name);
        if (is_responses(t)) continue;
        check_moved(tt, made_without_thinking(t), kMoments[0], "thinking turned on");
    }
}

// What stays: a turn that stays with its provider is sent as it is; once
// the loop ended in a reply without calls, a new prompt has thinking
// again; a model other than Gemini 3 gets no sentinel.
TEST(ReasoningReplay, ThinkingAndSignaturesStayOutsideTheMovedTurn) {
    for (const auto& tt : kThinkingTargets) {
        for (const auto& s : kSources) {
            if (s.target == nullptr || std::string_view(s.target) != tt.name) continue;
            const auto target = model_of(target_named(tt.name), "http://127.0.0.1:1", thinking_on(tt));
            EXPECT_FALSE(request_context(at_moment(s, kMoments[0]), target)) << s.code;
        }
    }
    for (const auto& tt : kThinkingTargets) {
        const Target& t = target_named(tt.name);
        if (!is_claude(t)) continue;
        for (const auto& s : kSources) {
            SCOPED_TRACE(fmt::format("{} -> {}", s.code, t.name));
            types::Context c = at_moment(s, kMoments[0]);
            c.messages.push_back(reply_of(t.api, t.provider, R"({"type":"text","text":"Done."})", "stop"));
            c.messages.push_back(types::UserMessage{types::UserContent("Go on."), 5});
            const Json sent = request_to(t, c, thinking_on(tt));
            EXPECT_TRUE(thinking_sent(sent)) << sent.dump();
            EXPECT_TRUE(tt.accepts(sent).empty()) << sent.dump();
        }
    }
    for (const char* name : {"Google", "Vertex"}) {
        for (const auto& s : kSources) {
            SCOPED_TRACE(fmt::format("{} -> {}", s.code, name));
            const Json sent = request_to(target_named(name), at_moment(s, kMoments[0]),
                                         {"gemini-2.5-pro", types::ThinkingLevel::High});
            EXPECT_EQ(sent.dump().find(kSentinel), std::string::npos) << sent.dump();
        }
    }
}

// ------------------------------------------------------------ Bedrock's redacted reasoning

ralo_test::Reply bedrock_redacted_reply() {
    std::string body = testing::bedrock_event("messageStart", R"({"role":"assistant"})");
    body += testing::bedrock_event(
        "contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":"UkVEYmVk"}}})");
    body += testing::bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})");
    body += testing::bedrock_event("contentBlockStart",
                                   R"({"contentBlockIndex":1,"start":{"toolUse":{"toolUseId":"call_bed","name":"tool_bed"}}})");
    body += testing::bedrock_event("contentBlockDelta",
                                   R"({"contentBlockIndex":1,"delta":{"toolUse":{"input":"{\"path\":\"a\"}"}}})");
    body += testing::bedrock_event("contentBlockStop", R"({"contentBlockIndex":1})");
    body += testing::bedrock_event("messageStop", R"({"stopReason":"tool_use"})");
    body += testing::bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
    return testing::bedrock_reply(body);
}

// A reply with redacted reasoning before its call, as Bedrock streams it
// now, and as session files of earlier versions stored it (no redacted
// mark).
types::AssistantMessage streamed_redacted_reply() {
    const Target& bedrock = target_named("Bedrock");
    testing::AwsFreeHome home;
    ralo_test::LoopbackServer server;
    server.enqueue(bedrock_redacted_reply());
    const auto record = testing::collect(
        stream::stream_simple(model_of(bedrock, server.url(bedrock.path)), conversation({}), keyed(stream::Transport::Sse)));
    if (!record.final) throw std::runtime_error("no reply");
    return *record.final;
}

types::AssistantMessage stored_redacted_reply() {
    return types::from_json<types::AssistantMessage>(ralo_runtime::json::parse(fmt::format(
        R"({{"api":"bedrock-converse-stream","provider":"amazon-bedrock","model":"m-1","content":[)"
        R"({{"type":"thinking","thinking":"","thinkingSignature":"redacted:UkVEYmVk"}},)"
        R"({{"type":"toolCall","id":"call_bed","name":"tool_bed","arguments":{{"path":"a"}}}}],)"
        R"("usage":{},"stopReason":"toolUse","timestamp":2}})",
        ralo_runtime::json::to_compact(types::Usage{}.to_json()))));
}

TEST(ReasoningReplay, BedrockRedactedReasoningGoesBackInItsPlace) {
    const struct {
        const char* name;
        types::AssistantMessage (*reply)();
        bool marked;
    } kCases[] = {
        {"streamed", streamed_redacted_reply, true},
        {"stored by an earlier version", stored_redacted_reply, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const types::AssistantMessage reply = c.reply();
        ASSERT_EQ(reply.stop_reason, types::StopReason::ToolUse) << reply.error_message.value_or("");
        ASSERT_FALSE(reply.content.empty());
        const auto* thinking = reply.content.front().get_if<types::ContentBlock::Thinking>();
        ASSERT_NE(thinking, nullptr);
        EXPECT_EQ(thinking->thinking_signature, "redacted:UkVEYmVk");
        EXPECT_EQ(thinking->redacted, c.marked);

        types::Context next = conversation({});
        next.messages.pop_back();
        next.messages.push_back(reply);
        next.messages.push_back(result_of("bed"));
        next.messages.push_back(types::UserMessage{types::UserContent("Go on."), 4});
        const Json sent = request_to(target_named("Bedrock"), next);
        ASSERT_FALSE(sent.is_null());
        const Json& messages = sent["messages"];
        ASSERT_GE(messages.size(), 2u) << sent.dump();
        // The tool-loop turn begins with its reasoning.
        EXPECT_EQ(ralo_runtime::json::to_compact(messages[1]["content"]),
                  R"([{"reasoningContent":{"redactedContent":"UkVEYmVk"}},)"
                  R"({"toolUse":{"toolUseId":"call_bed","name":"tool_bed","input":{"path":"a"}}}])");
        // Elsewhere it says nothing, and goes nowhere.
        EXPECT_EQ(ralo_runtime::json::to_compact(request_to(target_named("Messages"), next)).find("UkVEYmVk"),
                  std::string::npos);
    }
}

// The remote compaction request is built beside the adapter: it sends a
// moved conversation the same way.
TEST(ReasoningReplay, RemoteCompactionSendsReasoningOnlyWhereItCameFrom) {
    const Target& responses = target_named("Responses");
    const Source& own = kSources[2];
    ASSERT_STREQ(own.target, responses.name);
    for (const auto& s : kSources) {
        SCOPED_TRACE(s.code);
        const std::string text = ralo_runtime::json::to_compact(openai_compaction::build_remote_request(
            model_of(responses, "http://127.0.0.1:1/v1"), conversation({&own, &s}), keyed(stream::Transport::Sse)));
        EXPECT_NE(text.find(R"("encrypted_content":"ENCresp")"), std::string::npos) << text;
        if (&s == &own) continue;
        for (const auto opaque : listed(s.opaque)) EXPECT_EQ(text.find(opaque), std::string::npos) << opaque << "\n" << text;
        EXPECT_NE(text.find(fmt::format("plan-{}", s.code)), std::string::npos) << text;
    }
}

}  // namespace reasoning_replay_test
}  // namespace ralo_ai::api
