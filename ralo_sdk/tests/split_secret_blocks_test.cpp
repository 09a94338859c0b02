// A secret the server echoes cut between two blocks of one streamed reply
// (the end of its thinking and the start of its text), on the loopback fake
// of every API: each block hides its part, so the session's message, and
// the events, hold neither part; the rest of the blocks is kept.

#include "adapter_session.hpp"
#include "sdk_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace ralo_sdk::split_secret_blocks_testing {

using namespace ralo_sdk::cut_reply_testing;
using ralo_runtime::json::Value;

// Plays a stream, for each adapter and four cut positions, whose thinking ends with the first part
// of kSecret and whose text begins with the remainder. The test puts the whole value in a request
// header, queues what body() builds for the adapter's API, runs one prompt and then looks at two
// outputs: the stored message and the events gathered during the run. Both are compared with exact
// redacted strings, and holds_part() searches their full JSON, so a part left in some other field
// fails too. body() has to match the wire format of each API, and the events must be subscribed to
// before the prompt starts.
constexpr std::string_view kSecret = "hdm-Fy88eU8lY9MxTMxvaIBg9q9h";

// The reply, as the API streams it: a thinking block of `thinking`, then a
// text block of `text`, each in two deltas.
std::string body(const Adapter& a, const std::string& thinking, const std::string& text) {
    const std::string api = a.api;
    // Cuts at size / 2, rounded down, so a part of the secret can itself be spread over two
    // deltas. With split 10 the thinking has 16 characters and its first delta is "Echo: hd"; with
    // split 24 the text has nine, and the secret's last four fill the first delta exactly.
    const auto halves = [](const std::string& t) {
        return std::pair{t.substr(0, t.size() / 2), t.substr(t.size() / 2)};
    };
    const auto [t1, t2] = halves(thinking);
    const auto [x1, x2] = halves(text);
    std::string out;
    // This format has no block index: the field name alone tells thinking from text. Pieces are
    // spliced in unescaped here and below, so they must hold no quotes or backslashes.
    if (api == "openai-completions") {
        for (const auto& p : {t1, t2}) out += completions_delta(R"({"reasoning_content":")" + p + R"("})");
        for (const auto& p : {x1, x2}) out += completions_delta(R"({"content":")" + p + R"("})");
        return out + sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
    }
    if (api == "anthropic-messages") {
        out = messages_start();
        // `start` and `delta` are JSON fragments passed as format arguments, so their braces stay
        // literal while those of the format string are doubled. `delta` ends with a key, and the
        // format adds the colon and the quoted piece as its value.
        const auto block = [&](int index, const char* start, const char* delta, const std::string& a1, const std::string& a2) {
            out += named_sse("content_block_start",
                             fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})", index, start));
            for (const auto& p : {a1, a2}) {
                out += named_sse("content_block_delta", fmt::format(
                    R"({{"type":"content_block_delta","index":{},"delta":{{{}:"{}"}}}})", index, delta, p));
            }
            out += named_sse("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
        };
        block(0, R"({"type":"thinking","thinking":""})", R"("type":"thinking_delta","thinking")", t1, t2);
        block(1, R"({"type":"text","text":""})", R"("type":"text_delta","text")", x1, x2);
        return out + named_sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
               named_sse("message_stop", R"({"type":"message_stop"})");
    }
    if (api == "vesk-messages") {
        out = sse(R"({"type":"start","partial":{}})");
        // `name` is the stem of the event types: "thinking" gives thinking_start, thinking_delta
        // and thinking_end.
        const auto block = [&](int index, const char* name, const std::string& a1, const std::string& a2) {
            out += sse(fmt::format(R"({{"type":"{}_start","contentIndex":{}}})", name, index));
            for (const auto& p : {a1, a2}) {
                out += sse(fmt::format(R"({{"type":"{}_delta","contentIndex":{},"delta":"{}"}})", name, index, p));
            }
            out += sse(fmt::format(R"({{"type":"{}_end","contentIndex":{}}})", name, index));
        };
        block(0, "thinking", t1, t2);
        block(1, "text", x1, x2);
        return out + sse(R"({"type":"done","reason":"stop"})");
    }
    if (api == "bedrock-converse-stream") {
        out = bedrock_event("messageStart", R"({"role":"assistant"})");
        // No start event opens either block here; contentBlockIndex, 0 and then 1, keeps them
        // apart.
        for (const auto& p : {t1, t2}) {
            out += bedrock_event("contentBlockDelta",
                                 R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":")" + p + R"("}}})");
        }
        out += bedrock_event("contentBlockStop", R"({"contentBlockIndex":0})");
        for (const auto& p : {x1, x2}) {
            out += bedrock_event("contentBlockDelta", R"({"contentBlockIndex":1,"delta":{"text":")" + p + R"("}})");
        }
        return out + bedrock_event("contentBlockStop", R"({"contentBlockIndex":1})") +
               bedrock_event("messageStop", R"({"stopReason":"end_turn"})") +
               bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
    }
    if (api == "openai-responses" || api == "azure-openai-responses") {
        out = sse(R"({"type":"response.created","response":{"id":"r1"}})") +
              sse(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1"}})");
        for (const auto& p : {t1, t2}) {
            out += sse(R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":")" + p + R"("})");
        }
        // The finished reasoning item repeats the whole thinking in one string, so the secret's
        // first part arrives a second time. The test still expects it redacted and shown once.
        out += sse(R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1",)"
                   R"("summary":[{"type":"summary_text","text":")" + thinking + R"("}]}})");
        out += sse(R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1"}})");
        for (const auto& p : {x1, x2}) {
            out += sse(R"({"type":"response.output_text.delta","output_index":1,"delta":")" + p + R"("})");
        }
        return out + sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})");
    }
    // Reached by every API not matched above, so a new one without its own branch would be sent
    // this format. The `thought` flag is what separates thinking from text.
    for (const auto& p : {t1, t2}) {
        out += sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + p + R"(","thought":true}]}}]})");
    }
    out += sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + x1 + R"("}]}}]})");
    return out + sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + x2 +
                     R"("}]},"finishReason":"STOP"}]})");
}

// `split` must lie between 4 and the secret's length of 28: below 4 the unsigned `split - 4` wraps
// and `first` becomes all that follows the head; above 28 the second substr throws.
bool holds_part(std::string_view text, std::size_t split) {
    // Either side's part, however short, past the secret's shared head.
    const auto first = kSecret.substr(4, split - 4), second = kSecret.substr(split);
    // Parts under three characters are not searched for, since they could turn up in unrelated
    // JSON. At split 5 the first part is a single character, so the search covers just the 23
    // characters after the cut.
    return (first.size() >= 3 && text.find(first) != std::string_view::npos) ||
           (second.size() >= 3 && text.find(second) != std::string_view::npos);
}

TEST(SplitSecretBlocks, ASecretCutBetweenTheThinkingAndTheTextIsHiddenOnEveryApi) {
    for (const auto& adapter : every_adapter()) {
        // Gives parts of 5 and 23, 10 and 18, 15 and 13, and 24 and 4 characters.
        for (const std::size_t split : {5, 10, 15, 24}) {
            SCOPED_TRACE(fmt::format("{}, split {} into the secret", adapter.name, split));
            BedSetup setup;
            setup.headers = {{"X-Gateway-Token", std::string(kSecret)}};
            Bed bed(adapter, setup);
            const std::string thinking = "Echo: " + std::string(kSecret.substr(0, split));
            const std::string text = std::string(kSecret.substr(split)) + " rest";
            const std::string whole = body(adapter, thinking, text);
            // The body goes out as one chunk, so the cuts under test are those between deltas and
            // blocks, not between network writes.
            bed.server.enqueue(std::move(head(adapter).chunked().chunk(whole)));
            // Subscribed before the prompt, or early deltas could be missing from the joined text
            // checked below.
            const auto events = bed.session->events();
            bed.session->prompt_detached(session::PromptArgs{"Go.", {}, std::nullopt});
            ralo_runtime::block_on(bed.session->wait_idle());
            const Value reply = bed.session->messages().back().to_json();
            ASSERT_EQ(reply.value("role", ""), "assistant");
            std::string shown_thinking, shown_text;
            for (const auto& b : reply["content"]) {
                if (b.value("type", "") == "thinking") shown_thinking += b.value("thinking", "");
                if (b.value("type", "") == "text") shown_text += b.value("text", "");
            }
            // The exact match also covers what holds_part() leaves out: the secret's
            // four-character head and a part too short to search for.
            EXPECT_EQ(shown_thinking, "Echo: [redacted]");
            EXPECT_EQ(shown_text, "[redacted] rest");
            const std::string stored = ralo_runtime::json::to_compact(reply);
            EXPECT_FALSE(holds_part(stored, split)) << stored;
            std::string deltas;
            for (const auto& e : test_support::drain_events(events)) {
                const std::string line = ralo_runtime::json::to_compact(e);
                EXPECT_FALSE(holds_part(line, split)) << line;
                // An update without a delta adds nothing, so the sum is what a client that appends
                // deltas would show.
                if (e.value("type", "") == "message_update") deltas += e["assistantMessageEvent"].value("delta", "");
            }
            // The deltas, joined across the blocks, hold neither part either.
            EXPECT_EQ(deltas, "Echo: [redacted][redacted] rest");
        }
    }
}

}  // namespace ralo_sdk::split_secret_blocks_testing
