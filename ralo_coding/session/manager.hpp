#pragma once

// The store of one session: its header and every entry in memory with an
// id index and the current leaf, written through to a JSON Lines file by
// synced appends (or kept in memory only), plus the tree walks that turn
// the current branch into the next model call's context.
//
// No internal lock and no threads: every call runs on the caller's thread,
// file I/O included; the owner serialises access.

#include "ralo_coding/session/entry.hpp"
#include "ralo_coding/session/file_check.hpp"
#include "ralo_coding/session/id_index.hpp"
#include "ralo_coding/session/known_prefix.hpp"
#include "ralo_coding/session/stowed_entries.hpp"

#include "ralo_ai/model.hpp"
#include "ralo_runtime/fs.hpp"

#include <cassert>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ralo_coding::session::manager {

// The largest session file read or written: every file the engine writes
// must open again.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

using entry::AgentMessage;
using entry::EntryBase;
using entry::Json;
using entry::SessionEntry;
using entry::SessionHeader;
using entry::ThinkingLevel;
using entry::UsageRecord;

// One session file found by `list`.
struct SessionListing {
    std::filesystem::path path;
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> first_message;  // at most 120 characters
    std::string cwd;
    std::chrono::system_clock::time_point modified;
    std::uint64_t entry_count = 0;  // non-blank lines after the header
};

// The model and the level a branch records last: each its last
// "model_change" or "thinking_level_change" entry, absent when it has none.
struct RecordedModelAndLevel {
    std::optional<std::pair<std::string, std::string>> model;  // provider, model id
    std::optional<ThinkingLevel> thinking_level;
    friend bool operator==(const RecordedModelAndLevel&, const RecordedModelAndLevel&) = default;
};

// The current branch as the model is to see it.
struct SessionContext {
    std::vector<AgentMessage> messages;
    std::optional<ThinkingLevel> thinking_level;
    std::optional<std::pair<std::string, std::string>> model;  // provider, model id
};

// The model (provider and id) and the thinking level a session runs with.
struct ModelAndLevel {
    std::string provider;
    std::string model_id;
    ThinkingLevel thinking_level;
};

// Something found at the session file's path in place of the session's
// file, kept beside it before the session was written there again.
struct SetAside {
    std::filesystem::path session_file;  // a link given to `open` resolved
    std::filesystem::path kept_as;
    std::string reason;  // what made it another file, e.g. "it holds another session (…)"
};

// A server-side compaction's replacement history and the messages after it.
using RemoteCompactionContext = std::pair<std::vector<Json>, std::vector<AgentMessage>>;

class SessionManager {
public:
    // ------------------------------------------------ constructors

    // A session without a file.
    static SessionManager in_memory(std::filesystem::path cwd);
    // `in_memory`, then the entries added as they are; the leaf is the last.
    static SessionManager in_memory_with_entries(std::filesystem::path cwd, std::vector<SessionEntry> entries);
    // A new file-backed session; directory, file and header are made by the
    // first append.
    static SessionManager create(std::filesystem::path cwd,
                                 std::optional<std::filesystem::path> session_dir = std::nullopt);
    // Loads an existing file; it is opened for appending by the first
    // append, so a file that may only be read opens and the first append
    // reports why it cannot be written. Malformed entry lines (invalid UTF-8
    // among them) are skipped with a warning on standard error. A symbolic
    // link given as `path` is followed; only a regular file of at most
    // `kMaxFileBytes` is read.
    static SessionManager open(const std::filesystem::path& path);
    // The most recently modified session of this working directory, else a
    // new one. A file that is no session (no session header), one recorded
    // for another directory, or one holding no entry, is passed over; a
    // newer session file that cannot be read fails with the reason, never
    // silently giving an older session. A symbolic link is followed as by
    // `open`. A child agent's file is never taken (see child_file::is_child).
    static SessionManager continue_recent(std::filesystem::path cwd,
                                          std::optional<std::filesystem::path> session_dir = std::nullopt);
    // A new session file that starts as a copy of `source` (all branches).
    static SessionManager fork_from(const std::filesystem::path& source, std::filesystem::path cwd,
                                    std::optional<std::filesystem::path> session_dir = std::nullopt);
    // A new empty session for the same directories (in memory when this one is).
    SessionManager create_sibling() const;
    // `create_sibling` whose header names this session as its parent; its
    // file goes in the folder child_file::folder_for names after this one's.
    SessionManager create_child() const;

    // ------------------------------------------------ listing

    // The sessions of `cwd` under `session_dir`, newest first. Unreadable
    // folders and files, and child agents' files, are left out.
    static std::vector<SessionListing> list(const std::filesystem::path& cwd,
                                            const std::filesystem::path& session_dir);
    static std::optional<SessionListing> peek(const std::filesystem::path& path);

    // ------------------------------------------------ appending

    // Adds the entries, moves the head to the last, and writes their lines
    // in one write and one sync (after the lines of earlier appends that
    // failed). When the write fails the entries are still added, the error
    // is thrown, and their lines are written by the next append; an entry
    // that cannot be serialised changes nothing. A write that would take
    // the file past `kMaxFileBytes` is refused before anything is written,
    // so every file written here opens again.
    // The lines go to the file at the path only while it still begins with
    // exactly the bytes this store read or wrote: another process appending
    // to the same session only makes it longer (its entries are taken into
    // memory), and a full copy renamed over it is taken over. A file of
    // this session that does not (a stale or cut copy, one with another
    // branch, one another store wrote anew) is kept beside it and merged:
    // the session is written there with every entry found in it and every
    // entry in memory, each parent before its child. Anything else there
    // (another session's file, a file without a session header, a folder)
    // is kept beside it and the whole session is written there from
    // memory, as it is when the file was removed. Each keeping is told to
    // `on_set_aside`.
    void append_entries(std::vector<SessionEntry> entries);
    // Writes the entries earlier appends could not (see `has_unsaved`); the
    // error of the write when they still cannot be written.
    void write_pending();
    // Called on the appending thread each time an append keeps something
    // beside the session file, after it was kept and before the session is
    // written again.
    void on_set_aside(std::function<void(const SetAside&)> fn) { on_set_aside_ = std::move(fn); }
    // Whether some entry in memory has not reached the file yet.
    bool has_unsaved() const noexcept { return pending_from_ < pending_.size(); }
    // A new id, the head as parent, the time now.
    EntryBase make_base() const;
    // In-memory insertion only: index, push, revision.
    void insert_entry(SessionEntry entry);
    // The model and level the session runs with from now on. A file opened
    // again goes on with the model and level its current branch records
    // last, so every typed append to a file first records these on the
    // branch it extends when that branch records others or none: after a
    // new branch began (a leaf moved up the tree) and in a file written
    // before anything was recorded. Nothing is written here, and a store
    // kept in memory, which is never opened again, records nothing.
    void runs_with(ModelAndLevel now) { runs_with_ = std::move(now); }

    std::string append_message(AgentMessage message);
    // Both under the leaf, as a session name is.
    std::string append_thinking_level_change(ThinkingLevel level);
    std::string append_model_change(std::string provider, std::string model_id);
    std::string append_compaction(std::string summary, std::uint64_t tokens_before,
                                  std::optional<std::vector<AgentMessage>> retained_tail,
                                  std::optional<UsageRecord> usage, std::optional<Json> details);
    std::string append_custom(std::string custom_type, std::optional<Json> data);
    // A custom entry under the head that moves neither the head nor the
    // leaf: bookkeeping kept beside the conversation, so the entry appended
    // next (a tool call's result, say) is still the child of the head.
    std::string append_custom_aside(std::string custom_type, std::optional<Json> data);
    // Under the leaf (the user's own acts: a name, a model or level chosen).
    std::string append_session_info(std::string name);
    std::string append_usage(std::string kind, std::string provider, std::string model, UsageRecord usage,
                             std::optional<std::string> note);

    // ------------------------------------------------ putting away

    // Lets go of the entries in memory, keeping their lines compressed
    // instead (stowed_entries), while the store is not used: for a closed
    // session its host still holds. Everything else stays as it is (the
    // leaf, the index, what the store knows of its file, entries not
    // written yet), so the store goes on exactly as if it had held them.
    // Not while a run is going, nor when some entry would not read back
    // as itself; false then.
    bool stow();
    // `stow` in three steps, so that whoever serialises access to the store
    // holds it only for the first and the last: a copy of the entries
    // (sharing their records) as the store stands, none when `stow` would
    // refuse; the copy put away (StowedEntries::stow), with no access to
    // the store; and that put in place of the entries, unless the store
    // changed since the copy (false then, and nothing changes).
    struct StowCopy {
        std::uint64_t revision = 0;
        std::vector<SessionEntry> entries;
    };
    std::optional<StowCopy> copy_for_stow() const;
    bool finish_stow(std::uint64_t revision, stowed_entries::StowedEntries stowed);
    // Takes the stowed entries back into memory; nothing when none are
    // stowed. The store's own changes and runs do this themselves; whoever
    // reads the store (its entries, the tree, a context) calls it first.
    void wake();
    bool stowed() const noexcept { return stowed_.has_value(); }

    // ------------------------------------------------ the tree

    // A run in progress keeps its own place in the tree, its head: from
    // `begin_run` to `end_run` every append that is not the user's own
    // goes under the run's last entry, and the context the run is given
    // (and every walk of "the current branch") goes from there, whatever
    // the leaf does meanwhile. While the head and the leaf stand on one
    // entry they move as one; a leaf moved elsewhere (a fork, a
    // navigation) stays where it was put, and the conversation goes on
    // from it once the run has ended.
    void begin_run();
    void end_run();
    // The entry the conversation goes on from: the run's head while a run
    // is going, else the leaf.
    const std::optional<std::string>& head() const noexcept { return run_head_ ? *run_head_ : leaf_; }

    // Moves the leaf to any known entry ("unknown entry id {}" otherwise).
    void branch(std::string_view id);
    // No leaf: the next entry is a new root.
    void reset_leaf();
    // `branch` to the target (or `reset_leaf` without one), then appends a
    // "branch_summary" entry under it (under the leaf while a run goes on).
    std::string branch_with_summary(std::optional<std::string> target_id, std::string from_id, std::string summary,
                                    std::optional<UsageRecord> usage, std::optional<Json> details);

    const SessionEntry* get_entry(std::string_view id) const;
    // Entries whose parent is `parent_id` (roots without one), file order.
    std::vector<const SessionEntry*> children(std::optional<std::string_view> parent_id) const;
    // Root-first path to `id` (to the head without one); empty when unknown.
    std::vector<const SessionEntry*> branch_entries(std::optional<std::string_view> id = std::nullopt) const;
    std::optional<std::string> session_name() const;
    UsageRecord usage_totals() const;
    std::vector<const SessionEntry*> build_context_entries() const;
    // The current branch's messages, model and level for the next model
    // call; from the kept context (see run_context) while it is current.
    SessionContext build_session_context() const;
    // build_session_context for a run, from a context this store keeps for
    // its leaf and extends as entries are appended on it, so that the runs
    // of a long branch cost only what is new to them. `reuse` is a message
    // list this store gave before, perhaps extended since with the records
    // appended here (a run's context as it ended): when it begins with the
    // context's own records it is extended by what it lacks and given
    // back, so no record is copied or read; otherwise the kept messages are
    // copied.
    SessionContext run_context(std::vector<AgentMessage> reuse = {});
    // The messages of the kept context while it is current (what
    // build_session_context gives, without a copy), and the number that
    // names that context in this process: while a later call gives the same
    // number, the list has only grown at its end.
    struct KeptMessages {
        std::uint64_t id;
        const std::vector<AgentMessage>& messages;
    };
    std::optional<KeptMessages> kept_messages() const noexcept;
    // The model and level the current branch (to the head) records last.
    RecordedModelAndLevel recorded_model_and_level() const;
    std::vector<AgentMessage> branch_messages_after(std::optional<std::string_view> leaf_id,
                                                    std::optional<std::string_view> ancestor_id) const;
    std::optional<RemoteCompactionContext> build_openai_compaction_context(const ralo_ai::model::Model& model) const;

    // ------------------------------------------------ state

    const SessionHeader& header() const noexcept { return header_; }
    const std::string& session_id() const noexcept { return header_.id; }
    const std::vector<SessionEntry>& entries() const noexcept {
        assert(!stowed_);
        return entries_;
    }
    const std::optional<std::string>& leaf() const noexcept { return leaf_; }
    const std::optional<std::filesystem::path>& file_path() const noexcept { return file_path_; }
    const std::filesystem::path& session_dir() const noexcept { return session_dir_; }
    const std::filesystem::path& cwd() const noexcept { return cwd_; }
    std::uint64_t revision() const noexcept { return revision_; }
    // Whether this store and `other` write one file: they append to the same
    // path (a link given to `open` resolved), or the file each last read or
    // wrote is the same (device and inode). Never for a store without a
    // file. Looks at nothing on disk.
    bool writes_same_file(const SessionManager& other) const noexcept;

private:
    SessionManager() = default;
    // `open`: reads the file (a symbolic link resolved first); nothing is
    // opened for writing.
    static SessionManager load(const std::filesystem::path& path);
    // The two steps of `load`. Reading fails with "open session {path}"
    // over the cause; the text fails only without a session header.
    struct SessionText {
        std::filesystem::path file;  // the link resolved
        std::string text;
        struct stat st {};
    };
    static SessionText read_session(const std::filesystem::path& path);
    static SessionManager from_text(const std::filesystem::path& path, SessionText read);
    // Where an appended entry goes: under the head, under the leaf, or
    // under the head without moving either (see append_custom_aside).
    enum class Place : std::uint8_t { Head, Leaf, Aside };
    std::string append_one(SessionEntry::Kind kind, Place place = Place::Head);
    // append_entries with the cursors moved as `place` says.
    void append_placed(std::vector<SessionEntry> entries, Place place);
    void move_cursors(const std::string& id, Place place);
    // The model-change and level-change entries that make the branch to
    // `parent` record `runs_with_` before an entry of `kind` (which may be
    // one of the two itself), chained under `parent`.
    std::vector<SessionEntry> entries_recording_run(const SessionEntry::Kind& kind,
                                                    std::optional<std::string> parent);
    // What the branch to `from` records last.
    RecordedModelAndLevel recorded_from(const std::optional<std::string>& from) const;
    // recorded_from(parent) for the next append: the walk stops where it
    // meets the entry of the last time, whose answer is kept, so a long
    // branch costs only the entries added since.
    RecordedModelAndLevel recorded_for_append(const std::optional<std::string>& parent);
    // Writes the pending bytes to the file, making folder, file and header
    // first when needed; on failure, what did not reach the file stays
    // pending.
    void flush_pending();
    // Opens the file for appending after making sure it still begins with
    // what this store knows of it, or merges / rewrites what stands there.
    // Returns false when the whole session was written.
    bool ready_append_file();
    // Makes the append handle name the file `st` describes (opening the
    // path again when it names another); false when the path names another
    // file by now.
    bool hold_append_file(const struct stat& st);
    // Keeps what stands at the path (`st`) aside and says so, unless the
    // name it was last kept under still names that very file.
    void keep_aside(const struct stat& st, std::string reason);
    // Keeps what stands at the path aside and writes the whole session
    // there from memory.
    void keep_aside_and_rewrite(const struct stat& st, std::string reason);
    // The file (`text`, status `st`) holds this session but does not begin
    // with what this store knows: kept aside, and written there again with
    // its entries and those of memory.
    void merge_into_file(std::string_view text, const struct stat& st);
    // Takes in what the file holds past the known bytes: `from_line_start`
    // is the file from the start of the last known line to its end. The
    // complete lines' entries that memory does not know are added to it.
    void absorb(std::string_view from_line_start);
    // Adds entries found in the file to memory, before the entries not
    // written yet.
    void take_in(std::vector<SessionEntry> found);
    // Writes `bytes` with the append handle and adds what reached the file
    // to the known bytes (with any bytes another writer put in before them).
    void write_recorded(std::string_view bytes);
    void record_written(std::string_view bytes);
    // Where the line that holds the next pending byte begins in `pending_`.
    std::size_t pending_line_start() const noexcept;
    // `seen_` from the append handle after a write (none when it cannot be
    // looked at).
    void look_at_append_file() noexcept;
    void rewrite_file();
    // Puts `buffer` at the path in one rename and knows it as the file.
    void write_whole(const std::string& buffer);
    void reopen_append_file();
    void forget_pending() noexcept;
    // Index position of `id`, if known.
    std::optional<std::size_t> position_of(std::string_view id) const;
    // Index position of the parent of the entry at `at`, if it has a known one.
    std::optional<std::size_t> parent_position(std::size_t at) const;
    std::vector<const SessionEntry*> path_from(std::optional<std::size_t> start) const;
    // The context entries of a current path (see build_context_entries).
    static std::vector<const SessionEntry*> reduce_by_compaction(std::vector<const SessionEntry*> path);

    SessionHeader header_;
    std::vector<SessionEntry> entries_;
    IdIndex index_;
    // Some id was given to a second entry (the index names the later one).
    bool repeated_ids_ = false;
    std::optional<std::string> leaf_;
    // While a run is going (begin_run to end_run): the entry its next
    // append goes under, none for a root.
    std::optional<std::optional<std::string>> run_head_;
    std::optional<std::filesystem::path> file_path_;
    // The file written to: `file_path_` with a symbolic link resolved.
    std::filesystem::path target_;
    // Open only while an append or a rewrite writes the file: a store
    // holds no descriptor between writes, and each write opens the file
    // again and checks that the path still names the file it knows.
    std::optional<ralo_runtime::AppendFile> append_;
    // This store read its file or made it: appends check what stands at the
    // path instead of making a new file.
    bool file_known_ = false;
    // What `target_` showed when this store last read, wrote or checked it.
    // An append goes straight to the open handle only while the path shows
    // exactly this.
    std::optional<file_check::FileMark> seen_;
    // Every byte at the start of the file that this store read or wrote.
    known_prefix::KnownPrefix known_;
    // The name a file was last kept under and that file (device, inode): a
    // file at the path that this name still names is kept already.
    struct Kept {
        std::filesystem::path name;
        std::pair<std::uint64_t, std::uint64_t> file;
    };
    std::optional<Kept> last_kept_;
    std::function<void(const SetAside&)> on_set_aside_;
    // The known bytes end with a line of ours that a failed write cut
    // short, and nobody wrote after it: the next write may finish it.
    // Otherwise that entry is written again whole on a line of its own.
    bool cut_at_end_ = false;
    // The bytes of entries already in memory that have not reached the file
    // (an append failed, whole or part way) start at `pending_from_`: the
    // next append writes them first, so a line cut short is completed and
    // nothing is written twice. One buffer, written from where the last
    // write stopped: a run of failures never copies them again.
    std::string pending_;
    std::size_t pending_from_ = 0;
    // How many entries at the end of `entries_` have lines in `pending_`.
    std::size_t unsaved_entries_ = 0;
    std::filesystem::path session_dir_;
    std::filesystem::path cwd_;
    std::uint64_t revision_ = 0;
    std::optional<ModelAndLevel> runs_with_;
    // What the branch to the entry at `position` records (see
    // recorded_for_append); forgotten when entries move (take_in).
    struct RecordedAt {
        std::size_t position;
        RecordedModelAndLevel recorded;
    };
    std::optional<RecordedAt> recorded_at_;
    // The context of the head as it stood at `revision` (every change of the
    // entries, the leaf or the head moves the revision on, so any change
    // this store does not extend it by leaves it behind).
    struct KeptContext {
        std::uint64_t revision = 0;
        SessionContext context;
        std::uint64_t id = 0;  // see kept_messages
    };
    std::optional<KeptContext> kept_context_;
    // The entries while put away (stow); `entries_` is empty meanwhile.
    std::optional<stowed_entries::StowedEntries> stowed_;
    const SessionContext* current_kept_context() const noexcept;
    // The context walked from the entries, without the kept one.
    SessionContext whole_session_context() const;
    // Keeps the kept context current across the append of `e` (called once
    // `e` is in, with the head before it).
    void extend_kept_context(const SessionEntry& e, const std::optional<std::string>& head_before,
                             std::uint64_t revision_before);
};

// The message an entry stands for in a context: message, branch-summary and
// custom-message entries give one; every other kind (compaction included)
// gives none.
std::optional<AgentMessage> context_message_from_entry(const SessionEntry& entry);

// `~/.ralo/agent/sessions` ("." in place of an unknown home).
std::filesystem::path default_session_dir();
// The session folder name of a working directory: "-{cwd}-" with every "/",
// "\" and ":" replaced by "-", one more "-" at the end of an absolute path.
std::string cwd_slug(const std::filesystem::path& cwd);

}  // namespace ralo_coding::session::manager
