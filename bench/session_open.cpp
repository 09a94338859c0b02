// Opening a 10,000-entry session file and building the context of its
// current branch, beside a reference: the same file's lines only parsed as
// plain JSON values.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "ralo_coding/session/manager.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"

// Heap accounting through the global allocation functions, switched on for
// one untimed open-and-build so its peak is told apart from the memory the
// set-up holds; the timed runs only pay for a flag test.
namespace {
// Both counting paths test this flag with a relaxed load: it only switches the counting and
// publishes no other data.
std::atomic<bool> g_heap_counting{false};
// Signed because it can drop below zero: a block obtained while counting was off still subtracts
// its size when freed while counting is on.
std::atomic<std::int64_t> g_heap_live{0};
std::atomic<std::int64_t> g_heap_peak{0};

void* counted_alloc(std::size_t n) {
    // malloc(0) may return null, so a zero-byte request asks for one byte and null can only mean
    // failure.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (g_heap_counting.load(std::memory_order_relaxed)) {
        // The usable size, not `n`, is counted because counted_free can ask for the same figure
        // from the pointer alone, so each block adds and subtracts equal amounts.
        const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
        // fetch_add returns the value before the addition, so `size` is added again to get the new
        // total.
        const std::int64_t live = g_heap_live.fetch_add(size) + size;
        std::int64_t peak = g_heap_peak.load();
        // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
        // thread has recorded one at least as high.
        while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    // The size has to be read before std::free, while the block still exists.
    if (g_heap_counting.load(std::memory_order_relaxed))
        g_heap_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore their size argument, but must be replaced too so that every block from
// counted_alloc goes back through counted_free.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using ralo_coding::session::manager::SessionManager;
using ralo_agent::message::AgentMessage;

constexpr int kEntries = 10000;

// A session of user prompts, assistant replies with a tool call, and tool
// results of about a kilobyte, with a compaction near the end.
std::filesystem::path make_session_file(const std::filesystem::path& dir) {
    // Only this session's header is used; the entries are built by hand below and written after
    // it.
    auto m = SessionManager::in_memory("/work/project");
    std::vector<ralo_coding::session::entry::SessionEntry> entries;
    std::optional<std::string> parent;
    const auto add = [&](ralo_coding::session::entry::SessionEntry::Kind kind) {
        ralo_coding::session::entry::SessionEntry e{
            {ralo_coding::session::entry::new_entry_id(), parent, ralo_coding::session::entry::iso_now()},
            std::move(kind),
            ralo_runtime::json::Value::object()};
        // Each entry names the one before it as parent, giving a single unbranched chain; the id
        // is taken before `e` is moved away.
        parent = e.id();
        entries.push_back(std::move(e));
    };
    const std::string output(1000, 'o');
    // Each pass adds three entries (prompt, assistant reply, tool result), with the call and its
    // result joined by the id "call_<i>".
    for (int i = 0; entries.size() < kEntries; ++i) {
        add(ralo_coding::session::entry::MessageEntry{AgentMessage::user("Please look at file " + std::to_string(i), i)});
        auto a = ralo_ai::types::AssistantMessage::empty("openai-responses", "openai", "gpt-5");
        a.content = {ralo_ai::types::ContentBlock::text("Reading it now."),
                     ralo_ai::types::ToolCall{"call_" + std::to_string(i), "read",
                                              ralo_runtime::json::parse(R"({"path":"src/main.cpp"})"), std::nullopt}};
        a.usage.input = 1000;
        a.usage.output = 50;
        a.usage.total_tokens = 1050;
        add(ralo_coding::session::entry::MessageEntry{std::move(a)});
        ralo_ai::types::ToolResultMessage r;
        r.tool_call_id = "call_" + std::to_string(i);
        r.tool_name = "read";
        r.content = {ralo_ai::types::ContentBlock::text(output)};
        r.timestamp = i;
        add(ralo_coding::session::entry::MessageEntry{std::move(r)});
        // Tested after each whole turn, so it matches only because 9,900 is a multiple of three:
        // turn 3,300 ends there. With another entry count the compaction could be left out
        // silently.
        if (entries.size() == kEntries - 100) {
            add(ralo_coding::session::entry::CompactionEntry{"summary of the work so far", 90000, std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt});
        }
    }
    // Cuts any overshoot of the last turn. With the present numbers nothing is cut: 9,900 entries,
    // one compaction and 33 more turns make exactly 10,000.
    entries.erase(entries.begin() + kEntries, entries.end());
    std::string text = m.header().to_line() + "\n";
    for (const auto& e : entries) {
        e.append_line(text);
        text += '\n';
    }
    const auto path = dir / "session.jsonl";
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// `dir` must stay declared before `path`, whose initializer writes the session into that folder.
struct BenchFile {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-bench-session-");
    std::filesystem::path path = make_session_file(dir.path());
};

const BenchFile& bench_file() {
    // Built on the first call and shared by both benchmarks, so they read the same bytes.
    static const BenchFile file;
    return file;
}

void BM_SessionOpenAndContext(benchmark::State& state) {
    // Fetched before counting starts, so generating the file stays out of the peak.
    const auto& file = bench_file();
    // The most heap one open-and-build holds at once.
    g_heap_live.store(0);
    // Both totals start from zero on every call, since the library may run this function several
    // times while choosing an iteration count.
    g_heap_peak.store(0);
    g_heap_counting.store(true);
    {
        // The session and its context are alive together here, so the peak covers both along with
        // any temporary memory used to make them.
        auto m = SessionManager::open(file.path);
        const auto ctx = m.build_session_context();
        benchmark::DoNotOptimize(ctx);
    }
    g_heap_counting.store(false);
    const double peak_mib = static_cast<double>(g_heap_peak.load()) / (1024.0 * 1024.0);

    std::size_t messages = 0;
    for (auto _ : state) {
        auto m = SessionManager::open(file.path);
        const auto ctx = m.build_session_context();
        messages = ctx.messages.size();
        benchmark::DoNotOptimize(ctx);
    }
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file.path)) / (1024.0 * 1024.0);
    state.counters["context_messages"] = static_cast<double>(messages);
    state.counters["peak_heap_MiB"] = peak_mib;
}
BENCHMARK(BM_SessionOpenAndContext)->Unit(benchmark::kMillisecond);

// Reference: read the file and parse each line as a plain JSON value.
void BM_ReferenceParseLines(benchmark::State& state) {
    const auto& file = bench_file();
    for (auto _ : state) {
        // Opened inside the loop, so each iteration pays for reading the file as well as parsing
        // it.
        std::ifstream in(file.path, std::ios::binary);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            auto v = ralo_runtime::json::parse(line);
            benchmark::DoNotOptimize(v);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReferenceParseLines)->Unit(benchmark::kMillisecond);

}  // namespace
