// Decoding a large recorded chat-completions stream, read 16 KiB at a time:
// a plain newline scan over the bytes (the practical limit), the SSE parser
// alone, and the whole path from bytes through the parser, JSON and the
// partial-message builder into queued assistant events.

#include <benchmark/benchmark.h>

#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/sse.hpp"
#include "ralo_ai/stream_options.hpp"

#include "ralo_runtime/runtime.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace ralo_ai;

// The benchmarks step through the body in blocks of this size regardless of line ends, so a line
// may be split over two reads and the SSE parser has to carry its first part over to the next
// feed.
constexpr std::size_t kRead = 16 * 1024;
// 52,428,800 bytes, as a lower bound: recorded_body tests the size only between rounds, so the
// body runs over by up to one round plus the closing chunks.
constexpr std::size_t kTarget = 50 * 1024 * 1024;

// `delta` and `finish` are pasted in as raw JSON, so a string value must bring its own quotes,
// while the default is a bare null. The blank line at the end is what closes an SSE event.
std::string chunk_line(std::size_t n, const std::string& delta, const char* finish = "null") {
    return "data: {\"id\":\"chatcmpl-9xK2mQ7pZrT4vN8bW1cY3dF6gH0j\",\"object\":\"chat.completion.chunk\","
           "\"created\":1718000000,\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_4f0b692a78\","
           "\"choices\":[{\"index\":0,\"delta\":" +
           delta + ",\"logprobs\":null,\"finish_reason\":" + finish + "}],\"usage\":null,\"n\":" +
           std::to_string(n) + "}\n\n";
}

// Reasoning, then text (ASCII and multi-byte words), then tool-call argument
// fragments of several calls, as providers send them; at least 50 MB.
const std::string& recorded_body() {
    // Built on the first call and then shared; the benchmarks fetch it before their loops, so
    // generating it is not timed.
    static const std::string body = [] {
        // Nine entries, matching the `i % 9` below; change both together.
        const char* words[] = {" the", " file", " é", " 日本語", " function", " returns", " a", " value", ","};
        std::string b;
        std::size_t n = 0;
        b += chunk_line(n++, R"({"role":"assistant","content":""})");
        while (b.size() < kTarget) {
            for (int i = 0; i < 200; ++i) {
                b += chunk_line(n++, std::string(R"({"reasoning_content":")") + words[i % 9] + "\"}");
            }
            for (int i = 0; i < 600; ++i) b += chunk_line(n++, std::string(R"({"content":")") + words[i % 9] + "\"}");
            // A line that starts with a colon is an SSE comment, so the parser has to pass over it
            // without producing data.
            b += ": keep-alive\n\n";
            for (int call = 0; call < 3; ++call) {
                // The chunk number doubles as the call's index, which keeps it unique over the
                // whole body: in the first round the calls get 801, 862 and 923, as each takes 61
                // chunks.
                const std::size_t index = n;
                b += chunk_line(n++, R"({"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":"call_)" +
                                         std::to_string(index) +
                                         R"(","type":"function","function":{"name":"edit","arguments":""}}]})");
                // The fragments carry the index but no id or name, so the decoder can match them
                // to their call only by that index.
                for (int i = 0; i < 60; ++i) {
                    b += chunk_line(n++, R"({"tool_calls":[{"index":)" + std::to_string(index) +
                                             R"(,"function":{"arguments":"{\"path\\\":\"src/x)" + std::to_string(i) +
                                             R"(.cpp\","}}]})");
                }
            }
        }
        b += chunk_line(n++, "{}", "\"tool_calls\"");
        // Usage comes after the finish reason, in a chunk with no choices, so a decoder that
        // stopped at the finish reason would miss it.
        b += "data: {\"id\":\"chatcmpl-9x\",\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":"
             "90000,\"prompt_tokens_details\":{\"cached_tokens\":1000}}}\n\n";
        b += "data: [DONE]\n\n";
        return b;
    }();
    return body;
}

void BM_NewlineScan(benchmark::State& state) {
    const std::string& body = recorded_body();
    std::size_t lines = 0;
    for (auto _ : state) {
        // Reset on each pass, because the counter below is iteration-invariant: the library
        // multiplies one pass's count by the number of iterations.
        lines = 0;
        for (std::size_t pos = 0; pos < body.size(); pos += kRead) {
            const char* p = body.data() + pos;
            const char* end = p + std::min(kRead, body.size() - pos);
            // After a newline in the block's last byte `p` equals `end`; memchr then searches zero
            // bytes and returns null, which ends the loop.
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
                ++lines;
                ++p;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// Counts the events as the decode path receives them: each one lent by the
// parser for the call.
class CountEvents final : public sse::SseSink {
public:
    void on_event(const sse::SseEvent& event) override {
        ++events;
        // Marks the event's data pointer as used, so the compiler cannot drop the work that
        // produced it.
        benchmark::DoNotOptimize(event.data.data());
    }
    std::size_t events = 0;
};

void BM_SseParser(benchmark::State& state) {
    const std::string& body = recorded_body();
    std::size_t events = 0;
    for (auto _ : state) {
        // A fresh parser for each pass, so no partial line or event is carried over from the end
        // of the previous one.
        sse::SseParser parser;
        CountEvents count;
        for (std::size_t pos = 0; pos < body.size(); pos += kRead) {
            parser.feed(std::string_view(body).substr(pos, kRead), count);
        }
        events = count.events;
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
}

// Takes the stream by pointer, so the caller must keep it alive until the task ends; block_on does
// so by waiting for it.
ralo_runtime::Task<std::size_t> count_events(event::EventStream* stream) {
    std::size_t n = 0;
    while (co_await stream->next()) ++n;
    co_return n;
}

void BM_WholePath(benchmark::State& state) {
    const std::string& body = recorded_body();
    model::Model m;
    m.id = "gpt-4o";
    m.api = "openai-completions";
    m.provider = "openai";
    m.base_url = "https://api.openai.com/v1";
    m.cost.input = 2.5;
    m.cost.output = 10.0;
    const auto call = std::make_shared<stream::Call>(stream::Call{m, {}, {}});
    std::size_t events = 0;
    bool done = false;
    for (auto _ : state) {
        auto [sink, receiver] = event::EventStream::channel();
        {
            // The inner block makes the builder, adapter and reader end before the timer is
            // paused, so destroying them counts as measured work.
            api::PartialBuilder builder(call->model, std::move(sink));
            auto adapter = api::openai_completions::make_adapter(call);
            adapter->accepted(builder);
            api::SseBodyReader reader;
            api::StepAnswer answer;
            // The condition is tested before the first feed, so a fresh StepAnswer has to be
            // Continue. Any other answer ends the reading early and is handed on to conclude.
            for (std::size_t pos = 0; pos < body.size() && answer.kind == api::StepAnswer::Kind::Continue; pos += kRead) {
                answer = reader.feed(std::string_view(body).substr(pos, kRead), *adapter, builder);
            }
            api::conclude(std::move(answer), builder, *adapter, call->model);
        }
        // Counting the queued events is not part of the measured work.
        state.PauseTiming();
        events = ralo_runtime::block_on(count_events(&receiver));
        // Must be read before the receiver is moved away below. Each pass overwrites it, so the
        // check after the loop sees the last pass.
        done = receiver.terminal_message() && receiver.terminal_message()->stop_reason == types::StopReason::ToolUse;
        { auto drop = std::move(receiver); }
        // The receiver was moved into a local that has already ended, so freeing what it held
        // falls in the paused part too.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
    // Guards the figures: a decode that broke off or ended for another reason is reported as an
    // error, not as a fast result.
    if (!done) state.SkipWithError("the stream did not end with toolUse");
}

BENCHMARK(BM_NewlineScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePath)->Unit(benchmark::kMillisecond);

}  // namespace
