/*
 * Works out how to combine the entries read from a session file with those in memory, as positions
 * into the two spans, copying no entry. It first marks the memory entries the file lacks, then
 * goes through the file in its own order, putting missing ancestors ahead of the entry that needs
 * them, and last adds the missing entries left over.
 */
#include "ralo_coding/session/merge.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ralo_coding::session::merge {

Plan plan(std::span<const entry::SessionEntry> found, std::span<const entry::SessionEntry> memory) {
    std::unordered_multimap<std::string_view, std::size_t> found_ids;
    found_ids.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) found_ids.emplace(found[i].id(), i);
    std::unordered_map<std::string_view, std::size_t> memory_ids;  // the last entry with each id
    memory_ids.reserve(memory.size());
    for (std::size_t i = 0; i < memory.size(); ++i) memory_ids[memory[i].id()] = i;

    Plan out;
    std::vector<bool> missing(memory.size(), false);
    for (std::size_t i = 0; i < memory.size(); ++i) {
        const auto [from, to] = found_ids.equal_range(memory[i].id());
        bool in_file = false;
        // Sharing an id is not enough: a memory entry whose id the file gives to different content
        // still counts as missing.
        for (auto it = from; it != to && !in_file; ++it) in_file = found[it->second] == memory[i];
        missing[i] = !in_file;
        if (!in_file) ++out.missing;
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!memory_ids.contains(found[i].id())) out.unknown.push_back(i);
    }

    std::vector<bool> placed(memory.size(), false);
    std::vector<std::size_t> chain;
    // The missing memory ancestors of an entry whose parent is `parent`,
    // not placed yet, oldest first; a walk that comes back to an entry of
    // its own chain (a cycle in a changed file) stops there.
    const auto place_ancestors = [&](const std::optional<std::string>& parent, std::optional<std::size_t> self) {
        chain.clear();
        std::unordered_set<std::size_t> on_chain;
        // The caller marks this entry placed only after the walk, so a cycle leading back to it
        // would otherwise list it twice.
        if (self) on_chain.insert(*self);
        for (const std::string* id = parent ? &*parent : nullptr; id != nullptr;) {
            // A parent found in the file takes its place from the file's order.
            if (found_ids.contains(*id)) break;
            const auto at = memory_ids.find(*id);
            if (at == memory_ids.end()) break;
            const std::size_t j = at->second;
            if (!missing[j] || placed[j] || !on_chain.insert(j).second) break;
            chain.push_back(j);
            id = memory[j].parent_id() ? &*memory[j].parent_id() : nullptr;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            placed[*it] = true;
            out.order.push_back(Pick{false, *it});
        }
    };
    out.order.reserve(found.size() + out.missing);
    for (std::size_t i = 0; i < found.size(); ++i) {
        // With A and C (child of B) in the file and A, B, C, D in memory, B is picked between A
        // and C, and D follows in the last loop.
        place_ancestors(found[i].parent_id(), std::nullopt);
        out.order.push_back(Pick{true, i});
    }
    for (std::size_t i = 0; i < memory.size(); ++i) {
        if (!missing[i] || placed[i]) continue;
        place_ancestors(memory[i].parent_id(), i);
        placed[i] = true;
        out.order.push_back(Pick{false, i});
    }
    return out;
}

}  // namespace ralo_coding::session::merge
