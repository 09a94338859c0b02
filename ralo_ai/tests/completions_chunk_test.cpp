// Chat-completions chunks applied to the builder, and the closing step.

#include "ralo_ai/api/openai_completions.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::openai_completions {
namespace {

using V = std::vector<std::string>;

// What one run of `decode` leaves behind. `error` is set when a chunk reading returned one; a call
// that the closing step ends with an error, such as "Stream ended without finish_reason", leaves
// it empty, so the two kinds of failure can be told apart.
struct Decoded {
    testing::CallRecord record;
    std::optional<std::string> error;  // of the first error chunk
};

using ChunkReading = std::optional<std::string> (*)(std::string_view, PartialBuilder&, DecodeState&);

// Feeds the chunks as the adapter does: an error chunk fails the call,
// otherwise the closing step ends it.
Decoded decode(const std::vector<std::string>& chunks, bool require_finish_reason = true,
               std::string provider = "acme", ChunkReading read_chunk = handle_chunk) {
    // The builder takes the sink while the stream stays here unread, so the channel has to hold
    // the reply's whole event sequence until it is collected at the end.
    auto [sink, stream] = event::EventStream::channel();
    const auto model = testing::completions_model("https://acme.test", std::move(provider));
    Decoded out;
    {
        // The inner scope destroys the builder, and with it the sink it took, before the stream is
        // collected below.
        PartialBuilder builder(model, std::move(sink));
        builder.start();
        DecodeState state;
        for (const auto& c : chunks) {
            // Each reading overwrites the last result, and the loop leaves at the first error, so
            // chunks after an error chunk are not read and `error` keeps that chunk's text.
            out.error = read_chunk(c, builder, state);
            if (out.error) break;
        }
        if (out.error) {
            std::move(builder).fail(*out.error, false, model);
        } else {
            // With `require_finish_reason` false, a reply that just stops ends normally: one with
            // a tool call then gives toolUse.
            finish(std::move(builder), std::move(state), model, require_finish_reason);
        }
    }
    out.record = testing::collect(std::move(stream));
    return out;
}

// A call read without an id gets a fresh random one, so two readings of
// one reply differ there: `pull` takes the ids `document` made.
void same_fresh_ids(Decoded& pull, const Decoded& document) {
    if (!pull.record.final || !document.record.final) return;
    auto& blocks = pull.record.final->content;
    const auto& theirs = document.record.final->content;
    // Blocks are paired by position and the walk stops at the shorter list. A difference in length
    // is left as it is, for the comparison of the messages to find.
    for (std::size_t i = 0; i < blocks.size() && i < theirs.size(); ++i) {
        auto* call = blocks[i].get_if<types::ToolCall>();
        const auto* other = theirs[i].get_if<types::ToolCall>();
        // Rewriting is limited to ids with the "call_" prefix: "call_1x" against "call_2y" is
        // aligned, while "a" against "b" stays and fails the comparison. A block that is a tool
        // call on one side alone is skipped for the same reason.
        if (call == nullptr || other == nullptr || call->id == other->id || !call->id.starts_with("call_")) continue;
        for (auto& line : pull.record.lines) {
            // The toolcall_start and toolcall_end lines both print the id, so the search goes
            // through all the lines and not just one.
            for (auto at = line.find(call->id); at != std::string::npos; at = line.find(call->id, at)) {
                line.replace(at, call->id.size(), other->id);
            }
        }
        // The block's id changes last, since the search above still needs the old one.
        call->id = other->id;
    }
}

// Both arguments are pasted in as raw JSON, neither quoted nor checked. A finish reason therefore
// brings its own quotes, the default is the JSON null, and a test can pass a broken delta such as
// `{"content":"x",}` to get a chunk that does not parse.
std::string delta(const std::string& json, const std::string& finish = "null") {
    return R"({"id":"r1","model":"m-1","choices":[{"index":0,"delta":)" + json + R"(,"finish_reason":)" + finish +
           "}]}";
}

TEST(CompletionsChunks, EventSequences) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        bool require = true;
        V lines;
    };
    // The rows fix when blocks close. Thinking ends as soon as text arrives, but text and tool
    // calls stay open until the closing step; hence "x" and "y" share block 1, and "text_end 1 xy"
    // comes after block 2 has ended. An error chunk ends the call without closing the open block,
    // while a missing finish reason closes it first. Arguments cut at `{"a":[1,` are completed to
    // `{"a":[1]}`.
    const std::vector<Case> cases = {
        {"text then stop",
         {delta(R"({"role":"assistant","content":""})"), delta(R"({"content":"Hel"})"), delta(R"({"content":"lo"})"),
          delta("{}", "\"stop\"")},
         true,
         {"start", "text_start 0", "text_delta 0 Hel", "text_delta 0 lo", "text_end 0 Hello", "done stop"}},
        {"reasoning, content, reasoning again: two thinking blocks, one text block",
         {delta(R"({"reasoning_content":"a","reasoning":"ignored"})"), delta(R"({"content":"x"})"),
          delta(R"({"reasoning":"b"})"), delta(R"({"content":"y"})", "\"length\"")},
         true,
         {"start", "thinking_start 0", "thinking_delta 0 a", "thinking_end 0 a", "text_start 1", "text_delta 1 x",
          "thinking_start 2", "thinking_delta 2 b", "thinking_end 2 b", "text_delta 1 y", "text_end 1 xy",
          "done length"}},
        {"tool-call fragments by index, ids only from the first fragment",
         {delta(R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"read","arguments":""}}]})"),
          delta(R"({"tool_calls":[{"index":0,"id":"other","function":{"arguments":"{\"pa"}}]})"),
          delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}},{"index":1,"id":"c2","function":{"name":"ls","arguments":"{}"}}]})"),
          delta("{}", "\"tool_calls\"")},
         true,
         {"start", "toolcall_start 0 c1 read", "toolcall_delta 0 {\"pa", "toolcall_delta 0 th\":1}",
          "toolcall_start 1 c2 ls", "toolcall_delta 1 {}", "toolcall_end 0 c1 read {\"path\":1}",
          "toolcall_end 1 c2 ls {}", "done toolUse"}},
        {"a fragment without index is index 0; no finish reason allowed gives toolUse",
         {delta(R"({"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":"}}]})"),
          delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"[1,"}}]})")},
         false,
         {"start", "toolcall_start 0 c1 f", "toolcall_delta 0 {\"a\":", "toolcall_delta 0 [1,",
          "toolcall_end 0 c1 f {\"a\":[1]}", "done toolUse"}},
        {"missing finish reason",
         {delta(R"({"content":"hi"})")},
         true,
         {"start", "text_start 0", "text_delta 0 hi", "text_end 0 hi", "error error Stream ended without finish_reason"}},
        {"content_filter is stop; keep-alive text and non-objects change nothing",
         {"keep-alive", "[1,2]", "null", delta(R"({"content":"ok"})", "\"content_filter\"")},
         true,
         {"start", "text_start 0", "text_delta 0 ok", "text_end 0 ok", "done stop"}},
        {"error object with message",
         {delta(R"({"content":"partial"})"), R"({"error":{"message":"overloaded","code":529}})"},
         true,
         {"start", "text_start 0", "text_delta 0 partial", "error error overloaded"}},
        {"error string", {R"({"error":"bad"})"}, true, {"start", "error error provider error"}},
        {"error null", {R"({"error":null,"choices":[]})"}, true, {"start", "error error provider error"}},
    };
    for (const auto& c : cases) {
        const auto out = decode(c.chunks, c.require);
        EXPECT_EQ(out.record.lines, c.lines) << c.name;
    }
}

TEST(CompletionsChunks, UsageIdsModelAndRawStopReason) {
    // Later values replace earlier ones field by field: "r2" and "m-1-2025" stand because the
    // third chunk names no id or model, and the stop reason survives a chunk without choices.
    const auto out = decode({
        R"({"id":"r1","model":"m-1","usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10},"completion_tokens_details":{"reasoning_tokens":3}},"choices":[]})",
        R"({"id":"r2","model":"m-1-2025","choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})",
        R"({"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":10}},"choices":[]})",
    });
    const auto& m = *out.record.final;
    EXPECT_EQ(m.response_id, "r2");
    EXPECT_EQ(m.response_model, "m-1-2025");
    EXPECT_EQ(m.raw_stop_reason, "stop");
    EXPECT_EQ(m.usage.input, 0u);  // 5 - 10 stops at 0
    EXPECT_EQ(m.usage.cache_read, 10u);
    // The last usage gives no cache_write_tokens, which counts as 0; the 10 of the first usage is
    // not carried over, unlike the reasoning count below.
    EXPECT_EQ(m.usage.cache_write, 0u);
    EXPECT_EQ(m.usage.output, 2u);
    EXPECT_EQ(m.usage.reasoning, 3u);  // kept from the first usage
    EXPECT_TRUE(m.usage.cache_read_available);
    // The total is the sum of the parts after the clamp, 0 + 10 + 2, not the reported 5 + 2.
    EXPECT_EQ(m.usage.total_tokens, 12u);
    // The fixture model's output price is 15 per million tokens, so 2 tokens cost 0.00003.
    EXPECT_DOUBLE_EQ(m.usage.cost.output, 2 * 15.0 / 1e6);

    struct Case {
        std::string usage;
        std::uint64_t input, cache_read, cache_write;
        // Tells "no cache figure sent" from "a cache figure of zero": a null cached_tokens still
        // counts as available, a missing details object does not.
        bool available;
    };
    // Cached tokens are part of prompt_tokens and are taken out of the input: 100 - 30 - 10 = 60.
    // Negative and fractional counts are read as 0.
    const std::vector<Case> cases = {
        {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":10}})", 60, 30, 10, true},
        {R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":null}})", 100, 0, 0, true},
        {R"({"prompt_tokens":100})", 100, 0, 0, false},
        {R"({"prompt_tokens":-1,"completion_tokens":1.5})", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto o = decode({R"({"usage":)" + c.usage + R"(,"choices":[{"delta":{},"finish_reason":"stop"}]})"});
        const auto& u = o.record.final->usage;
        EXPECT_EQ(u.input, c.input) << c.usage;
        EXPECT_EQ(u.cache_read, c.cache_read) << c.usage;
        EXPECT_EQ(u.cache_write, c.cache_write) << c.usage;
        EXPECT_EQ(u.cache_read_available, c.available) << c.usage;
        EXPECT_EQ(u.output, 0u) << c.usage;
    }
}

TEST(CompletionsChunks, ReasoningDetailsMergeIntoTheSignature) {
    // Neighbouring text entries join into one: the texts append to "abc", the empty signature is
    // filled by "S", and "T" does not replace it. Summaries join the same way, the empty format
    // giving way to "g". Encrypted entries stay separate, and the unknown type is dropped.
    const auto out = decode({
        delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"a","signature":""}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"b","signature":"S","id":"i1","format":"f"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"c","signature":"T"},{"type":"unknown"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"E1"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.encrypted","data":"E2"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.summary","summary":"s1","format":""}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.summary","summary":"s2","format":"g","index":0}]})"),
        delta(R"({"content":"done"})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"late"}]})", "\"stop\""),
    });
    // Details open a thinking block but add no thinking text, so there is no thinking_delta and
    // the thinking_end lines finish with a bare blank. The late detail opens block 2 while text
    // block 1 is still open.
    EXPECT_EQ(out.record.lines,
              (V{"start", "thinking_start 0", "thinking_end 0 ", "text_start 1", "text_delta 1 done", "thinking_start 2",
                 "text_end 1 done", "thinking_end 2 ", "done stop"}));
    const std::string first =
        R"([{"type":"reasoning.text","text":"abc","signature":"S","id":"i1","format":"f"},)"
        R"({"type":"reasoning.encrypted","data":"E1"},{"type":"reasoning.encrypted","data":"E2"},)"
        R"({"type":"reasoning.summary","summary":"s1s2","format":"g","index":0}])";
    const auto& content = out.record.final->content;
    EXPECT_EQ(content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature, first);
    // The list is never cleared: the later block carries every detail.
    const std::string second = first.substr(0, first.size() - 1) + R"(,{"type":"reasoning.text","text":"late"}])";
    // The late text is not joined to the "abc" entry, since summaries now stand between them; it
    // becomes a new entry, put in place of the closing bracket that `substr` took off.
    EXPECT_EQ(content[2].get_if<types::ContentBlock::Thinking>()->thinking_signature, second);

    // With no reasoning details, the signature is the name of the member the reasoning came in.
    const auto named = decode({delta(R"({"reasoning_text":"r"})", "\"stop\"")});
    EXPECT_EQ(named.record.final->content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature,
              "reasoning_text");
}

// Chunks read field by field with the pull reader give exactly the events
// and the message of the chunks read as whole documents.
TEST(CompletionsChunks, PullReadingMatchesTheDocumentReading) {
    // Both strings are balanced, so depth alone decides. With the object around them they nest 121
    // and 131 levels deep; the limit lies between.
    const std::string deep_ok = std::string(120, '[') + std::string(120, ']');
    const std::string too_deep = std::string(130, '[') + std::string(130, ']');
    // Each inner list is one whole reply. The rows state no expected result: the document reading
    // is the reference here, and the tests above are what pin actual results for `handle_chunk`.
    const std::vector<std::vector<std::string>> sequences = {
        // Escapes and surrogate pairs in every decoded string, keys included.
        {delta(R"({"con\u0074ent":"a\"b\\c\n\u00e9\ud83d\ude00\/ \u0000"})"),
         R"({"id":"r\u0031","model":"m-\u00e9","choices":[{"delta":{"reasoning":"\t\ud83d\ude00"}}]})",
         delta(R"({"tool_calls":[{"index":0,"id":"c\"1","function":{"name":"r\u00e9ad","arguments":"{\"p\":\"\\ud83d\\ude00\"}"}}]})"),
         delta("{}", R"("tool\u005fcalls")")},
        // Unknown members at every level, nulls, and values of other kinds.
        {R"({"x":{"y":[1,2,{"z":null}]},"id":null,"model":null,"usage":null,"service_tier":null,"choices":[{"x":1,"finish_reason":null,"delta":{"content":null,"reasoning_content":null,"role":"assistant","x":[{}]}}]})",
         R"({"choices":null})", R"({"choices":{}})", R"({"choices":[]})", R"({"choices":["text",{"delta":{"content":"second"}}]})",
         R"({"choices":[{"delta":null}]})", R"({"choices":[{"delta":"text"}]})", R"({"choices":[{"delta":{"content":5}}]})",
         delta(R"({"tool_calls":null,"reasoning_details":null})"), delta(R"({"tool_calls":{"index":0}})"),
         delta(R"({"content":"","reasoning":"","reasoning_text":"r"})"), delta(R"({"content":"ok"})", "\"stop\"")},
        // Repeated keys: the last one counts, at every level.
        {R"({"choices":[{"delta":{"content":"lost"}}],"choices":[{"delta":{"content":"a","content":"b"},"delta":{"content":"c"}}]})",
         R"({"id":"1","id":"2","model":"x","model":"m-1","choices":[{"finish_reason":"stop","finish_reason":"length","delta":{}}]})",
         delta(R"({"tool_calls":[{"index":3,"index":1,"id":"a","id":"b","function":{"name":"n","arguments":"1"},"function":{"name":"m","arguments":"2","arguments":"3"}}]})"),
         R"({"choices":[{"delta":{"content":"d"},"delta":null}]})"},
        // Deep nesting, accepted up to the limit; a chunk past it changes nothing.
        {R"({"x":)" + deep_ok + R"(,"choices":[{"delta":{"content":"deep"}}]})",
         R"({"x":)" + too_deep + R"(,"choices":[{"delta":{"content":"too deep"}}]})",
         delta(R"({"content":"after"})", "\"stop\"")},
        // Text that is not JSON changes nothing, wherever the fault lies.
        {delta(R"({"content":"kept"})"), delta(R"({"content":"cut"})").substr(0, 40), delta(R"({"content":"x"})") + " x",
         delta(R"({"content":"x",})"), R"({"x":"\q","choices":[{"delta":{"content":"bad escape"}}]})",
         "{\"x\":\"\xFF\",\"choices\":[{\"delta\":{\"content\":\"bad utf-8\"}}]}",
         R"({"x":1e400,"choices":[{"delta":{"content":"out of range"}}]})",
         R"({"x":"\udc00","choices":[{"delta":{"content":"lone surrogate"}}]})",
         "{\"choices\":[{\"delta\":{\"content\":\"raw\ncontrol\"}}]}", "", " ", "[DONE]", "\"text\"", "[1]", "42",
         R"({"error":"not json",)", delta(R"({"content":"end"})", "\"stop\"")},
        // Numbers: only a non-negative integer is a tool-call index.
        {delta(R"({"tool_calls":[{"index":-0,"id":"a","function":{"name":"f","arguments":"0"}}]})"),
         delta(R"({"tool_calls":[{"index":1.0,"function":{"arguments":"1"}}]})"),
         delta(R"({"tool_calls":[{"index":18446744073709551615,"id":"b","function":{"name":"g","arguments":"2"}}]})"),
         delta(R"({"tool_calls":[{"index":18446744073709551616,"function":{"arguments":"3"}}]})"),
         delta(R"({"tool_calls":[{"index":-1,"function":{"arguments":"4"}},{"index":"2","function":"f"},7,null]})"),
         delta(R"({"tool_calls":[{"index":2e0,"id":"c","function":{"name":"h","arguments":""}},{"index":5,"function":{"name":null}}]})"),
         R"({"usage":{"prompt_tokens":1e2,"completion_tokens":12,"prompt_tokens_details":{"cached_tokens":-3}},"choices":[]})"},
        // Usage, service tier and reasoning details, read from their own text.
        {R"({"service_tier":"flex","usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30,"cached_tokens":40}},"choices":[]})",
         delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"a","signature":"S"},{"type":"x"}]})"),
         delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"b","text":"c","id":"i"}],"reasoning_details":{}})"),
         delta(R"({"reasoning_details":[{"type":"reasoning.summary","summary":"s"}]})"),
         R"({"usage":5,"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"},
        {R"({"service_tier":"priority","choices":[{"delta":{"content":"x"},"finish_reason":"stop"}],"usage":{"completion_tokens":1000}})"},
        // Error chunks.
        {delta(R"({"content":"partial"})"), R"({"error":{"message":"a","message":"b"},"choices":[{"delta":{"content":"x"}}]})"},
        {R"({"error":{"message":7}})"},
        {R"({"error":{"message":"m"},"error":null})"},
    };
    for (const auto& chunks : sequences) {
        // Some replies carry no finish reason, such as the one with the index numbers, so running
        // both settings compares both ways of ending them.
        for (const bool require : {true, false}) {
            const auto by_document = decode(chunks, require, "openai", handle_chunk_document);
            auto by_pull = decode(chunks, require, "openai", handle_chunk);
            same_fresh_ids(by_pull, by_document);
            std::string seq;
            for (const auto& c : chunks) seq += c + "\n";
            EXPECT_EQ(by_pull.record.lines, by_document.record.lines) << seq;
            // The messages were made at different moments.
            auto final = by_pull.record.final;
            // ASSERT, since the lines below dereference both messages.
            ASSERT_TRUE(final && by_document.record.final) << seq;
            final->timestamp = by_document.record.final->timestamp;
            EXPECT_EQ(final, by_document.record.final) << seq;
            // The event lines do not show whether an error came from a chunk or from the closing
            // step; this comparison does.
            EXPECT_EQ(by_pull.error, by_document.error) << seq;
        }
    }
}

}  // namespace
}  // namespace ralo_ai::api::openai_completions
