// Strict JSON reading against plain nlohmann parsing of the same text:
// number-heavy and string-heavy documents (MB/s), and the peak memory of
// parsing a 50 MB document, measured in a child process.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ralo_runtime/json/json.hpp"

namespace {

namespace json = ralo_runtime::json;

// [[int, float, ...], ...] in rows of 16 numbers.
std::string numbers_text(std::size_t bytes) {
    // The fixed seed gives the same document on every run, so results can be compared.
    std::mt19937_64 rng(7);
    std::string out = "[";
    // The size is tested only between rows, so the text passes `bytes` by at most about a row; for
    // 0 the result is "[]".
    while (out.size() < bytes) {
        // The text starts as a lone "[", so a length above 1 means that a row is already there and
        // needs a separator.
        if (out.size() > 1) out += ",\n";
        out += '[';
        for (int i = 0; i < 16; ++i) {
            if (i) out += ',';
            // Odd positions hold integers from -1000000 to 999999 and even ones floats from -5000
            // to 94999.999, eight of each per row. The cast comes before the subtraction because
            // the unsigned generator value would wrap below zero.
            if (i % 2) {
                out += std::to_string(static_cast<std::int64_t>(rng() % 2000000) - 1000000);
            } else {
                out += json::float_text(static_cast<double>(rng() % 100000000) / 1000.0 - 5000.0);
            }
        }
        out += ']';
    }
    return out + "]";
}

// [{"id":"...","role":"...","text":"..."}, ...] with longer prose strings.
std::string strings_text(std::size_t bytes) {
    std::mt19937_64 rng(11);
    // The words are pasted into JSON unescaped, so the last two already carry their backslashes:
    // "\\n" puts a backslash and an n in the text, which the reader must turn into a newline. The
    // accented word adds a two-byte UTF-8 character.
    static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "the", "of", "file", "line",
                                   "tool", "call", "result", "caf\xC3\xA9", "\\n", "\\\"quoted\\\""};
    std::string out = "[";
    std::size_t n = 0;
    while (out.size() < bytes) {
        // Tests the old value of `n` and then raises it, so the first record gets no comma and is
        // named item-1.
        if (n++) out += ",\n";
        out += "{\"id\":\"item-" + std::to_string(n) + "\",\"role\":\"assistant\",\"text\":\"";
        // 20 to 79 words per record.
        const std::size_t words = 20 + rng() % 60;
        for (std::size_t w = 0; w < words; ++w) {
            if (w) out += ' ';
            out += kWords[rng() % std::size(kWords)];
        }
        out += "\"}";
    }
    return out + "]";
}

// 8 << 20 is 8,388,608 bytes, made on the first call and shared by the benchmarks that take this
// text.
const std::string& numbers() {
    static const std::string text = numbers_text(8 << 20);
    return text;
}
const std::string& strings() {
    static const std::string text = strings_text(8 << 20);
    return text;
}

template <const std::string& (*Text)()>
void BM_Strict(benchmark::State& state) {
    // Called before the loop, so generating the text is not timed.
    const std::string& text = Text();
    for (auto _ : state) {
        // The document is destroyed at the end of each pass, so the time covers freeing it as well
        // as building it.
        auto doc = json::parse_document(text);
        benchmark::DoNotOptimize(doc.raw());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <const std::string& (*Text)()>
void BM_StrictNoPositions(benchmark::State& state) {
    const std::string& text = Text();
    json::ParseOptions o;
    // The only difference from BM_Strict, so the gap between the two is what this option costs.
    o.positions = false;
    for (auto _ : state) {
        auto doc = json::parse_document(text, o);
        benchmark::DoNotOptimize(doc.raw());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <const std::string& (*Text)()>
void BM_NlohmannReference(benchmark::State& state) {
    const std::string& text = Text();
    for (auto _ : state) {
        // ordered_json keeps object keys in the order of the text, unlike nlohmann's default type,
        // which sorts them.
        auto v = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Strict<numbers>)->Name("numbers/strict")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictNoPositions<numbers>)->Name("numbers/strict_no_positions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannReference<numbers>)->Name("numbers/nlohmann_reference")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Strict<strings>)->Name("strings/strict")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictNoPositions<strings>)->Name("strings/strict_no_positions")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannReference<strings>)->Name("strings/nlohmann_reference")->Unit(benchmark::kMillisecond);

// A "Name:  123 kB" line of /proc/self/status, in kB.
long status_kb(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    // A result of 0 means that the file could not be opened or that no line matched.
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        // `name` must include the colon, as the number is read right after it; strtol skips the
        // padding and stops at " kB".
        if (std::strncmp(line, name, std::strlen(name)) == 0) kb = std::strtol(line + std::strlen(name), nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

// Peak resident memory added by parsing a 50 MB number-heavy document, in
// MB: measured in a forked child so earlier allocations do not hide it.
template <int Kind>
void BM_PeakMemory50MB(benchmark::State& state) {
    // Built in the parent before the fork, so the child inherits it and it belongs to the baseline
    // rather than to the added memory. Each instantiation has its own copy.
    static const std::string text = numbers_text(50 << 20);
    double added = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // Memory the earlier benchmarks freed goes back to the system,
            // and the peak starts again from here.
            ::malloc_trim(0);
            if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
                std::fputs("5", f);
                std::fclose(f);
            }
            // Read after the trim and the peak reset, as the baseline to subtract from the peak.
            const long before = status_kb("VmRSS:");
            if (Kind == 0) {
                auto doc = json::parse_document(text);
                benchmark::DoNotOptimize(doc.raw());
            } else {
                auto v = nlohmann::ordered_json::parse(text);
                benchmark::DoNotOptimize(v);
            }
            // VmHWM is a high-water mark, so it still shows the parse's peak although the parsed
            // value is already destroyed here.
            const long kb = status_kb("VmHWM:") - before;
            (void)!::write(fds[1], &kb, sizeof kb);
            ::_exit(0);
        }
        ::close(fds[1]);
        // Stays 0 if the child ends without writing: the parent has closed its own write end, so
        // the read meets end of file instead of waiting.
        long kb = 0;
        (void)!::read(fds[0], &kb, sizeof kb);
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        // From kB to MB: a baseline of 200000 kB and a peak of 302400 kB give 102400 kB, shown as
        // 100.
        added = static_cast<double>(kb) / 1024.0;
    }
    state.counters["peak_added_MB"] = added;
}
// One pass is enough, since the result is the memory counter; the reported time also includes the
// fork and the child's setup.
BENCHMARK(BM_PeakMemory50MB<0>)->Name("peak_50MB/strict")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory50MB<1>)->Name("peak_50MB/nlohmann_reference")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
