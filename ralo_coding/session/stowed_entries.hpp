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
    // The bytes held.
    std::size_t held_bytes() const noexcept;

private:
    StowedEntries() = default;
    // The compressed lines in pieces of a bounded size, so that putting a
    // session away never asks the allocator for one block the size of its
    // history.
    std::vector<std::string> pieces_;
    std::size_t count_ = 0;
};

}  // namespace ralo_coding::session::stowed_entries
