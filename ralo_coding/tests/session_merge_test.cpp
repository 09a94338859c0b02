// The order of a merged session file: every entry found in the file, in
// file order, then the entries of memory the file lacks; an entry of memory
// that a found entry names as its parent goes before that entry.

#include "ralo_coding/session/merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace session_merge_test {

using ralo_coding::session::entry::EntryBase;
using ralo_coding::session::entry::SessionEntry;
using ralo_coding::session::entry::SessionInfoEntry;
namespace merge = ralo_coding::session::merge;

// "id<parent" (no parent after a lone id); "id<parent=name" gives another
// content to an id.
SessionEntry entry_of(const std::string& text) {
    const auto lt = text.find('<');
    const auto eq = text.find('=');
    const std::string id = text.substr(0, std::min(lt, eq));
    std::optional<std::string> parent;
    if (lt != std::string::npos) parent = text.substr(lt + 1, eq == std::string::npos ? std::string::npos : eq - lt - 1);
    const std::string name = eq == std::string::npos ? id : text.substr(eq + 1);
    return SessionEntry{EntryBase{id, parent, "t"}, SessionInfoEntry{name}, ralo_runtime::json::Value::object()};
}

std::vector<SessionEntry> entries_of(const std::vector<std::string>& texts) {
    std::vector<SessionEntry> out;
    for (const auto& s : texts) out.push_back(entry_of(s));
    return out;
}

TEST(SessionMerge, EveryEntryOnceParentsFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> found;
        std::vector<std::string> memory;
        std::vector<std::string> order;  // "f:id" or "m:id"
        std::size_t missing;
        std::size_t unknown;
    };
    const std::vector<Case> cases = {
        {"a stale copy", {"a", "b<a"}, {"a", "b<a", "c<b", "d<c"}, {"f:a", "f:b", "m:c", "m:d"}, 2, 0},
        {"another branch", {"a", "x<a", "y<x"}, {"a", "b<a"}, {"f:a", "f:x", "f:y", "m:b"}, 1, 2},
        {"a found child of a missing parent", {"a", "c<b"}, {"a", "b<a", "d<b"}, {"f:a", "m:b", "f:c", "m:d"}, 2, 1},
        {"a missing chain before its found child", {"d<c"}, {"a", "b<a", "c<b"}, {"m:a", "m:b", "m:c", "f:d"}, 3, 1},
        {"an id with other content", {"a", "b<a=changed"}, {"a", "b<a"}, {"f:a", "f:b", "m:b"}, 1, 0},
        {"a cycle in memory", {}, {"a<b", "b<a"}, {"m:b", "m:a"}, 2, 0},
        {"nothing missing", {"a", "b<a"}, {"a", "b<a"}, {"f:a", "f:b"}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = entries_of(c.found);
        const auto memory = entries_of(c.memory);
        const merge::Plan plan = merge::plan(found, memory);
        std::vector<std::string> order;
        for (const auto& p : plan.order) {
            order.push_back(std::string(p.found ? "f:" : "m:") + (p.found ? found : memory)[p.index].id());
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(plan.missing, c.missing);
        EXPECT_EQ(plan.unknown.size(), c.unknown);
    }
}

}  // namespace session_merge_test
