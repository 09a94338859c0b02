// The partial-message builder and cost finalisation.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/cost.hpp"
#include "stream_events.hpp"

#include "ralo_runtime/error.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api {
namespace {

using testing::collect;
using types::StopReason;
using V = std::vector<std::string>;

// With input at 1 and output at 2 per million tokens, expected costs can be read straight off the
// token counts. Provider and id are parameters because the usage line and the service tier depend
// on them.
model::Model priced(std::string provider = "acme", std::string id = "m") {
    model::Model m;
    m.id = std::move(id);
    m.api = "openai-completions";
    m.provider = std::move(provider);
    m.cost.input = 1.0;
    m.cost.output = 2.0;
    return m;
}

TEST(PartialBuilder, FreshFinishSendsStartAndDone) {
    auto [sink, stream] = event::EventStream::channel();
    const auto model = priced();
    // The builder gets a copy of the sink here, so the test drops its own below; the other tests
    // move theirs in.
    PartialBuilder b(model, sink);
    { auto drop = std::move(sink); }
    std::move(b).finish(StopReason::Stop, model);
    const auto r = collect(std::move(stream));
    // Finishing without having begun a block still sends the start event before the done event.
    EXPECT_EQ(r.lines, (V{"start", "done stop"}));
    EXPECT_TRUE(r.final->content.empty());
    EXPECT_EQ(r.final->usage.cost.total, 0.0);
}

TEST(PartialBuilder, BlocksIndexesAndToleratedBadIndexes) {
    auto [sink, stream] = event::EventStream::channel();
    const auto model = priced();
    {
        // The inner scope destroys the builder, and the sink it owns, before the stream is
        // collected.
        PartialBuilder b(model, std::move(sink));
        EXPECT_EQ(b.begin_text(), 0u);
        EXPECT_EQ(b.begin_tool_call("c1", "read"), 1u);
        b.append_text(0, "Hi");
        b.append_text(5, "lost");             // no block: event only
        b.end_text(5);                        // content ""
        b.end_tool_call(5);                   // nothing at all
        // The third block begun, so its index is 2: text, tool call and thinking share one
        // numbering.
        const auto th = b.begin_thinking();
        b.append_text(th, "not thinking");   // wrong kind: event only
        b.append_thinking(th, "hmm");
        b.end_thinking(th);
        b.set_text_signature(th, "ignored");  // wrong kind
        // Set after end_thinking and still kept, as the signature check at the end shows.
        // Signatures send no event of their own.
        b.set_thinking_signature(th, "sig");
        // Neither piece is valid JSON alone; the arguments are read from the joined buffer when
        // the call ends.
        b.append_tool_args(1, "{\"a\":");
        b.append_tool_args(1, "1}");
        // Block 0 ends after later blocks have begun and ended, so blocks may overlap. Tool call 1
        // is left open on purpose for finish to end.
        b.end_text(0);
        EXPECT_EQ(b.message().content[2].get_if<types::ContentBlock::Thinking>()->thinking, "hmm");
        // Stop goes in but "done toolUse" comes out, since the message holds a tool call. The open
        // call's end event is sent just before it.
        std::move(b).finish(StopReason::Stop, model);
    }
    const auto r = collect(std::move(stream));
    EXPECT_EQ(r.lines, (V{"start", "text_start 0", "toolcall_start 1 c1 read", "text_delta 0 Hi", "text_delta 5 lost",
                          "text_end 5 ", "thinking_start 2", "text_delta 2 not thinking", "thinking_delta 2 hmm",
                          "thinking_end 2 hmm", "toolcall_delta 1 {\"a\":", "toolcall_delta 1 1}", "text_end 0 Hi",
                          "toolcall_end 1 c1 read {\"a\":1}", "done toolUse"}));
    const auto& thinking = *r.final->content[2].get_if<types::ContentBlock::Thinking>();
    EXPECT_EQ(thinking.thinking_signature, "sig");
}

// Arguments come from the buffer through the truncated-JSON repair; a tool
// call is ended once even when it ended with {} (which still looks open).
TEST(PartialBuilder, ToolArgumentsAndOneEndPerCall) {
    // The pieces streamed for one call and the compact JSON its end event must show.
    struct Case {
        std::vector<std::string> deltas;
        std::string arguments;
    };
    // In order: whole JSON in two pieces; no pieces, which gives an empty object; a string cut
    // short, which is closed and keeps "src/ma"; and text that cannot be repaired, which falls
    // back to an empty object.
    const std::vector<Case> cases = {
        {{"{\"a\":", "1}"}, "{\"a\":1}"},
        {{}, "{}"},
        {{"{\"path\":\"src/ma"}, "{\"path\":\"src/ma\"}"},
        {{"{]"}, "{}"},
    };
    for (const auto& c : cases) {
        auto [sink, stream] = event::EventStream::channel();
        const auto model = priced();
        {
            PartialBuilder b(model, std::move(sink));
            const auto i = b.begin_tool_call("t", "f");
            for (const auto& d : c.deltas) b.append_tool_args(i, d);
            // The call is still open, so fail has to end it before sending the error. The true
            // flag makes the error read "aborted".
            std::move(b).fail("boom", true, model);
        }
        const auto r = collect(std::move(stream));
        // The fixed lines are start, toolcall_start, toolcall_end and the error, plus one line for
        // each delta: two deltas give 6.
        EXPECT_EQ(r.lines.size(), 3 + c.deltas.size() + 1);
        EXPECT_EQ(r.lines[r.lines.size() - 2], "toolcall_end 0 t f " + c.arguments);
        EXPECT_EQ(r.lines.back(), "error aborted boom");
    }
    auto [sink, stream] = event::EventStream::channel();
    const auto model = priced();
    {
        PartialBuilder b(model, std::move(sink));
        const auto first = b.begin_tool_call("a", "f");
        const auto second = b.begin_tool_call("b", "g");
        b.end_tool_call(first, types::Json::object());
        // Ignored entirely: the expected lines hold one end event for this call, with the first
        // arguments.
        b.end_tool_call(first, types::Json::object({{"x", 1}}));  // already ended
        b.append_tool_args(second, "{\"k\":true}");
        // Ends the second call, which was left open. Length is reported unchanged although the
        // message holds tool calls, unlike Stop.
        std::move(b).finish(StopReason::Length, model);
    }
    const auto r = collect(std::move(stream));
    EXPECT_EQ(r.lines, (V{"start", "toolcall_start 0 a f", "toolcall_start 1 b g", "toolcall_end 0 a f {}",
                          "toolcall_delta 1 {\"k\":true}", "toolcall_end 1 b g {\"k\":true}", "done length"}));
}

// Text, thinking and tool-call arguments count together against the bound
// on a reply. Past it the builder ends the call with an error naming the
// bound, keeping what came before, and throws to unwind the adapter, again
// at every later append.
TEST(PartialBuilder, ReplyPastItsBoundEndsTheCall) {
    auto [sink, stream] = event::EventStream::channel();
    const auto model = priced();
    {
        PartialBuilder b(model, std::move(sink));
        // Small enough to be reached exactly by the appends below: 4 bytes of text, 4 of thinking
        // and 2 of arguments.
        b.set_max_reply_bytes(10);
        const auto text = b.begin_text();
        const auto thinking = b.begin_thinking();
        const auto call = b.begin_tool_call("c", "f");
        b.append_text(text, "1234");
        b.append_thinking(thinking, "5678");
        b.append_tool_args(call, "[]");
        // Exactly 10 bytes is still allowed; the eleventh, the "x" below, breaks the bound.
        EXPECT_TRUE(b.active());
        EXPECT_THROW(b.append_tool_args(call, "x"), ralo_runtime::Error);
        EXPECT_FALSE(b.active());
        EXPECT_THROW(b.append_text(text, "y"), ralo_runtime::Error);
    }
    const auto r = collect(std::move(stream));
    // Neither finish nor fail was called, so this closing error came from the builder itself when
    // the bound was passed.
    EXPECT_EQ(r.lines.back(), "error error model reply larger than 10 bytes");
    ASSERT_TRUE(r.final);
    // The "y" appended after the failure is not in the text.
    EXPECT_EQ(r.final->content[0].get_if<types::ContentBlock::Text>()->text, "1234");
    EXPECT_EQ(r.final->content[1].get_if<types::ContentBlock::Thinking>()->thinking, "5678");
}

TEST(PartialBuilder, FailTextAndUsageLine) {
    struct Case {
        std::string provider;
        std::string text;
        bool usage_line;
    };
    // The usage line needs both the exact provider "openai" and the limit code anywhere in the
    // text; "openai-codex" with the same code gets none.
    const std::vector<Case> cases = {
        {"openai", "quota: subscription_sharing_usage_limit_exceeded now", true},
        {"openai", "subscription_sharing_usage_limit_exceeded", true},
        {"openai-codex", "subscription_sharing_usage_limit_exceeded", false},
        {"openai", "other", false},
    };
    for (const auto& c : cases) {
        auto [sink, stream] = event::EventStream::channel();
        const auto model = priced(c.provider);
        PartialBuilder b(model, std::move(sink));
        // With the false flag the stop reason is Error, not the aborted one.
        std::move(b).fail(c.text, false, model);
        const auto r = collect(std::move(stream));
        const std::string expected =
            c.usage_line ? c.text + "\nCheck your ChatGPT usage: https://chatgpt.com/settings/usage" : c.text;
        EXPECT_EQ(r.final->error_message, expected) << c.provider;
        EXPECT_EQ(r.final->stop_reason, StopReason::Error);
    }
}

TEST(PartialBuilder, ServiceTierScalesCosts) {
    // Since the base input price is 1 for the million tokens used, input_cost is also the expected
    // multiplier.
    struct Case {
        std::string provider, model;
        std::vector<std::string> tiers;
        double input_cost;
    };
    // usage: 1M input at $1, 1M output at $2.
    const std::vector<Case> cases = {
        {"openai-codex", "gpt-5.5", {"priority"}, 2.5},
        {"openai", "gpt-5", {"fast"}, 2.0},
        {"openai", "gpt-5", {"flex"}, 0.5},
        {"openai", "gpt-5", {"flex", "default"}, 1.0},
        {"anthropic", "gpt-5.5", {"priority"}, 1.0},
    };
    for (const auto& c : cases) {
        auto [sink, stream] = event::EventStream::channel();
        const auto model = priced(c.provider, c.model);
        PartialBuilder b(model, std::move(sink));
        // Token counts are written straight into the message being built; finish derives the costs
        // and the total from them.
        b.message().usage.input = 1'000'000;
        b.message().usage.output = 1'000'000;
        for (const auto& t : c.tiers) b.set_service_tier(t);
        std::move(b).finish(StopReason::Stop, model);
        const auto r = collect(std::move(stream));
        const auto& cost = r.final->usage.cost;
        EXPECT_DOUBLE_EQ(cost.input, c.input_cost) << c.provider << " " << c.model;
        // Output costs twice the input, so a factor of 2.5 gives 2.5, 5.0 and a total of 7.5. The
        // token total below is not scaled.
        EXPECT_DOUBLE_EQ(cost.output, 2 * c.input_cost);
        EXPECT_DOUBLE_EQ(cost.total, 3 * c.input_cost);
        EXPECT_EQ(r.final->usage.total_tokens, 2'000'000u);
    }
}

TEST(FinalizeCost, TiersAndCacheWrites) {
    model::Model m;
    // Prices per million tokens for input, output, cache read and cache write, with no tiers; each
    // case puts in its own.
    m.cost = {3.0, 15.0, 0.3, 3.75, {}};
    struct Case {
        std::vector<model::ModelCostTier> tiers;
        types::Usage usage;
        types::Cost cost;
        std::uint64_t total_tokens;
    };
    // The one-hour writes are a part of the cache writes, not an addition to them.
    const auto usage = [](std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write,
                          std::uint64_t write1h) {
        types::Usage u;
        u.input = in, u.output = out, u.cache_read = read, u.cache_write = write, u.cache_write_1h = write1h;
        u.cost = {9, 9, 9, 9, 9};  // overwritten
        return u;
    };
    // Applies above 200000 prompt tokens and replaces all four prices.
    const model::ModelCostTier t200{200000, 6.0, 22.5, 0.6, 7.5};
    // The threshold is exclusive: 200000 tokens cost the base 3.0 per million, 200001 cost 6.0 for
    // every token, not just the excess. Cache reads count towards it, so 100000 input plus 150000
    // read reaches the tier. Of 1000 cache writes, 400 one-hour ones cost 6.0, twice the input
    // price, and the other 600 cost 3.75. When the one-hour count exceeds the writes, 400 against
    // 100, the remainder is zero instead of wrapping round, and the token total stays 100.
    const std::vector<Case> cases = {
        {{}, usage(1000000, 500000, 0, 0, 0), {3.0, 7.5, 0, 0, 10.5}, 1500000},
        {{t200}, usage(200000, 0, 0, 0, 0), {0.6, 0, 0, 0, 0.6}, 200000},
        {{t200}, usage(200001, 0, 0, 0, 0), {200001 * 6.0 / 1e6, 0, 0, 0, 200001 * 6.0 / 1e6}, 200001},
        {{t200}, usage(100000, 0, 150000, 0, 0), {0.6, 0, 0.09, 0, 0.6 + 0.09}, 250000},
        // Equal thresholds: the later one; listed high to low: the highest qualifying.
        {{{10, 1, 0, 0, 0}, {10, 2, 0, 0, 0}}, usage(1000000, 0, 0, 0, 0), {2, 0, 0, 0, 2}, 1000000},
        {{{500, 5, 0, 0, 0}, {10, 1, 0, 0, 0}}, usage(1000000, 0, 0, 0, 0), {5, 0, 0, 0, 5}, 1000000},
        {{}, usage(0, 0, 0, 1000, 400), {0, 0, 0, 400 * 6.0 / 1e6 + 600 * 3.75 / 1e6, 0.0024 + 0.00225}, 1000},
        {{}, usage(0, 0, 0, 100, 400), {0, 0, 0, 400 * 6.0 / 1e6, 400 * 6.0 / 1e6}, 100},
        {{}, usage(0, 0, 0, 0, 0), {0, 0, 0, 0, 0}, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        m.cost.tiers = cases[i].tiers;
        // A copy, because finalize_cost writes the costs and the token total into the usage it is
        // given.
        auto u = cases[i].usage;
        finalize_cost(u, m);
        EXPECT_DOUBLE_EQ(u.cost.input, cases[i].cost.input) << i;
        EXPECT_DOUBLE_EQ(u.cost.output, cases[i].cost.output) << i;
        EXPECT_DOUBLE_EQ(u.cost.cache_read, cases[i].cost.cache_read) << i;
        EXPECT_DOUBLE_EQ(u.cost.cache_write, cases[i].cost.cache_write) << i;
        EXPECT_DOUBLE_EQ(u.cost.total, cases[i].cost.total) << i;
        EXPECT_EQ(u.total_tokens, cases[i].total_tokens) << i;
    }
}

}  // namespace
}  // namespace ralo_ai::api
