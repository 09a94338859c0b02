#pragma once

// A session's entries put away while nobody uses them: their lines,
// compressed, from which the very same entries are read back when the
// session is used again. A closed session object a host still holds keeps
// this instead of its whole history.

#include "ralo_coding/session/entry.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::session::stowed_entries {

class StowedEntries {
public:
    // The entries put away; none when some entry would not read back from
    // its line as exactly itself (then only holding it is exact).
    static std::optional<StowedEntries> stow(std::span<const entry::SessionEntry> entries);

    // The entries as they were given to `stow`, in order. Throws only when
    // memory runs out.
    std::vector<entry::SessionEntry> entries() const;

    std::size_t count() const noexcept { return count_; }
    // The compressed bytes held.
    std::size_t held_bytes() const noexcept { return bytes_.size(); }

private:
    // Bytes in pages mapped for them alone, written in place as they are
    // compressed: dropped, they go back to the system at once, and they
    // never sit in (or grow) the allocator's arena of the thread that put
    // the session away, whose top its trims do not return.
    class MappedBytes {
    public:
        MappedBytes() = default;
        // Room for at least `more` bytes past the held ones (the mapping
        // grows, moving if it must). Throws std::bad_alloc.
        void reserve_more(std::size_t more);
        // The room past the held bytes, and taking `n` of it as held.
        char* room() noexcept { return static_cast<char*>(data_) + size_; }
        std::size_t room_size() const noexcept { return mapped_ - size_; }
        void grow_by(std::size_t n) noexcept { size_ += n; }
        // Gives back the whole pages past the held bytes.
        void shrink_to_fit() noexcept;
        MappedBytes(MappedBytes&& other) noexcept;
        MappedBytes& operator=(MappedBytes&& other) noexcept;
        MappedBytes(const MappedBytes&) = delete;
        MappedBytes& operator=(const MappedBytes&) = delete;
        ~MappedBytes();
        std::string_view view() const noexcept { return {static_cast<const char*>(data_), size_}; }
        std::size_t size() const noexcept { return size_; }

    private:
        void* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t mapped_ = 0;
    };

    StowedEntries() = default;
    MappedBytes bytes_;  // the lines, compressed
    std::size_t count_ = 0;
};

}  // namespace ralo_coding::session::stowed_entries
