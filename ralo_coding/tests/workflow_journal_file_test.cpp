/*
 * Checks which earlier run's recorded answers a relaunch of script "S" may reuse, judged from the
 * entries of a session alone. Each table row holds the session as JSON lines. entries_of turns
 * them into session entries, find_journal picks a run and gathers its journal, and found_text
 * flattens that into one line to compare with the row's expected text. Nothing is read from disk,
 * and each row builds its own entries, so rows do not affect one another.
 */
#include "ralo_coding/workflows/journal_file.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace workflow_journal_file_test {
namespace {

namespace json = ralo_runtime::json;
namespace jf = ralo_coding::workflows::journal_file;
using ralo_coding::session::entry::CustomEntry;
using ralo_coding::session::entry::SessionEntry;

// The entries of a session file: one data object per line, each a
// "workflow_journal" entry unless it starts with "other ".
std::vector<SessionEntry> entries_of(std::string_view lines) {
    std::vector<SessionEntry> out;
    std::size_t n = 0;
    while (!lines.empty()) {
        // On the last line find gives npos, which min turns into the rest of the text.
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, end);
        // Skips the newline as well; the min keeps a last line without one from removing more than
        // is left. A trailing newline therefore adds no entry, but a blank line in the middle
        // would reach the parser as empty text.
        lines.remove_prefix(std::min(end + 1, lines.size()));
        std::string type(jf::kEntryType);
        if (line.starts_with("other ")) {
            type = "other";
            // Six is the length of "other ", so what remains is the bare JSON object.
            line.remove_prefix(6);
        }
        // Ids count up from "1" in line order. No entry has a parent and all share the time text
        // "t", so the order in the vector is what tells older from newer.
        SessionEntry e{{std::to_string(++n), std::nullopt, "t"}, CustomEntry{type, json::parse(line)}, json::Value::object()};
        out.push_back(std::move(e));
    }
    return out;
}

// The journal found, as "key: place=answer ..." in place order; "(none)".
std::string found_text(const std::vector<SessionEntry>& entries, std::string_view skip = "") {
    std::set<std::string, std::less<>> skipped;
    // An empty skip leaves the set empty instead of adding a run named "".
    if (!skip.empty()) skipped.insert(std::string(skip));
    const auto found = jf::find_journal(entries, "S", skipped);
    if (!found) return "(none)";
    std::string out = found->run + ":";
    // Probes a fixed grid of 12 places: [0] to [3], and under each a the nested [a,0,0] and
    // [a,1,0]. A step recorded outside the grid would not show in the text, so a new row must stay
    // within it or the bounds must grow.
    for (std::uint32_t a = 0; a < 4; ++a) {
        for (std::uint32_t b = 0; b < 3; ++b) {
            const ralo_workflow::runner::CallPlace place = b == 0 ? ralo_workflow::runner::CallPlace{a}
                                                                  : ralo_workflow::runner::CallPlace{a, b - 1, 0};
            // The prompt must follow the table's naming, since the lookup takes both place and
            // prompt: a=1, b=0 asks for "p1" at [1], and a=1, b=2 asks for "p1.1" at [1,1,0].
            const std::string prompt = b == 0 ? "p" + std::to_string(a) : "p" + std::to_string(a) + "." + std::to_string(b - 1);
            // A place with no matching answer is left out of the text, which is how rows show that
            // a step was dropped or ignored.
            if (auto o = found->journal.take_matching(place, prompt)) out += " " + prompt + "=" + json::to_compact(o->as_done()->value);
        }
    }
    return out;
}

struct Case {
    const char* name;
    // Raw string text, whose line breaks are the separators entries_of splits on.
    const char* lines;
    // A single run id to pass over, or "" for none.
    const char* skip;
    const char* found;
};

// Row order matters only inside a row, where later lines are newer. In the relaunch row, C starts
// from B and B from A. B's drop at [1,1,0] takes away A's p1.1=6 and also the later p2=7, while
// p0=1 and p1.0=5 stay; B then records p1.1=8 and C adds p3=9. In the circle row, A and B name
// each other, yet each one's steps are gathered once and the search ends.
constexpr Case kCases[] = {
    {"no run of the script", R"({"kind":"start","run":"A","script":"T"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"})", "", "(none)"},
    {"a run that never ended is reused", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"step","run":"A","place":[1],"prompt":"p1","answer":"{\"x\":[2]}"})", "", "A: p0=1 p1={\"x\":[2]}"},
    {"a stopped run is reused", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"end","run":"A","status":"stopped"})", "", "A: p0=1"},
    {"a completed run after a stopped one ends its reuse", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"end","run":"A","status":"stopped"}
{"kind":"start","run":"B","script":"S","from":"A"}
{"kind":"step","run":"B","place":[1],"prompt":"p1","answer":"2"}
{"kind":"end","run":"B","status":"completed"})", "", "(none)"},
    {"a completed run that changed nothing ends the reuse too", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"end","run":"A","status":"stopped"}
{"kind":"start","run":"B","script":"S","from":"A"}
{"kind":"end","run":"B","status":"completed"})", "", "(none)"},
    {"a failed run after a stopped one ends its reuse", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"end","run":"A","status":"stopped"}
{"kind":"start","run":"C","script":"S"}
{"kind":"step","run":"C","place":[0],"prompt":"p0","answer":"3"}
{"kind":"end","run":"C","status":"failed"})", "", "(none)"},
    {"a run stopped after a completed one is reused", R"({"kind":"start","run":"B","script":"S"}
{"kind":"step","run":"B","place":[0],"prompt":"p0","answer":"2"}
{"kind":"end","run":"B","status":"completed"}
{"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"end","run":"A","status":"stopped"})", "", "A: p0=1"},
    {"a completed run of another script changes nothing", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"start","run":"B","script":"T"}
{"kind":"step","run":"B","place":[0],"prompt":"p0","answer":"2"}
{"kind":"end","run":"B","status":"completed"})", "", "A: p0=1"},
    {"the newest of several", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"start","run":"B","script":"S"}
{"kind":"step","run":"B","place":[0],"prompt":"p0","answer":"2"})", "", "B: p0=2"},
    {"a run known elsewhere is passed over", R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"start","run":"B","script":"S"}
{"kind":"step","run":"B","place":[0],"prompt":"p0","answer":"2"})", "B", "A: p0=1"},
    {"a relaunch goes on from the journal it started with, less what it dropped",
     R"({"kind":"start","run":"A","script":"S"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"step","run":"A","place":[1,0,0],"prompt":"p1.0","answer":"5"}
{"kind":"step","run":"A","place":[1,1,0],"prompt":"p1.1","answer":"6"}
{"kind":"step","run":"A","place":[2],"prompt":"p2","answer":"7"}
{"kind":"start","run":"B","script":"S","from":"A"}
{"kind":"drop","run":"B","place":[1,1,0]}
{"kind":"step","run":"B","place":[1,1,0],"prompt":"p1.1","answer":"8"}
{"kind":"start","run":"C","script":"S","from":"B"}
{"kind":"step","run":"C","place":[3],"prompt":"p3","answer":"9"})", "", "C: p0=1 p1.0=5 p1.1=8 p3=9"},
    {"entries that do not read are ignored", R"({"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"0"}
{"kind":"start","run":"A","script":"S"}
{"kind":"start","run":"A","script":"S","from":"A"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"not json"}
{"kind":"step","run":"A","place":[-1],"prompt":"p0","answer":"1"}
{"kind":"step","run":"A","place":[],"prompt":"p0","answer":"1"}
{"kind":"step","run":"A","place":[1],"prompt":2,"answer":"1"}
{"kind":"step","run":"A","place":[2],"prompt":"p2","answer":"3"}
{"kind":"step","run":"Z","place":[3],"prompt":"p3","answer":"3"}
other {"kind":"step","run":"A","place":[1],"prompt":"p1","answer":"1"}
{"kind":"end","run":"A"})", "", "A: p2=3"},
    {"a run that starts from itself or in a circle ends the chain", R"({"kind":"start","run":"A","script":"S","from":"B"}
{"kind":"step","run":"A","place":[0],"prompt":"p0","answer":"1"}
{"kind":"start","run":"B","script":"S","from":"A"}
{"kind":"step","run":"B","place":[1],"prompt":"p1","answer":"2"})", "", "B: p0=1 p1=2"},
};

TEST(WorkflowJournalFile, TheJournalARelaunchStartsWith) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // EXPECT lets the remaining rows run after a mismatch, and the trace above names the row
        // that failed.
        EXPECT_EQ(found_text(entries_of(c.lines), c.skip), c.found);
    }
}

}  // namespace
}  // namespace workflow_journal_file_test
