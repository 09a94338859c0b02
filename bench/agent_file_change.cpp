// Changing a file as the write and edit tools do, for one line changed in
// the middle of a 10 KB, 1 MB, 5 MB and 60 MB file: an ordinary file (one
// name: replaced by a new file, synced once and renamed over it) and a file
// with a second name (changed in place, with a synced copy of the old bytes
// from the first changed one kept in the engine's folder until the new
// content is synced); beside the same change by `sed -i` (a new file
// renamed over the old, unsynced) and by a synced temporary file renamed
// over the old one (its folder synced too), the references. Files live in
// the temporary folder; the engine's folder is in a temporary home on the
// same disk. Each case runs idle, and beside a writer that writes and syncs
// 1 MB at a time to another file of the same disk all along (as
// `dd ... conv=fsync` does). One more case puts the 10 KB file in a folder
// of 100,000 files.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ralo_agent/tools/file_write.hpp"
#include "ralo_runtime/fs.hpp"

namespace {

std::string content(std::size_t bytes) {
    std::string s;
    for (std::size_t i = 0; s.size() < bytes; ++i) s += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    return s;
}

// The file's content and the new one, the two alternated between rounds.
std::pair<std::string, std::string> texts(std::size_t bytes) {
    std::string a = content(bytes);
    std::string b = a;
    const std::size_t at = b.find("value_", b.size() / 2);
    b.replace(at, 6, "renamed_");
    return {a, b};
}

// A writer that writes and syncs 1 MB at a time to a file of its own in
// `dir` until it is stopped.
class FsyncWriter {
public:
    explicit FsyncWriter(const std::filesystem::path& dir) : path_(dir / "writer.bin") {
        thread_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const std::string block(1 << 20, 'w');
            for (int i = 0; !stop_; ++i) {
                if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % 64) << 20) < 0) break;
                ::fsync(fd);
            }
            ::close(fd);
        });
    }
    ~FsyncWriter() {
        stop_ = true;
        thread_.join();
        ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One benchmark's file, in a folder of its own, with its content and the new
// one; it starts synced, so that no round pays for writing it. The engine's
// folder lives in a home of its own.
struct Round {
    std::pair<std::string, std::string> ab;
    ralo_runtime::TempDir dir;
    std::filesystem::path path;
    std::optional<FsyncWriter> writer;

    explicit Round(const benchmark::State& state, bool linked = false)
        : ab(texts(static_cast<std::size_t>(state.range(0)) << 10)),
          dir(ralo_runtime::TempDir::create("ralo-bench-change-")),
          path(dir.path() / "f.txt") {
        ::setenv("HOME", dir.path().c_str(), 1);
        ralo_runtime::write_file_atomic(path, ab.first, 0644);
        if (linked) std::filesystem::create_hard_link(path, dir.path() / "other-name.txt");
        if (state.range(1) == 1) writer.emplace(dir.path());
        if (state.range(1) == 2) {
            for (int i = 0; i < 100000; ++i) {
                const std::string p = (dir.path() / ("n" + std::to_string(i) + ".txt")).string();
                ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            }
        }
    }
};

// The changes are made on a thread other than the process's first, as the
// tools make them on the engine's blocking pool (on the first thread the
// look at who writes the file is made from a thread of its own).
void change(benchmark::State& state, bool linked) {
    const Round r(state, linked);
    const auto& [a, b] = r.ab;
    std::thread worker([&] {
        bool flip = false;
        for (auto _ : state) {
            const std::string& from = flip ? b : a;
            const std::string& to = flip ? a : b;
            ralo_agent::tools::file_write::replace_contents(r.path, to,
                                                            ralo_agent::tools::file_write::read_before(from));
            flip = !flip;
        }
    });
    worker.join();
}

void BM_Renamed(benchmark::State& state) { change(state, false); }

void BM_InPlace(benchmark::State& state) { change(state, true); }

void BM_SedInPlace(benchmark::State& state) {
    const Round r(state);
    for (auto _ : state) {
        const std::string command = "sed -i '1s/0/0/' '" + r.path.string() + "'";
        if (std::system(command.c_str()) != 0) return state.SkipWithError("sed failed");
    }
}

void BM_SyncedRename(benchmark::State& state) {
    const Round r(state);
    const auto& [a, b] = r.ab;
    bool flip = false;
    for (auto _ : state) {
        ralo_runtime::write_file_atomic(r.path, flip ? a : b, 0644);
        flip = !flip;
    }
}

// KB, then 0 idle, 1 beside the syncing writer, 2 in a folder of 100,000
// files.
void cases(benchmark::internal::Benchmark* b) {
    for (const int load : {0, 1})
        for (const int kb : {10, 1024, 5120, 61440}) b->Args({kb, load});
    b->Args({10, 2});
    b->ArgNames({"KB", "load"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Renamed)->Apply(cases);
BENCHMARK(BM_InPlace)->Apply(cases);
BENCHMARK(BM_SedInPlace)->Apply(cases);
BENCHMARK(BM_SyncedRename)->Apply(cases);
