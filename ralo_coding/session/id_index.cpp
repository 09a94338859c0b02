/*
 * Maps entry ids to positions in the caller's entries by linear probing. `find`, `assign` and
 * `shift_from` go through `probe`, which compares ids with the entries passed in, so those must be
 * the ones the stored positions refer to. `assign` makes room before it probes, and `rehash`
 * places slots by their stored hash without reading an entry.
 */
#include "ralo_coding/session/id_index.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>

namespace ralo_coding::session::manager {

std::uint32_t IdIndex::hash_of(std::string_view id) noexcept {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
}

std::uint32_t IdIndex::narrow(std::size_t position) {
    // `kEmpty` itself is refused too: a slot with that position would read as free.
    if (position >= kEmpty) throw std::length_error("too many session entries to index");
    return static_cast<std::uint32_t>(position);
}

void IdIndex::reserve(std::size_t ids) {
    // Two slots per id: 100 ids ask for 200 and get 256.
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, ids * 2));
    if (slots > slots_.size()) rehash(slots);
}

std::size_t IdIndex::probe(std::string_view id, std::uint32_t hash,
                           std::span<const entry::SessionEntry> entries) const {
    const std::size_t mask = slots_.size() - 1;
    // Ends at a free slot at the latest, which a half-full table has.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.position == kEmpty || (s.hash == hash && entries[s.position].id() == id)) return i;
    }
}

std::optional<std::size_t> IdIndex::find(std::string_view id, std::span<const entry::SessionEntry> entries) const {
    // Before the first id there may be no slots, and the mask in `probe` would wrap.
    if (used_ == 0) return std::nullopt;
    const std::size_t at = slots_[probe(id, hash_of(id), entries)].position;
    if (at == kEmpty) return std::nullopt;
    return at;
}

bool IdIndex::assign(std::string_view id, std::size_t position, std::span<const entry::SessionEntry> entries) {
    // Eight ids fit in 16 slots; the ninth gives 18 > 16 and doubles them to 32.
    if ((used_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::uint32_t hash = hash_of(id);
    const std::uint32_t at = narrow(position);
    Slot& s = slots_[probe(id, hash, entries)];
    const bool fresh = s.position == kEmpty;
    s = Slot{hash, at};
    if (fresh) ++used_;
    return fresh;
}

void IdIndex::shift_from(std::size_t from, std::size_t by, std::span<const entry::SessionEntry> entries) {
    if (used_ == 0) return;
    narrow(entries.size() + by);
    // Slots are collected first and moved after the last probe: one moved earlier would make a
    // later probe compare with the wrong entry or read past the end.
    std::vector<std::size_t> moving;
    for (std::size_t i = from; i < entries.size(); ++i) {
        const std::string_view id = entries[i].id();
        const std::size_t at = probe(id, hash_of(id), entries);
        // Only the slot that names this very entry (a later one with the
        // same id has it otherwise).
        if (slots_[at].position == i) moving.push_back(at);
    }
    for (const std::size_t at : moving) slots_[at].position += static_cast<std::uint32_t>(by);
}

void IdIndex::rehash(std::size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    const std::size_t mask = slots - 1;
    // Ids already differ from one another: each goes to the first free slot.
    for (const Slot& s : old) {
        if (s.position == kEmpty) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].position != kEmpty) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

}  // namespace ralo_coding::session::manager
