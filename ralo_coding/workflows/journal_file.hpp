#pragma once

// A workflow run's journal kept in the session file as it grows, so that a
// relaunch after the host process ended (a crash, a kill) or after the
// session was opened again reuses every agent call that had finished, as a
// relaunch in the same process does from the journal in memory.
//
// Each change is one custom entry of type "workflow_journal" under the
// entry the run's conversation stands at (its tool call, or a result after
// it), beside the conversation rather than on it, whose data says which run
// it belongs to:
//   {"kind":"start","run":KEY,"script":SHA-256 of the script text[,"from":KEY]}
//   {"kind":"step","run":KEY,"place":[...],"prompt":TEXT,"answer":JSON text}
//   {"kind":"drop","run":KEY,"place":[...]}
//   {"kind":"end","run":KEY,"status":"completed"|"failed"|"stopped"}
// "from" names the run whose journal this one started with. A custom entry
// carries nothing into the conversation, and a reader that does not know its
// type passes over it, so files with these entries open anywhere and files
// without them open as before. A run that makes no change writes nothing,
// unless it went on from another run's journal: its start and end are then
// written, so that the newest run of the script is known.

#include "ralo_coding/session/entry.hpp"
#include "ralo_workflow/runner.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ralo_coding::session_runner {
class AgentSession;
}

namespace ralo_coding::workflows::journal_file {

inline constexpr std::string_view kEntryType = "workflow_journal";

// The key of a script text in the entries: its SHA-256, hexadecimal.
std::string script_key(std::string_view script_text);
// A new run key: 16 random hexadecimal digits.
std::string new_run_key();

// The journal a relaunch of the script whose key is `script` starts with,
// by the entries: that of the newest run of it, with the runs it started
// from, and that run's key, when that run ended stopped or never ended. None
// otherwise: a newest run that completed or failed leaves nothing to reuse.
// Runs whose keys are in `skip` are passed over; entries that do not read as
// above are ignored.
struct Found {
    ralo_workflow::runner::Journal journal;
    std::string run;
};
std::optional<Found> find_journal(std::span<const session::entry::SessionEntry> entries, std::string_view script,
                                  const std::set<std::string, std::less<>>& skip);

// Writes one run's journal changes into its session's store as they come.
// A failed write loses only that entry: the run goes on with the journal in
// memory.
class SessionJournal final : public ralo_workflow::runner::JournalSink {
public:
    SessionJournal(std::weak_ptr<session_runner::AgentSession> session, std::string run, std::string script,
                   std::optional<std::string> from);

    void recorded(const ralo_workflow::runner::CallPlace& place, const std::string& text,
                  const ralo_workflow::runner::AgentOutcome& outcome) override;
    void dropped(const ralo_workflow::runner::CallPlace& place) override;
    // The run ended so; written only after a change of this run was, or
    // when the run went on from another's journal.
    void ended(std::string_view status);

    const std::string& run() const noexcept { return run_; }

private:
    // Appends `data`, after the run's start entry when this is its first.
    void append(session::entry::Json data, bool opens);

    std::weak_ptr<session_runner::AgentSession> session_;
    const std::string run_;
    const std::string script_;
    const std::optional<std::string> from_;
    std::mutex mu_;  // held for one append, so that a run's entries keep their order
    bool started_ = false;
};

}  // namespace ralo_coding::workflows::journal_file
