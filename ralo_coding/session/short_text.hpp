#pragma once

// A text held in the record itself up to kInline bytes, longer on the heap:
// 32 bytes, the room of a std::string, without the string's allocation for
// a text past 15 bytes. An entry's timestamp ("2026-01-02T03:04:05.678Z",
// 24 bytes) is one such text in every entry of a session. It reads, copies
// and compares as the text it holds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace ralo_coding::session::entry {

class ShortText {
public:
    static constexpr std::size_t kInline = 31;

    ShortText() noexcept { set_inline(0); }
    ShortText(std::string_view text) { assign(text); }   // NOLINT: a text
    ShortText(const std::string& text) { assign(text); }  // NOLINT
    ShortText(const char* text) { assign(text); }         // NOLINT
    ShortText(const ShortText& other) { assign(other.view()); }
    ShortText(ShortText&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.set_inline(0);
    }
    ShortText& operator=(const ShortText& other) {
        if (this != &other) {
            ShortText copy(other);
            swap(copy);
        }
        return *this;
    }
    ShortText& operator=(ShortText&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.set_inline(0);
        }
        return *this;
    }
    ShortText& operator=(std::string_view text) {
        ShortText next(text);
        swap(next);
        return *this;
    }
    ShortText& operator=(const std::string& text) { return *this = std::string_view(text); }
    ShortText& operator=(const char* text) { return *this = std::string_view(text); }
    ~ShortText() { release(); }

    std::string_view view() const noexcept {
        if (on_heap()) return {heap_data(), heap_size()};
        return {bytes_, static_cast<std::size_t>(kInline - static_cast<unsigned char>(bytes_[kInline]))};
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as its text
    std::string str() const { return std::string(view()); }
    bool empty() const noexcept { return view().empty(); }
    std::size_t size() const noexcept { return view().size(); }

    friend bool operator==(const ShortText& a, const ShortText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const ShortText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const ShortText& a, const char* b) noexcept { return a.view() == b; }

private:
    // Inline: the text from the first byte, and in the last byte kInline
    // minus its size (so a text of kInline bytes ends with a zero byte
    // there). On the heap: the last byte kHeap, the pointer and the size in
    // the first 16 bytes.
    static constexpr unsigned char kHeap = 0xFF;

    // Every constructor sets the bytes these read (they start zeroed too);
    // g++ 12 still sees reads of unset bytes on some inlined destructor
    // paths, a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    bool on_heap() const noexcept { return static_cast<unsigned char>(bytes_[kInline]) == kHeap; }
    void set_inline(std::size_t size) noexcept { bytes_[kInline] = static_cast<char>(kInline - size); }
    const char* heap_data() const noexcept {
        const char* p = nullptr;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    std::size_t heap_size() const noexcept {
        std::size_t n = 0;
        std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
        return n;
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    void assign(std::string_view text) {
        if (text.size() <= kInline) {
            std::memcpy(bytes_, text.data(), text.size());
            set_inline(text.size());
            return;
        }
        char* p = new char[text.size()];
        std::memcpy(p, text.data(), text.size());
        const std::size_t n = text.size();
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + sizeof p, &n, sizeof n);
        bytes_[kInline] = static_cast<char>(kHeap);
    }
    void release() noexcept {
        if (on_heap()) delete[] heap_data();
        set_inline(0);
    }
    void swap(ShortText& other) noexcept {
        char tmp[sizeof bytes_];
        std::memcpy(tmp, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, tmp, sizeof bytes_);
    }

    char bytes_[kInline + 1] = {};
};

static_assert(sizeof(ShortText) == sizeof(std::string));

}  // namespace ralo_coding::session::entry
