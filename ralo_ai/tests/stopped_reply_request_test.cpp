// What every adapter sends after a reply that stopped early or came back
// empty: each kind of such a reply, in a conversation that goes on, is
// sent through the adapter to a loopback fake, and the request the fake
// received is checked against what the provider's API accepts: tool calls
// and results only in pairs, no empty or blank content where it is
// refused, reasoning only as it can be sent back.

#include "ralo_ai/api/cursor.hpp"
#include "ralo_ai/api/tool_pairing.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "env_home.hpp"
#include "ws_test_server.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api {
namespace stopped_reply_request_test {

using types::Json;
using Faults = std::vector<std::string>;

// The stored messages of a case: the JSON forms of session files, with the
// keys a case leaves out filled in.
types::Message message_of(Json m) {
    const std::string role = m["role"].get<std::string>();
    m.erase("role");
    if (!m.contains("timestamp")) m["timestamp"] = 1;
    if (role == "assistant") {
        for (const char* key : {"api", "provider", "model"}) {
            if (!m.contains(key)) m[key] = "earlier";
        }
        m["usage"] = types::Usage{}.to_json();
        return types::from_json<types::AssistantMessage>(m);
    }
    if (role == "toolResult") {
        if (!m.contains("isError")) m["isError"] = false;
        return types::from_json<types::ToolResultMessage>(m);
    }
    return types::from_json<types::UserMessage>(m);
}

// A conversation going on after the case's messages.
types::Context conversation(std::string_view middle) {
    types::Context c;
    c.system_prompt = "Be brief.";
    c.messages.push_back(types::UserMessage{types::UserContent("What is in the repository?"), 1});
    for (const auto& m : ralo_runtime::json::parse(middle)) c.messages.push_back(message_of(m));
    c.messages.push_back(types::UserMessage{types::UserContent("Go on."), 2});
    return c;
}

struct Stop {
    const char* name;
    const char* messages;  // JSON array of the messages between the two prompts
    const char* kept;      // text the request still carries ("" for none)
    const char* gone;      // text that must not reach it: ids and names of calls left out
};

#define SIGNED_THINKING                                                                                          \
    R"({"type":"thinking","thinking":"Plan it.","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_1\",)" \
    R"(\"summary\":[],\"encrypted_content\":\"e\"}"})"
#define CUT_CALL R"({"type":"toolCall","id":"cut_1","name":"cut_tool","arguments":{"command":"ec"}})"

// Text and a partial call, cut by an abort.
constexpr const char* kStoppedMidCall =
    R"([{"role":"assistant","content":[{"type":"text","text":"Running it."},)" CUT_CALL R"(],"stopReason":"aborted"}])";

static constexpr Stop kStops[] = {
    {"stopped before any output", R"([{"role":"assistant","content":[],"stopReason":"aborted"}])", "", "cut_"},
    {"completed with no content", R"([{"role":"assistant","content":[],"stopReason":"stop"}])", "", "cut_"},
    {"stopped after white space only",
     R"([{"role":"assistant","content":[{"type":"text","text":"\n\n"}],"stopReason":"aborted"}])", "", "cut_"},
    {"stopped while thinking, unsigned",
     R"([{"role":"assistant","content":[{"type":"thinking","thinking":"Plan it."}],"stopReason":"aborted"}])", "",
     "cut_"},
    {"stopped after signed thinking",
     R"([{"role":"assistant","content":[)" SIGNED_THINKING R"(],"stopReason":"aborted"}])", "", "cut_"},
    {"stopped mid tool call", kStoppedMidCall, "Running it.", "cut_"},
    {"connection dropped after two calls, the second partial",
     R"([{"role":"assistant","content":[)" SIGNED_THINKING
     R"(,{"type":"toolCall","id":"cut_0","name":"cut_whole","arguments":{"path":"a"}},)" CUT_CALL
     R"(],"stopReason":"error","errorMessage":"connection reset"}])",
     "", "cut_"},
    {"unsigned thinking and a partial call",
     R"([{"role":"assistant","content":[{"type":"thinking","thinking":"Plan it."},)" CUT_CALL
     R"(],"stopReason":"aborted"}])",
     "", "cut_"},
    {"a stopped call that an earlier version answered",
     R"([{"role":"assistant","content":[{"type":"text","text":"Running it."},)" CUT_CALL
     R"(],"stopReason":"aborted"},{"role":"toolResult","toolCallId":"cut_1","toolName":"cut_tool",)"
     R"("content":[{"type":"text","text":"cut_output"}],"isError":true}])",
     "Running it.", "cut_"},
    {"a completed call whose result was never written",
     R"([{"role":"assistant","content":[{"type":"text","text":"Reading."},)"
     R"({"type":"toolCall","id":"cut_2","name":"cut_lost","arguments":{}}],"stopReason":"toolUse"}])",
     "Reading.", "cut_"},
    {"a result without its call",
     R"([{"role":"toolResult","toolCallId":"cut_3","toolName":"cut_stray","content":[{"type":"text","text":"x"}]}])",
     "", "cut_"},
    {"an answered call stays",
     R"([{"role":"assistant","content":[{"type":"toolCall","id":"kept_1","name":"kept_tool","arguments":{}}],)"
     R"("stopReason":"toolUse"},{"role":"toolResult","toolCallId":"kept_1","toolName":"kept_tool",)"
     R"("content":[{"type":"text","text":"3 files"}]}])",
     "kept_tool", "cut_"},
};

#undef SIGNED_THINKING
#undef CUT_CALL

// ------------------------------------------------------------ pairing

// The conversation of a request as the pairing sees it: calls, results
// (by id, or by tool name where the API sends no id) and the user's turns.
struct Token {
    enum Kind { Call, Result, User } kind;
    std::string id;
};
using Tokens = std::vector<Token>;

// Every call is answered before the next user turn, and every result
// answers a call made since the last one.
void check_pairs(const Tokens& tokens, Faults& faults) {
    std::vector<std::string> open;
    std::vector<std::string> answered;
    const auto close_turn = [&] {
        for (const auto& id : open) faults.push_back("call " + id + " has no result");
        open.clear();
    };
    for (const auto& t : tokens) {
        if (t.kind == Token::Call) {
            open.push_back(t.id);
        } else if (t.kind == Token::Result) {
            const auto it = std::find(open.begin(), open.end(), t.id);
            if (it == open.end()) {
                faults.push_back("result " + t.id + " has no call");
            } else {
                open.erase(it);
            }
        } else {
            close_turn();
        }
    }
    close_turn();
}

const Json& at(const Json& v, const char* key) {
    static const Json null;
    const auto it = v.find(key);
    return it == v.end() ? null : *it;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool blank(const Json& text) {
    const std::string s = text_of(text);
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// ------------------------------------------------------------ what each API accepts

Faults chat_completions(const Json& body) {
    Faults faults;
    Tokens tokens;
    for (const auto& m : at(body, "messages")) {
        const std::string role = text_of(at(m, "role"));
        if (role == "assistant") {
            const Json& calls = at(m, "tool_calls");
            if (text_of(at(m, "content")).empty() && calls.empty()) faults.emplace_back("an assistant message says nothing");
            for (const auto& c : calls) tokens.push_back({Token::Call, text_of(at(c, "id"))});
        } else if (role == "tool") {
            tokens.push_back({Token::Result, text_of(at(m, "tool_call_id"))});
        } else if (role == "user") {
            tokens.push_back({Token::User, {}});
        }
    }
    check_pairs(tokens, faults);
    return faults;
}

Faults responses(const Json& body) {
    Faults faults;
    Tokens tokens;
    const Json& input = at(body, "input");
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Json& item = input[i];
        const std::string type = text_of(at(item, "type"));
        if (type == "reasoning") {
            const bool followed = i + 1 < input.size() && (text_of(at(input[i + 1], "type")) == "function_call" ||
                                                           text_of(at(input[i + 1], "role")) == "assistant");
            if (!followed) faults.emplace_back("a reasoning item without its following item");
        } else if (type == "function_call") {
            tokens.push_back({Token::Call, text_of(at(item, "call_id"))});
        } else if (type == "function_call_output") {
            tokens.push_back({Token::Result, text_of(at(item, "call_id"))});
        } else if (text_of(at(item, "role")) == "user") {
            tokens.push_back({Token::User, {}});
        } else if (at(item, "content").empty()) {
            faults.emplace_back("an assistant message item without content");
        }
    }
    check_pairs(tokens, faults);
    return faults;
}

// The Messages API and Bedrock's Converse: thinking goes back signed and
// never last in a message, no text is blank, and results answer the calls
// of the message right before theirs.
bool claude_thinking(const Json& block, bool bedrock) {
    if (bedrock) return block.contains("reasoningContent");
    const std::string type = text_of(at(block, "type"));
    return type == "thinking" || type == "redacted_thinking";
}

void claude_assistant(const Json& content, Tokens& tokens, Faults& faults, bool bedrock) {
    if (content.empty()) faults.emplace_back("an assistant message with no content");
    if (!content.empty() && claude_thinking(content.back(), bedrock)) {
        faults.emplace_back("an assistant message ending in thinking");
    }
    for (const auto& b : content) {
        if (bedrock && claude_thinking(b, bedrock) && at(b, "reasoningContent").contains("reasoningText") &&
            text_of(at(at(at(b, "reasoningContent"), "reasoningText"), "signature")).empty()) {
            faults.emplace_back("unsigned reasoning");
        }
        if (!bedrock && text_of(at(b, "type")) == "thinking" && text_of(at(b, "signature")).empty()) {
            faults.emplace_back("unsigned thinking");
        }
        if ((bedrock ? b.contains("text") : text_of(at(b, "type")) == "text") && blank(at(b, "text"))) {
            faults.emplace_back("a blank text block");
        }
        if (bedrock && b.contains("toolUse")) tokens.push_back({Token::Call, text_of(at(at(b, "toolUse"), "toolUseId"))});
        if (!bedrock && text_of(at(b, "type")) == "tool_use") tokens.push_back({Token::Call, text_of(at(b, "id"))});
    }
}

void claude_user(const Json& content, Tokens& tokens, bool bedrock) {
    bool said = false;
    for (const auto& b : content) {
        if (bedrock && b.contains("toolResult")) {
            tokens.push_back({Token::Result, text_of(at(at(b, "toolResult"), "toolUseId"))});
        } else if (!bedrock && text_of(at(b, "type")) == "tool_result") {
            tokens.push_back({Token::Result, text_of(at(b, "tool_use_id"))});
        } else {
            said = true;
        }
    }
    if (said || content.empty()) tokens.push_back({Token::User, {}});
}

Faults claude_messages(const Json& messages, bool bedrock) {
    Faults faults;
    Tokens tokens;
    std::string last_role;
    for (const auto& m : messages) {
        const std::string role = text_of(at(m, "role"));
        if (bedrock && role == last_role) faults.emplace_back("two " + role + " messages in a row");
        last_role = role;
        if (role == "assistant") {
            claude_assistant(at(m, "content"), tokens, faults, bedrock);
        } else {
            claude_user(at(m, "content"), tokens, bedrock);
        }
    }
    check_pairs(tokens, faults);
    return faults;
}

Faults anthropic_messages(const Json& body) { return claude_messages(at(body, "messages"), false); }
Faults bedrock_converse(const Json& body) { return claude_messages(at(body, "messages"), true); }

Faults google(const Json& body) {
    Faults faults;
    Tokens tokens;
    for (const auto& c : at(body, "contents")) {
        const Json& parts = at(c, "parts");
        if (parts.empty()) faults.emplace_back("a content without parts");
        bool said = false;
        for (const auto& p : parts) {
            if (p.contains("functionCall")) {
                tokens.push_back({Token::Call, text_of(at(at(p, "functionCall"), "name"))});
            } else if (p.contains("functionResponse")) {
                tokens.push_back({Token::Result, text_of(at(at(p, "functionResponse"), "name"))});
            } else if (text_of(at(c, "role")) == "user") {
                said = true;
            }
        }
        if (said) tokens.push_back({Token::User, {}});
    }
    check_pairs(tokens, faults);
    return faults;
}

Faults vesk_gateway(const Json& body) {
    Faults faults;
    Tokens tokens;
    for (const auto& m : at(at(body, "context"), "messages")) {
        const std::string role = text_of(at(m, "role"));
        if (role == "assistant") {
            const Json& content = at(m, "content");
            if (content.empty()) faults.emplace_back("an assistant message with content []");
            for (const auto& b : content) {
                const std::string type = text_of(at(b, "type"));
                if (type == "text" && blank(at(b, "text"))) faults.emplace_back("a blank text block");
                if (type == "toolCall") tokens.push_back({Token::Call, text_of(at(b, "id"))});
            }
        } else if (role == "toolResult") {
            tokens.push_back({Token::Result, text_of(at(m, "toolCallId"))});
        } else {
            tokens.push_back({Token::User, {}});
        }
    }
    check_pairs(tokens, faults);
    return faults;
}

// ------------------------------------------------------------ the adapters

stream::StreamOptions keyed() {
    stream::StreamOptions o;
    o.credential = stream::ResolvedCredential{"test-key", false};
    o.transport = stream::Transport::Sse;
    return o;
}

model::Model model_at(std::string base_url, const char* api, const char* provider) {
    auto m = testing::completions_model(std::move(base_url), provider);
    m.api = api;
    return m;
}

// The body of the one request an HTTP adapter sent for `context` (the
// fake answers 500: only the request matters).
Json request_over_http(const char* api, const char* provider, const char* path, const types::Context& context) {
    testing::AwsFreeHome home;
    ralo_test::LoopbackServer server;
    (void)testing::collect(stream::stream_simple(model_at(server.url(path), api, provider), context, keyed()));
    const auto requests = server.requests();
    if (requests.size() != 1) return Json(nullptr);
    return ralo_runtime::json::parse(requests[0].body);
}

Json completions_request(const types::Context& c) { return request_over_http("openai-completions", "acme", "/v1", c); }
Json responses_request(const types::Context& c) { return request_over_http("openai-responses", "acme", "/v1", c); }
Json anthropic_request(const types::Context& c) { return request_over_http("anthropic-messages", "anthropic", "", c); }
Json google_request(const types::Context& c) { return request_over_http("google-generative-ai", "google", "", c); }
Json vesk_request(const types::Context& c) { return request_over_http("vesk-messages", "quarle", "", c); }
Json bedrock_request(const types::Context& c) {
    return request_over_http("bedrock-converse-stream", "amazon-bedrock", "/", c);
}

// The frame of the one request sent over the Responses WebSocket.
Json responses_websocket_request(const types::Context& context) {
    ws_testing::WsTestServer server([](const std::string&, std::size_t) {
        return ws_testing::WsAnswer{{R"({"type":"response.created","response":{"id":"r1"}})",
                                     R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})"},
                                    std::nullopt};
    });
    auto options = keyed();
    options.transport = stream::Transport::WebSocket;
    options.session_id = "stopped-reply";
    (void)testing::collect(stream::stream_simple(model_at(server.url("/v1"), "openai-responses", "openai"), context, options));
    const auto frames = server.frames();
    if (frames.size() != 1) return Json(nullptr);
    return ralo_runtime::json::parse(frames[0]);
}

struct Adapter {
    const char* name;
    Json (*request)(const types::Context&);
    Faults (*accepts)(const Json&);
};

static constexpr Adapter kAdapters[] = {
    {"chat completions", completions_request, chat_completions},
    {"Responses", responses_request, responses},
    {"Responses over WebSocket", responses_websocket_request, responses},
    {"Messages", anthropic_request, anthropic_messages},
    {"Google", google_request, google},
    {"vesk-messages", vesk_request, vesk_gateway},
    {"Bedrock", bedrock_request, bedrock_converse},
};

TEST(StoppedReplyRequest, EveryAdapterSendsWhatItsApiAccepts) {
    for (const auto& adapter : kAdapters) {
        for (const auto& stop : kStops) {
            const Json body = adapter.request(conversation(stop.messages));
            ASSERT_FALSE(body.is_null()) << adapter.name << ": " << stop.name;
            const std::string text = ralo_runtime::json::to_compact(body);
            const Faults faults = adapter.accepts(body);
            EXPECT_TRUE(faults.empty()) << adapter.name << ": " << stop.name << ": " << faults.front() << "\n" << text;
            EXPECT_EQ(text.find(stop.gone), std::string::npos) << adapter.name << ": " << stop.name << "\n" << text;
            EXPECT_NE(text.find(stop.kept), std::string::npos) << adapter.name << ": " << stop.name << "\n" << text;
            // Both prompts always go.
            EXPECT_NE(text.find("What is in the repository?"), std::string::npos) << adapter.name << ": " << stop.name;
            EXPECT_NE(text.find("Go on."), std::string::npos) << adapter.name << ": " << stop.name;
        }
    }
}

// Cursor keeps the history in blobs that the request names by digest: the
// stopped reply goes as its text alone.
TEST(StoppedReplyRequest, CursorSendsTheStoppedReplyWithoutItsCall) {
    testing::TempHome home;
    home.env().unset("RALO_CURSOR_URL");
    home.env().unset("RALO_CURSOR_TRANSPORT");
    const auto context = conversation(kStoppedMidCall);
    ralo_test::LoopbackServer server;
    server.set_handler([](const ralo_test::RecordedRequest&) { return ralo_test::Reply(200); });
    auto model = model_at(server.url("/"), "cursor-agent", "cursor");
    auto options = keyed();
    options.credential->bearer = true;
    (void)testing::collect(stream::stream_simple(model, context, options));

    cursor::BlobMap blobs;
    const auto digest_of = [&](const char* json) { return cursor::store_blob(json, blobs); };
    const std::string text_only = digest_of(R"({"role":"assistant","content":[{"type":"text","text":"Running it."}]})");
    const std::string with_call = digest_of(
        R"({"role":"assistant","content":[{"type":"text","text":"Running it."},{"type":"tool-call","toolCallId":"cut_1",)"
        R"("toolName":"mcp_ralo_cut_tool","args":{"command":"ec"}}]})");
    // The id travels as bytes, or as hexadecimal text.
    const auto sent = [&](const std::string& digest) {
        std::string hex;
        for (const unsigned char c : digest) hex += fmt::format("{:02x}", c);
        const auto requests = server.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
            return r.body.find(digest) != std::string::npos || r.body.find(hex) != std::string::npos;
        });
    };
    EXPECT_TRUE(sent(text_only));
    EXPECT_FALSE(sent(with_call));
}

// The rule itself: what goes and what stays, message by message. Each
// conversation goes between the prompt and a last user message; a shape is
// each message's role and the ids of its calls or result.
TEST(StoppedReplyRequest, OnlyPairsOfCallsAndResultsStay) {
    struct Case {
        const char* name;
        const char* messages;
        const char* shape;  // "|" between messages
    };
#define RALO_CALL(id) R"({"type":"toolCall","id":")" id R"(","name":"t","arguments":{}})"
#define RALO_RESULT(id) R"({"role":"toolResult","toolCallId":")" id R"(","toolName":"t","content":[]})"
    static constexpr Case kCases[] = {
        {"a second result of one call, and a message between the results going after them",
         R"([{"role":"assistant","content":[)" RALO_CALL("a") "," RALO_CALL("b") R"(],"stopReason":"toolUse"},)" RALO_RESULT(
             "b") "," RALO_RESULT("b") R"(,{"role":"user","content":"between"},)" RALO_RESULT("a") "]",
         "user|assistant a b|toolResult b|toolResult a|user|user"},
        {"a message between, and the call it cut off never answered",
         R"([{"role":"assistant","content":[)" RALO_CALL("a") R"(],"stopReason":"toolUse"},{"role":"user","content":"between"}])",
         "user|assistant|user|user"},
        {"a result with no call before it",
         R"([{"role":"assistant","content":[{"type":"text","text":"x"}],"stopReason":"stop"},)" RALO_RESULT("z") "]",
         "user|assistant|user"},
    };
#undef RALO_CALL
#undef RALO_RESULT
    for (const auto& c : kCases) {
        const auto context = conversation(c.messages);
        const auto paired = paired_tool_calls(context);
        ASSERT_TRUE(paired) << c.name;
        std::string shape;
        for (const auto& m : paired->messages) {
            if (!shape.empty()) shape += "|";
            shape += m.role();
            if (const auto* a = m.get_if<types::AssistantMessage>()) {
                for (const auto& call : a->tool_calls()) shape += " " + call.id;
            } else if (const auto* r = m.get_if<types::ToolResultMessage>()) {
                shape += " " + r->tool_call_id;
            }
        }
        EXPECT_EQ(shape, c.shape) << c.name;
        EXPECT_FALSE(paired_tool_calls(*paired)) << c.name << ": a paired conversation is sent as it is";
    }
}

}  // namespace stopped_reply_request_test
}  // namespace ralo_ai::api
