#include "ralo_coding/session/stowed_entries.hpp"

#include "ralo_runtime/json/error.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace ralo_coding::session::stowed_entries {

using entry::SessionEntry;

namespace {

// The pieces the compressed bytes are read back in, and the first room
// the mapping is made with (it doubles as it fills).
constexpr std::size_t kPieceBytes = 64 * 1024;

// Speed before size: a session is put away as it closes, and the lines of
// a conversation shrink to a third or less even so.
constexpr int kLevel = Z_BEST_SPEED;

// One for each thread that puts sessions away, made once and reset for
// each session: its state (a quarter of a megabyte) is never freed, so
// freeing it never raises the allocator's mapping threshold.
class Deflater {
public:
    static Deflater& for_this_thread() {
        thread_local Deflater deflater;
        if (deflateReset(&deflater.z_) != Z_OK) throw std::bad_alloc();
        return deflater;
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&z_); }

    template <class Out>
    void feed(std::string_view bytes, Out& out) {
        run(bytes, Z_NO_FLUSH, out);
    }
    template <class Out>
    void finish(Out& out) {
        run({}, Z_FINISH, out);
    }

private:
    template <class Out>
    void run(std::string_view bytes, int flush, Out& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            if (out.room_size() == 0) out.reserve_more(kPieceBytes);
            const std::size_t room = std::min<std::size_t>(out.room_size(), UINT32_MAX);
            z_.next_out = reinterpret_cast<Bytef*>(out.room());
            z_.avail_out = static_cast<uInt>(room);
            const int rc = deflate(&z_, flush);
            out.grow_by(room - z_.avail_out);
            if (rc == Z_STREAM_ERROR) throw std::bad_alloc();
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
        }
    }
    Deflater() {
        if (deflateInit(&z_, kLevel) != Z_OK) throw std::bad_alloc();
    }
    z_stream z_{};
};

class Inflater {
public:
    Inflater() {
        if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&z_); }

    // Calls `on_line` with each line (without its line feed) the
    // compressed bytes hold.
    template <class F>
    void lines(std::string_view compressed, F&& on_line) {
        std::string out(kPieceBytes, '\0');
        std::string line;
        while (!compressed.empty()) {
            const std::string_view piece = compressed.substr(0, kPieceBytes);
            compressed.remove_prefix(piece.size());
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            z_.avail_in = static_cast<uInt>(piece.size());
            do {
                z_.next_out = reinterpret_cast<Bytef*>(out.data());
                z_.avail_out = static_cast<uInt>(out.size());
                const int rc = inflate(&z_, Z_NO_FLUSH);
                if (rc == Z_MEM_ERROR) throw std::bad_alloc();
                // Z_BUF_ERROR: the output was full to the byte; more input is needed.
                if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("stowed session entries unreadable");
                std::string_view got(out.data(), out.size() - z_.avail_out);
                for (auto feed = got.find('\n'); feed != std::string_view::npos; feed = got.find('\n')) {
                    line.append(got.substr(0, feed));
                    on_line(std::string_view(line));
                    line.clear();
                    got.remove_prefix(feed + 1);
                }
                line.append(got);
                if (rc == Z_STREAM_END) return;
                if (rc == Z_BUF_ERROR) break;
            } while (z_.avail_in != 0 || z_.avail_out == 0);
        }
    }

private:
    z_stream z_{};
};

}  // namespace

namespace {
std::size_t whole_pages(std::size_t n) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}
}  // namespace

void StowedEntries::MappedBytes::reserve_more(std::size_t more) {
    if (room_size() >= more) return;
    const std::size_t want = whole_pages(std::max(size_ + more, 2 * mapped_));
    void* at = data_ == nullptr
                   ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : ::mremap(data_, mapped_, want, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = at;
    mapped_ = want;
}

void StowedEntries::MappedBytes::shrink_to_fit() noexcept {
    if (data_ == nullptr) return;
    if (size_ == 0) {
        ::munmap(data_, mapped_);
        data_ = nullptr;
        mapped_ = 0;
        return;
    }
    const std::size_t keep = whole_pages(size_);
    if (keep < mapped_ && ::mremap(data_, mapped_, keep, 0) != MAP_FAILED) mapped_ = keep;
}

StowedEntries::MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

StowedEntries::MappedBytes& StowedEntries::MappedBytes::operator=(MappedBytes&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr) ::munmap(data_, mapped_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

StowedEntries::MappedBytes::~MappedBytes() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

std::optional<StowedEntries> StowedEntries::stow(std::span<const SessionEntry> entries) {
    StowedEntries out;
    Deflater& deflater = Deflater::for_this_thread();
    for (const auto& e : entries) {
        std::string line = e.to_line();
        // What comes back must be the entry itself, or the session would
        // change by being put away.
        try {
            if (line.find('\n') != std::string::npos || !(SessionEntry::parse_line(line) == e)) return std::nullopt;
        } catch (const ralo_runtime::json::ReadError&) {
            return std::nullopt;
        }
        line.push_back('\n');
        deflater.feed(line, out.bytes_);
    }
    deflater.finish(out.bytes_);
    out.bytes_.shrink_to_fit();
    out.count_ = entries.size();
    return out;
}

std::vector<SessionEntry> StowedEntries::entries() const {
    std::vector<SessionEntry> out;
    out.reserve(count_);
    Inflater inflater;
    inflater.lines(bytes_.view(), [&](std::string_view line) { out.push_back(SessionEntry::parse_line(line)); });
    // Each line read back as its entry when it was put away.
    if (out.size() != count_) throw std::logic_error("stowed session entries lost on the way back");
    return out;
}


}  // namespace ralo_coding::session::stowed_entries
