// The token estimate of a request as a conversation grows. The count of a
// request is the last reply's reported usage plus the estimates of what
// came after it (estimate_context_tokens), so its cost per request is that
// of the new messages and stays flat however many came before; beside it,
// as a reference, the sum of every message's estimate (what a count with
// no usage does), which grows with the conversation. And the per-message
// first guess, per kind of text: its cost is linear in the bytes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ralo_coding/compaction/compaction.hpp"

namespace {

using ralo_agent::message::AgentMessage;

AgentMessage result_of(std::string text, std::int64_t i) {
    ralo_ai::types::ToolResultMessage r;
    r.tool_call_id = "call_" + std::to_string(i);
    r.tool_name = "bash";
    r.content = {ralo_ai::types::ContentBlock::text(std::move(text))};
    r.timestamp = i;
    return AgentMessage(std::move(r));
}

AgentMessage reply_with_usage(std::int64_t i) {
    auto reply = ralo_ai::types::AssistantMessage::empty("openai-completions", "p", "m");
    reply.stop_reason = ralo_ai::types::StopReason::Stop;
    reply.content = {ralo_ai::types::ContentBlock::text("Done with that step.")};
    reply.usage.input = static_cast<std::uint64_t>(1000 * i);
    reply.timestamp = i;
    return AgentMessage(std::move(reply));
}

std::string text_kind(int kind, std::size_t bytes) {
    static const char* units[] = {"The engine reads the file and writes a short answer. ",
                                  "\xe6\x96\x87\xe4\xbb\xb6\xe3\x82\x92\xe8\xaa\xad\xe3\x82\x80\xe3\x80\x82",
                                  R"({"id":17,"name":"ab","ok":true,"v":[1,2,3]},)", "a[i]=b[j]^(c<<2)|~d;"};
    std::string out;
    if (kind == 4) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::uint32_t x = 1; out.size() < bytes; x = x * 1103515245u + 12345u) out += alphabet[(x >> 16) % 64];
        return out;
    }
    while (out.size() < bytes) out += units[kind];
    return out;
}

// A conversation of `n` turns (a tool result of 4 KB and a reply with
// usage each), then one new result: what the next request adds.
std::vector<AgentMessage> conversation(std::int64_t n) {
    std::vector<AgentMessage> out;
    for (std::int64_t i = 0; i < n; ++i) {
        out.push_back(result_of(text_kind(static_cast<int>(i % 5), 4096), 2 * i));
        out.push_back(reply_with_usage(2 * i + 1));
    }
    out.push_back(result_of(text_kind(4, 4096), 2 * n));
    return out;
}

void BM_RequestCountAfterUsage(benchmark::State& state) {
    const auto messages = conversation(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(ralo_coding::compaction::estimate_context_tokens(messages, 1.5));
}
BENCHMARK(BM_RequestCountAfterUsage)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Reference: every message estimated, as with no usage reported.
void BM_EveryMessageEstimated(benchmark::State& state) {
    const auto messages = conversation(state.range(0));
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (const auto& m : messages) total += ralo_coding::compaction::estimate_message_tokens(m);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_EveryMessageEstimated)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The first guess of 64 KB of one kind of text: 0 English, 1 CJK, 2 JSON,
// 3 dense code, 4 base64.
void BM_FirstGuess(benchmark::State& state) {
    const auto message = result_of(text_kind(static_cast<int>(state.range(0)), 65536), 0);
    for (auto _ : state) benchmark::DoNotOptimize(ralo_coding::compaction::estimate_message_tokens(message));
    state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_FirstGuess)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
