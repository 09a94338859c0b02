// The secret mask's cost: building its automaton for one API key, for a
// 700-byte session token, and for both with 30 API keys (every 12-byte run
// of each is a pattern), and
// reading 64 KB of reply text through it one-shot and as a stream of small
// deltas, beside a plain copy of the text and one memmem search per secret
// over it (the floor: what looking for the whole secrets, no spelling and no
// piece, costs).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ralo_runtime/secret_mask.hpp"

namespace {

std::vector<std::string> secrets() {
    std::vector<std::string> out;
    std::uint32_t x = 7;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto random_text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) {
            x = x * 1103515245u + 12345u;
            s += kAlphabet[(x >> 16) % 64];
        }
        return s;
    };
    out.push_back("IQoJb3JpZ2luX2Vj" + random_text(684));
    for (int i = 0; i < 30; ++i) out.push_back("sk-proj-" + random_text(48));
    return out;
}

std::string prose(std::size_t bytes) {
    static const char* kWords[] = {"the", "file", "was", "read", "and", "then", "written", "again,", "with",
                                   "a", "small", "change", "to", "its", "header.", "\"quoted\"", "path/to/x",
                                   "caf\xC3\xA9", "42", "\\n"};
    std::string out;
    std::uint32_t x = 3;
    while (out.size() < bytes) {
        x = x * 1103515245u + 12345u;
        out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
        out += ' ';
    }
    return out;
}

ralo_runtime::SecretMask built_mask() {
    ralo_runtime::SecretMask mask;
    for (const auto& s : secrets()) mask.add(s);
    (void)mask.apply("x");
    return mask;
}

void BM_BuildMask(benchmark::State& state) {
    const auto all = secrets();
    for (auto _ : state) {
        ralo_runtime::SecretMask mask;
        for (const auto& s : all) mask.add(s);
        benchmark::DoNotOptimize(mask.apply("x"));
    }
}
BENCHMARK(BM_BuildMask)->Unit(benchmark::kMillisecond);

// What each model call of one API key pays before its first delta.
void BM_BuildOneKey(benchmark::State& state) {
    const std::string key = secrets()[1];
    for (auto _ : state) {
        ralo_runtime::SecretMask mask;
        mask.add(key);
        benchmark::DoNotOptimize(mask.apply("x"));
    }
}
BENCHMARK(BM_BuildOneKey)->Unit(benchmark::kMicrosecond);

// The same for the 700-byte session token alone.
void BM_BuildSessionToken(benchmark::State& state) {
    const std::string token = secrets()[0];
    for (auto _ : state) {
        ralo_runtime::SecretMask mask;
        mask.add(token);
        benchmark::DoNotOptimize(mask.apply("x"));
    }
}
BENCHMARK(BM_BuildSessionToken)->Unit(benchmark::kMicrosecond);

void BM_ApplyOneShot(benchmark::State& state) {
    const auto mask = built_mask();
    const std::string text = prose(64 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(mask.apply(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyOneShot)->Unit(benchmark::kMicrosecond);

void BM_ApplyStreamed(benchmark::State& state) {
    const auto mask = built_mask();
    const std::string text = prose(64 * 1024);
    for (auto _ : state) {
        ralo_runtime::SecretStream stream(mask);
        std::size_t shown = 0;
        for (std::size_t at = 0; at < text.size(); at += 20) shown += stream.feed(text.substr(at, 20)).size();
        shown += stream.finish().size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyStreamed)->Unit(benchmark::kMicrosecond);

// A reply's blocks read as one text: the same deltas, a new part every
// 4 KB (thinking, text, a tool call's arguments in turn).
void BM_ApplyStreamedInParts(benchmark::State& state) {
    const auto mask = built_mask();
    const std::string text = prose(64 * 1024);
    for (auto _ : state) {
        ralo_runtime::SecretStream stream(mask);
        std::size_t shown = 0;
        for (std::size_t at = 0; at < text.size(); at += 20) {
            if (at % 4096 < 20) stream.begin_part(at / 4096);
            for (const auto& p : stream.feed_parts(text.substr(at, 20))) shown += p.text.size();
        }
        for (const auto& p : stream.finish_parts()) shown += p.text.size();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ApplyStreamedInParts)->Unit(benchmark::kMicrosecond);

void BM_FloorCopyAndSearch(benchmark::State& state) {
    const auto all = secrets();
    const std::string text = prose(64 * 1024);
    for (auto _ : state) {
        std::string copy = text;
        std::size_t found = 0;
        for (const auto& s : all) found += memmem(copy.data(), copy.size(), s.data(), s.size()) != nullptr;
        benchmark::DoNotOptimize(copy);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorCopyAndSearch)->Unit(benchmark::kMicrosecond);

}  // namespace
