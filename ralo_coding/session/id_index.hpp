#pragma once

// The id index of a session's entries: which entry each id names. Open
// addressing over slots that hold an id's hash and its entry's position;
// the ids are read from the entries themselves, so adding one allocates
// nothing and the whole index is one array.

#include "ralo_coding/session/entry.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ralo_coding::session::manager {

class IdIndex {
public:
    // Room for `ids` ids without growing.
    void reserve(std::size_t ids);
    // The position in `entries` (the entries the index was filled from) of
    // the entry `id` names.
    std::optional<std::size_t> find(std::string_view id, std::span<const entry::SessionEntry> entries) const;
    // Makes `id` name the entry at `position`; false when it named an
    // earlier entry, which it no longer does.
    bool assign(std::string_view id, std::size_t position, std::span<const entry::SessionEntry> entries);
    // The entries from `from` on are about to move `by` places further
    // (others go in before them): what the index says of them follows.
    // Called before they move.
    void shift_from(std::size_t from, std::size_t by, std::span<const entry::SessionEntry> entries);

private:
    // A slot is 8 bytes, a quarter of which the index holds per entry at
    // least: 32 bits of the id's hash (where its probe starts and what is
    // compared before the id itself) and 32 of the position, as no session
    // in memory comes near 2^32 entries.
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t position = kEmpty;
    };
    static std::uint32_t hash_of(std::string_view id) noexcept;
    static std::uint32_t narrow(std::size_t position);
    // The slot holding `id`, else the empty slot where it goes.
    std::size_t probe(std::string_view id, std::uint32_t hash, std::span<const entry::SessionEntry> entries) const;
    void rehash(std::size_t slots);

    std::vector<Slot> slots_;  // a power of two in size, at most half full
    std::size_t used_ = 0;
};

}  // namespace ralo_coding::session::manager
