// A streamed piece of text, thinking or tool-call arguments that holds a
// lone surrogate escape or invalid UTF-8, with the body split inside the bad
// unit and the first part read before the rest is sent, on the loopback fake
// of every API: only the bad unit becomes U+FFFD; the pieces around it, the
// call and the reply are kept.

#include "adapter_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ralo_sdk::streamed_bad_units_testing {

using namespace ralo_sdk::cut_reply_testing;
using ralo_runtime::json::Value;

// Streams three pieces of one block, the middle one holding a malformed character, and checks what
// the session stores. For each adapter, kind and fault, pieces() prepares the strings, body()
// wraps them in the API's events, and the test cuts the finished bytes inside the malformed unit.
// The server sends the first part, stalls until the client has read it, and sends the remainder
// after release(). kept() then takes the block out of the session's messages for comparison with
// kKept, which is the same for all kinds and faults.
enum class Kind { Text, Thinking, Arguments };

// The three pieces, as the contents of JSON strings in the events.
struct Fault {
    const char* name;
    const char* middle;  // the second piece
    // Leaves out the backslash on purpose: arguments carry it doubled, and the same search text
    // then fits both forms.
    const char* split;   // the body is split inside the first occurrence of this
    std::size_t into;    // after this many of its bytes
};

// For the surrogates the cut falls after "ud8" or "udc", leaving "00" for the second part. In the
// last row E2 82 begins a three-byte character that "Y" cannot complete, and the cut falls between
// those two bytes.
const Fault kFaults[] = {
    {"a lone surrogate escape", "X\\ud800Y MIDDLE", "ud800", 3},
    {"a lone low surrogate escape", "X\\udc00Y MIDDLE", "udc00", 3},
    {"invalid UTF-8", "X\xE2\x82Y MIDDLE", "\xE2\x82Y", 1},
};

// The spaces at the inner edges make a trimmed piece show up in the comparison as well as a lost
// one.
const std::string kFirst = "BEFORE ", kLast = " AFTER";
// EF BF BD is U+FFFD in UTF-8. The two stray bytes E2 82 must give one replacement, not one each.
const std::string kKept = "BEFORE X\xEF\xBF\xBDY MIDDLE AFTER";

// `text` inside a JSON string held in a JSON string: quotes and backslashes
// escaped again, other bytes as they are.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The three pieces of `kind`, as the API streams them: argument pieces are
// the text of {"path": ...} for `read`.
std::vector<std::string> pieces(Kind kind, const Fault& f) {
    if (kind != Kind::Arguments) return {kFirst, f.middle, kLast};
    // Only the three joined make valid JSON: the first piece opens the object and the string, the
    // last closes both. Each is escaped separately, which gives the same bytes as escaping the
    // whole.
    return {escaped("{\"path\":\"" + kFirst), escaped(f.middle), escaped(kLast + "\"}")};
}

std::string body(const Adapter& a, Kind kind, const Fault& f) {
    const std::string api = a.api;
    const auto p = pieces(kind, f);
    std::string out;
    if (api == "openai-completions") {
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (kind == Kind::Text) out += completions_delta(R"({"content":")" + p[i] + R"("})");
            if (kind == Kind::Thinking) out += completions_delta(R"({"reasoning_content":")" + p[i] + R"("})");
            if (kind == Kind::Arguments) {
                // The id, type and function name come with the first delta alone; the later ones
                // belong to the same call through index 0.
                const std::string head = i == 0 ? R"("id":"c1","type":"function",)" : "";
                const std::string name = i == 0 ? R"("name":"read",)" : "";
                out += completions_delta(R"({"tool_calls":[{"index":0,)" + head + R"("function":{)" + name +
                                         R"("arguments":")" + p[i] + R"("}}]})");
            }
        }
        const char* reason = kind == Kind::Arguments ? "tool_calls" : "stop";
        return out + sse(fmt::format(R"({{"id":"r","choices":[{{"index":0,"delta":{{}},"finish_reason":"{}"}}]}})", reason)) +
               "data: [DONE]\n\n";
    }
    if (api == "anthropic-messages") {
        const char* block = kind == Kind::Text       ? R"({"type":"text","text":""})"
                            : kind == Kind::Thinking ? R"({"type":"thinking","thinking":""})"
                                                     : R"({"type":"tool_use","id":"c1","name":"read","input":{}})";
        // A fragment ending in a key; the format below supplies the piece as its value. Arguments
        // travel as text in partial_json, while the block's start holds an empty input object.
        const char* delta = kind == Kind::Text       ? R"("type":"text_delta","text")"
                            : kind == Kind::Thinking ? R"("type":"thinking_delta","thinking")"
                                                     : R"("type":"input_json_delta","partial_json")";
        out = messages_start() +
              named_sse("content_block_start", fmt::format(R"({{"type":"content_block_start","index":0,"content_block":{}}})", block));
        for (const auto& piece : p) {
            out += named_sse("content_block_delta",
                             fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{{}:"{}"}}}})", delta, piece));
        }
        const char* reason = kind == Kind::Arguments ? "tool_use" : "end_turn";
        return out + named_sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
               named_sse("message_delta", fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}"}}}})", reason)) +
               named_sse("message_stop", R"({"type":"message_stop"})");
    }
    if (api == "vesk-messages") {
        const char* name = kind == Kind::Text ? "text" : kind == Kind::Thinking ? "thinking" : "toolcall";
        out = sse(R"({"type":"start","partial":{}})");
        // The tool call's start event also needs an id and a tool name, so it is written out,
        // while its delta and end events share the generic form.
        out += kind == Kind::Arguments ? sse(R"({"type":"toolcall_start","contentIndex":0,"id":"c1","toolName":"read"})")
                                       : sse(fmt::format(R"({{"type":"{}_start","contentIndex":0}})", name));
        for (const auto& piece : p) {
            out += sse(fmt::format(R"({{"type":"{}_delta","contentIndex":0,"delta":"{}"}})", name, piece));
        }
        out += sse(fmt::format(R"({{"type":"{}_end","contentIndex":0}})", name));
        return out + sse(kind == Kind::Arguments ? R"({"type":"done","reason":"toolUse"})" : R"({"type":"done","reason":"stop"})");
    }
    if (api == "bedrock-converse-stream") {
        out = bedrock_event("messageStart", R"({"role":"assistant"})");
        // Only a tool call needs a start event here, to carry its id and name; text and thinking
        // begin with their first delta.
        if (kind == Kind::Arguments) {
            out += bedrock_event("contentBlockStart",
                                 R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"c1","name":"read"}}})");
        }
        for (const auto& piece : p) {
            const std::string delta = kind == Kind::Text       ? R"({"text":")" + piece + R"("})"
                                      : kind == Kind::Thinking ? R"({"reasoningContent":{"text":")" + piece + R"("}})"
                                                               : R"({"toolUse":{"input":")" + piece + R"("}})";
            out += bedrock_event("contentBlockDelta", R"({"contentBlockIndex":0,"delta":)" + delta + "}");
        }
        const char* reason = kind == Kind::Arguments ? "tool_use" : "end_turn";
        return out + bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})") +
               bedrock_event("messageStop", fmt::format(R"({{"stopReason":"{}"}})", reason)) +
               bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
    }
    if (api == "openai-responses" || api == "azure-openai-responses") {
        const char* item = kind == Kind::Text       ? R"({"type":"message","id":"msg_1"})"
                           : kind == Kind::Thinking ? R"({"type":"reasoning","id":"rs_1"})"
                                                    : R"({"type":"function_call","id":"fc_1","call_id":"c1","name":"read","arguments":""})";
        const char* delta = kind == Kind::Text       ? "response.output_text.delta"
                            : kind == Kind::Thinking ? "response.reasoning_summary_text.delta"
                                                     : "response.function_call_arguments.delta";
        out = sse(R"({"type":"response.created","response":{"id":"r1"}})") +
              sse(fmt::format(R"({{"type":"response.output_item.added","output_index":0,"item":{}}})", item));
        for (const auto& piece : p) {
            out += sse(fmt::format(R"({{"type":"{}","output_index":0,"delta":"{}"}})", delta, piece));
        }
        // The finished item carries no arguments, so the stored path can come only from the
        // deltas.
        if (kind == Kind::Arguments) {
            out += sse(R"({"type":"response.output_item.done","output_index":0,)"
                       R"("item":{"type":"function_call","id":"fc_1","call_id":"c1","name":"read"}})");
        }
        return out + sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})");
    }
    // Google sends a call whole, its arguments an object.
    if (kind == Kind::Arguments) {
        return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"read","args":{"path":")" +
                   kFirst + f.middle + kLast + R"("}}}]},"finishReason":"STOP"}]})");
    }
    const char* thought = kind == Kind::Thinking ? R"(,"thought":true)" : "";
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Only the last of the three events carries the finish reason; sent earlier, it would
        // announce the end before the remaining pieces.
        const char* finish = i + 1 == p.size() ? R"(,"finishReason":"STOP")" : "";
        out += sse(fmt::format(R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"{}"{}}}]}}{}}}]}})", p[i],
                               thought, finish));
    }
    return out;
}

// What the reply kept of the pieces.
std::string kept(const Bed& bed, Kind kind) {
    for (const auto& m : bed.session->messages()) {
        const Value j = m.to_json();
        // The first assistant message with content decides the result, so anything that follows a
        // tool call is not looked at.
        if (j.value("role", "") != "assistant" || !j.contains("content")) continue;
        for (const auto& b : j["content"]) {
            const std::string type = b.value("type", "");
            if (kind == Kind::Text && type == "text") return b.value("text", "");
            if (kind == Kind::Thinking && type == "thinking") return b.value("thinking", "");
            if (kind == Kind::Arguments && type == "toolCall") {
                // Arguments that are missing or not an object give an empty string, which fails
                // the comparison with kKept.
                return b.contains("arguments") && b["arguments"].is_object() ? b["arguments"].value("path", "") : "";
            }
        }
        // The texts in parentheses cannot equal kKept, so a missing block or reply fails the test
        // with its cause in the message.
        return "(no block in " + ralo_runtime::json::to_compact(j) + ")";
    }
    return "(no reply)";
}

TEST(StreamedBadUnits, OnlyTheBadUnitIsReplacedOnEveryApi) {
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Text, "text"}, {Kind::Thinking, "thinking"}, {Kind::Arguments, "tool-call arguments"}};
    for (const auto& adapter : every_adapter()) {
        for (const auto& [kind, kind_name] : kinds) {
            for (const auto& fault : kFaults) {
                SCOPED_TRACE(fmt::format("{}, {} with {}", adapter.name, kind_name, fault.name));
                // A new bed for each combination, so that the wait below can expect exactly one
                // stall.
                Bed bed(adapter);
                const std::string whole = body(adapter, kind, fault);
                const auto at = whole.find(fault.split);
                // Without this stop a missing match would go unnoticed: npos + 3 wraps to 2, and
                // the body would be cut near its start instead of inside the bad unit.
                ASSERT_NE(at, std::string::npos);
                const std::size_t cut = at + fault.into;
                bed.server.enqueue(
                    std::move(head(adapter).chunked().chunk(whole.substr(0, cut)).stall().chunk(whole.substr(cut))));
                // Detached because the reply cannot finish before release(); waiting for it here
                // would block the test for good.
                bed.session->prompt_detached(session::PromptArgs{"Go.", {}, std::nullopt});
                // The first part is read before the rest is sent.
                ASSERT_TRUE(bed.server.wait_until(
                    [&] { return bed.server.stalls_reached() == 1 && bed.server.unread_by_local_clients() == 0; }));
                // Must come after the wait above: released sooner, both parts could reach the
                // client in one read and the decoder would never see the unit cut.
                bed.server.release();
                ralo_runtime::block_on(bed.session->wait_idle());
                EXPECT_EQ(kept(bed, kind), kKept);
                const Value last = bed.session->messages().back().to_json();
                // The pieces could be kept in a turn that still ended in an error, which the
                // comparison above would not notice.
                EXPECT_NE(last.value("stopReason", ""), "error") << ralo_runtime::json::to_compact(last);
            }
        }
    }
}

}  // namespace ralo_sdk::streamed_bad_units_testing
