#pragma once

// The order of the entries in a session file written anew from two sources:
// the entries found in the file at the session's path and the entries of
// the store's memory. Every entry found is kept, in file order; every entry
// of memory the file lacks follows; an entry of memory that an entry found
// names as its parent is put before that entry, so each parent comes before
// its child.

#include "ralo_coding/session/entry.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace ralo_coding::session::merge {

struct Pick {
    bool found = false;  // from the file, else from memory
    std::size_t index = 0;
};

struct Plan {
    std::vector<Pick> order;
    // Entries of memory the file lacked (none of the found entries with
    // their id is equal to them).
    std::size_t missing = 0;
    // Found entries whose id memory does not know: the store takes them in.
    std::vector<std::size_t> unknown;
};

Plan plan(std::span<const entry::SessionEntry> found, std::span<const entry::SessionEntry> memory);

}  // namespace ralo_coding::session::merge
