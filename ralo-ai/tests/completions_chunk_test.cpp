// Chat-completions chunks applied to the builder, and the closing step.

#include "ralo_ai/api/openai_completions.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::openai_completions {
namespace {

using V = std::vector<std::string>;

// What one decode() run leaves behind: the events as text lines with the final message, and the
// error text if there was one.
struct Decoded {
    testing::CallRecord record;
    std::optional<std::string> error;  // of the first error chunk
};

// Feeds the chunks as the adapter does: an error chunk fails the call,
// otherwise the closing step ends it.
Decoded decode(const std::vector<std::string>& chunks, bool require_finish_reason = true,
               std::string provider = "acme") {
    auto [sink, stream] = event::EventStream::channel();
    const auto model = testing::completions_model("https://acme.test", std::move(provider));
    Decoded out;
    {
        // The inner scope ends the builder, and the sink it took over, before the stream is
        // collected below.
        PartialBuilder builder(model, std::move(sink));
        builder.start();
        DecodeState state;
        for (const auto& c : chunks) {
            // handle_chunk() returns a text only for an error chunk; stopping there leaves the
            // chunks after it unapplied.
            out.error = handle_chunk(c, builder, state);
            if (out.error) break;
        }
        if (out.error) {
            std::move(builder).fail(*out.error, false, model);
        } else {
            // The closing step consumes builder and state. It also reports a missing finish reason
            // when one is required.
            finish(std::move(builder), std::move(state), model, require_finish_reason);
        }
    }
    out.record = testing::collect(std::move(stream));
    return out;
}

// Wraps a delta object in a whole chunk. The finish argument is pasted in as raw JSON, so a string
// must bring its own quotes, while the default gives a JSON null.
std::string delta(const std::string& json, const std::string& finish = "null") {
    return R"({"id":"r1","model":"m-1","choices":[{"index":0,"delta":)" + json + R"(,"finish_reason":)" + finish +
           "}]}";
}

// Compares the whole list of event lines, so an extra, missing or reordered event fails as much as
// a wrong one.
TEST(CompletionsChunks, EventSequences) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        bool require = true;
        V lines;
    };
    // A block keeps the number it got at its start. In the second case reasoning takes 0, text 1
    // and the renewed reasoning 2, yet "y" still goes to text 1, which stayed open. Tool arguments
    // are joined per index: {"pa and th":1} give {"path":1}, empty arguments send no delta, and
    // the later id "other" is ignored. Arguments cut off as {"a":[1, are completed to {"a":[1]}.
    // An error chunk ends the stream without a text_end, and an error that is a string or null is
    // reported as "provider error".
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

// The id, model and finish reason come from the latest chunk that carries them: the third chunk
// has none, so those of the second stay.
TEST(CompletionsChunks, UsageIdsModelAndRawStopReason) {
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
    // Unlike the reasoning count, the 10 cache writes of the first usage do not survive a later
    // usage that leaves them out.
    EXPECT_EQ(m.usage.cache_write, 0u);
    EXPECT_EQ(m.usage.output, 2u);
    EXPECT_EQ(m.usage.reasoning, 3u);  // kept from the first usage
    EXPECT_TRUE(m.usage.cache_read_available);
    // 0 input + 10 cache read + 0 cache write + 2 output; the 3 reasoning tokens are not added on
    // top.
    EXPECT_EQ(m.usage.total_tokens, 12u);
    // The test model charges 15 per million output tokens, so 2 tokens cost 0.00003.
    EXPECT_DOUBLE_EQ(m.usage.cost.output, 2 * 15.0 / 1e6);

    struct Case {
        std::string usage;
        std::uint64_t input, cache_read, cache_write;
        bool available;
    };
    // Input is what remains of the prompt after both cache counts: 100 - 30 - 10 = 60. A
    // cached_tokens key marks the cache count as available even when it is null; a usage without
    // the key does not. Negative and fractional counts read as 0.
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
        // Holds for each row: the first three have no completion_tokens, and the last has 1.5.
        EXPECT_EQ(u.output, 0u) << c.usage;
    }
}

// Neighbouring text details merge into one entry, and so do neighbouring summaries, while
// encrypted ones stay apart. The first non-empty signature wins, so "S" stays when "T" arrives;
// id, format and index are filled in by the fragment that brings them. The detail of type
// "unknown" is dropped.
TEST(CompletionsChunks, ReasoningDetailsMergeIntoTheSignature) {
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
    // Details open a thinking block but send no delta, which is why both thinking_end lines have
    // empty text. Content ends thinking block 0, the late detail opens block 2 while text block 1
    // is still open, and the closing step ends the text first.
    EXPECT_EQ(out.record.lines,
              (V{"start", "thinking_start 0", "thinking_end 0 ", "text_start 1", "text_delta 1 done", "thinking_start 2",
                 "text_end 1 done", "thinking_end 2 ", "done stop"}));
    const std::string first =
        R"([{"type":"reasoning.text","text":"abc","signature":"S","id":"i1","format":"f"},)"
        R"({"type":"reasoning.encrypted","data":"E1"},{"type":"reasoning.encrypted","data":"E2"},)"
        R"({"type":"reasoning.summary","summary":"s1s2","format":"g","index":0}])";
    const auto& content = out.record.final->content;
    // Positions in the content list equal the block numbers in the events: 0 and 2 are thinking, 1
    // is the text.
    EXPECT_EQ(content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature, first);
    // The list is never cleared: the later block carries every detail.
    const std::string second = first.substr(0, first.size() - 1) + R"(,{"type":"reasoning.text","text":"late"}])";
    // The expected list is the first one with its closing bracket cut off and one entry added.
    // "late" stays an entry of its own because a summary, not a text detail, comes right before
    // it.
    EXPECT_EQ(content[2].get_if<types::ContentBlock::Thinking>()->thinking_signature, second);

    // Without details the signature is the name of the field the reasoning came in.
    const auto named = decode({delta(R"({"reasoning_text":"r"})", "\"stop\"")});
    EXPECT_EQ(named.record.final->content[0].get_if<types::ContentBlock::Thinking>()->thinking_signature,
              "reasoning_text");
}

}  // namespace
}  // namespace ralo_ai::api::openai_completions
