// The entry tree of a session: leaf moves, path walks, usage totals and the
// context of the next model call.

#include "ralo_coding/session/manager.hpp"

#include <cassert>

#include "ralo_runtime/error.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace ralo_coding::session::manager {

using namespace entry;  // NOLINT: this module's record types

namespace {

using ralo_agent::message::BranchSummaryMessage;
using ralo_agent::message::CompactionSummaryMessage;
using ralo_agent::message::CustomMessage;

// An entry's time as Unix milliseconds; the time now when it does not read.
std::int64_t entry_millis(const SessionEntry& e) {
    // An unreadable timestamp gives a new clock reading at each call, so two builds of one context
    // can differ in this value alone; same_context allows for that.
    if (auto ms = parse_rfc3339_millis(e.timestamp())) return *ms;
    return ralo_ai::types::now_millis();
}

AgentMessage compaction_message(const SessionEntry& e, const entry::CompactionEntry& c) {
    return CompactionSummaryMessage{c.summary, c.tokens_before, entry_millis(e)};
}

}  // namespace

// Gives none for entries that carry no message, such as model changes, and for compactions too:
// callers that want a compaction's summary test for that type first and use compaction_message.
std::optional<AgentMessage> context_message_from_entry(const SessionEntry& e) {
    if (const auto* m = e.get_if<entry::MessageEntry>()) return m->message;
    if (const auto* b = e.get_if<entry::BranchSummaryEntry>())
        return BranchSummaryMessage{b->summary, b->from_id, entry_millis(e)};
    if (const auto* c = e.get_if<entry::CustomMessageEntry>())
        return CustomMessage{c->custom_type, c->content, c->display, c->details, entry_millis(e)};
    return std::nullopt;
}

// ---------------------------------------------------------------- leaf moves

std::optional<std::size_t> SessionManager::position_of(std::string_view id) const {
    // Positions refer to entries_, so the entries must be in memory. A method that may meet a
    // stowed session calls wake() before it gets here, as branch does.
    assert(!stowed_);
    return index_.find(id, entries_);
}

// None means the walk ends: either the entry is a root, or its parent id is not held and the entry
// is treated as one.
std::optional<std::size_t> SessionManager::parent_position(std::size_t at) const {
    const auto& parent = entries_[at].parent_id();
    if (!parent) return std::nullopt;
    // Most parents are the entry just before. While every id is unique, an
    // entry holding the parent id is the one the index names, so the index
    // (a cache miss or more per step of a long walk) is only asked otherwise.
    if (!repeated_ids_ && at > 0 && entries_[at - 1].id() == *parent) return at - 1;
    return position_of(*parent);
}

void SessionManager::branch(std::string_view id) {
    wake();
    // The check comes before any change, so an unknown id leaves both the leaf and the revision as
    // they were.
    if (!position_of(id)) throw ralo_runtime::Error(fmt::format("unknown entry id {}", id));
    leaf_ = std::string(id);
    // The new revision makes a kept context stale, since current_kept_context compares the two
    // numbers. Without it, the context of the branch just left would still be served.
    ++revision_;
}

void SessionManager::reset_leaf() {
    leaf_.reset();
    ++revision_;
}

// The leaf moves first because the summary is appended at Place::Leaf; in the other order it would
// be placed by the old leaf. An unknown target throws in branch, before anything is appended.
std::string SessionManager::branch_with_summary(std::optional<std::string> target_id, std::string from_id,
                                                std::string summary, std::optional<UsageRecord> usage,
                                                std::optional<Json> details) {
    if (target_id) {
        branch(*target_id);
    } else {
        reset_leaf();
    }
    return append_one(
        entry::BranchSummaryEntry{std::move(from_id), std::move(summary), std::move(usage), std::move(details)},
        Place::Leaf);
}

// ---------------------------------------------------------------- queries

const SessionEntry* SessionManager::get_entry(std::string_view id) const {
    // The pointer leads into entries_ itself, so it is good only while the entries stay where they
    // are. An unknown id gives null.
    const auto at = position_of(id);
    return at ? &entries_[*at] : nullptr;
}

std::vector<const SessionEntry*> SessionManager::children(std::optional<std::string_view> parent_id) const {
    assert(!stowed_);
    std::vector<const SessionEntry*> out;
    for (const auto& e : entries_) {
        const auto& p = e.parent_id();
        // Without a parent_id the roots are asked for, so only entries without a parent match. An
        // entry whose parent id is set but not held is not counted as a root here.
        if (parent_id ? (p && *p == *parent_id) : !p) out.push_back(&e);
    }
    return out;
}

// Collects from the start up to the root, then reverses, so callers read oldest first: for a chain
// a, b, c started at c, the walk gathers c, b, a and returns a, b, c. No start gives an empty
// path.
std::vector<const SessionEntry*> SessionManager::path_from(std::optional<std::size_t> start) const {
    std::vector<const SessionEntry*> path;
    // A hand-edited file may link parents in a circle: an entry met a second
    // time ends the walk. Iterative, so deep chains cannot exhaust the stack.
    std::vector<bool> seen(entries_.size());
    for (auto at = start; at && !seen[*at];) {
        seen[*at] = true;
        const SessionEntry& e = entries_[*at];
        path.push_back(&e);
        at = parent_position(*at);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<const SessionEntry*> SessionManager::branch_entries(std::optional<std::string_view> id) const {
    // An unknown id gives an empty path, not an error; without an id the path runs to the head.
    if (id) return path_from(position_of(*id));
    const auto& from = head();
    if (!from) return {};
    return path_from(position_of(*from));
}

std::optional<std::string> SessionManager::session_name() const {
    const auto path = branch_entries();
    // The name nearest the head wins. An info entry without a name is passed over, so it does not
    // hide an older name.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (const auto* info = (*it)->get_if<entry::SessionInfoEntry>(); info && info->name) return info->name;
    }
    return std::nullopt;
}

UsageRecord SessionManager::usage_totals() const {
    assert(!stowed_);
    UsageRecord total;
    // Runs over all entries and not just the current branch, so usage on abandoned branches stays
    // in the total.
    for (const auto& e : entries_) {
        if (const auto* m = e.get_if<entry::MessageEntry>()) {
            if (const auto* a = m->message.get_if<AgentMessage::Assistant>()) total.add(a->usage);
        } else if (const auto* u = e.get_if<entry::UsageEntry>()) {
            total.add(u->usage);
        } else if (const auto* c = e.get_if<entry::CompactionEntry>()) {
            if (c->usage) total.add(*c->usage);
        } else if (const auto* b = e.get_if<entry::BranchSummaryEntry>()) {
            if (b->usage) total.add(*b->usage);
        }
    }
    return total;
}

// ---------------------------------------------------------------- context

namespace {

// Position of the path's latest compaction, searching from the leaf.
std::optional<std::size_t> latest_compaction(const std::vector<const SessionEntry*>& path) {
    // The test reads i before the decrement, so three entries are visited as 2, 1, 0, and an empty
    // path ends at once without wrapping the unsigned index.
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i]->is<entry::CompactionEntry>()) return i;
    }
    return std::nullopt;
}

}  // namespace

std::vector<const SessionEntry*> SessionManager::build_context_entries() const {
    return reduce_by_compaction(branch_entries());
}

// Puts the latest compaction first, then the entries it kept, then those after it. For a path a,
// b, c, K, d where K keeps from b, the result is K, b, c, d. If K carries a retained tail, the
// result is K, d, as the tail stands in for the kept entries.
std::vector<const SessionEntry*> SessionManager::reduce_by_compaction(std::vector<const SessionEntry*> path) {
    const auto k = latest_compaction(path);
    if (!k) return path;
    const auto& c = *path[*k]->get_if<entry::CompactionEntry>();
    std::vector<const SessionEntry*> out{path[*k]};
    if (!c.retained_tail && c.first_kept_entry_id) {
        // Kept only when it lies before the compaction; an id after it (never
        // written by this store) keeps nothing extra.
        const auto it = std::find_if(path.begin(), path.end(),
                                     [&](const SessionEntry* e) { return e->id() == *c.first_kept_entry_id; });
        // An id that is not on the path gives j equal to path.size(), which fails the test below
        // and also keeps nothing extra.
        const auto j = static_cast<std::size_t>(it - path.begin());
        if (j < *k) out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(j), path.begin() + static_cast<std::ptrdiff_t>(*k));
    }
    out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(*k + 1), path.end());
    return out;
}

RecordedModelAndLevel SessionManager::recorded_model_and_level() const {
    return recorded_from(head());
}

RecordedModelAndLevel SessionManager::recorded_from(const std::optional<std::string>& from) const {
    RecordedModelAndLevel found;
    if (!from) return found;
    // From the entry up, so the walk ends at the latest of each kind; a
    // circle of parents ends it as it ends `path_from`.
    std::vector<bool> seen(entries_.size());
    // Each kind is set only while still empty, so the value nearest the starting entry wins, and
    // the walk stops as soon as both are known.
    for (auto at = position_of(*from); at && !seen[*at] && !(found.model && found.thinking_level);
         at = parent_position(*at)) {
        seen[*at] = true;
        const SessionEntry& e = entries_[*at];
        if (const auto* t = e.get_if<entry::ThinkingLevelChangeEntry>()) {
            if (!found.thinking_level) found.thinking_level = t->thinking_level;
        } else if (const auto* m = e.get_if<entry::ModelChangeEntry>()) {
            if (!found.model) found.model = std::make_pair(m->provider, m->model_id);
        }
    }
    return found;
}

// Gives the same answer as recorded_from, but uses the result stored for an earlier append as a
// checkpoint. With a checkpoint at position 10 and a chain 10 to 13 whose entry 12 changes the
// thinking level, the walk from 13 takes the level from 12 and the model from the checkpoint,
// without going further up.
RecordedModelAndLevel SessionManager::recorded_for_append(const std::optional<std::string>& parent) {
    constexpr std::size_t kLongestWalk = 64;
    const auto leaf_at = parent ? position_of(*parent) : std::nullopt;
    // With no position there is nothing to tie a checkpoint to, so the stored one is left alone.
    if (!leaf_at) return recorded_from(parent);
    RecordedModelAndLevel found;
    bool known = false;
    // A reused id may have moved a parent link of the branch; the whole
    // walk then decides.
    if (recorded_at_ && !repeated_ids_) {
        std::size_t steps = 0;
        // The cap limits the cost when the checkpoint lies on another branch. It also ends a
        // circle of parents, as this walk keeps no record of entries seen.
        for (auto at = leaf_at; at && steps < kLongestWalk; at = parent_position(*at), ++steps) {
            if (*at == recorded_at_->position) {
                // Values found on the way are later on the branch than the checkpoint, so the
                // stored ones only fill the gaps.
                if (!found.model) found.model = recorded_at_->recorded.model;
                if (!found.thinking_level) found.thinking_level = recorded_at_->recorded.thinking_level;
                known = true;
                break;
            }
            const SessionEntry& e = entries_[*at];
            if (const auto* t = e.get_if<entry::ThinkingLevelChangeEntry>()) {
                if (!found.thinking_level) found.thinking_level = t->thinking_level;
            } else if (const auto* m = e.get_if<entry::ModelChangeEntry>()) {
                if (!found.model) found.model = std::make_pair(m->provider, m->model_id);
            }
            if (found.model && found.thinking_level) {
                known = true;
                break;
            }
        }
    }
    // A walk that ran out of steps, or reached the root with a kind still missing, may hold half
    // an answer; it is replaced as a whole.
    if (!known) found = recorded_from(parent);
    assert(found == recorded_from(parent));
    // The checkpoint moves to this leaf, so the next append on the same branch meets it after a
    // short walk.
    recorded_at_ = RecordedAt{*leaf_at, found};
    return found;
}

namespace {

// Whether two builds of a context agree: the entries' own messages as the
// same records, the messages made from other entries (summaries, custom
// messages) alike in all but the time an unreadable timestamp stands for.
[[maybe_unused]] bool same_context(const SessionContext& a, const SessionContext& b) {
    if (a.model != b.model || a.thinking_level != b.thinking_level || a.messages.size() != b.messages.size())
        return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i) {
        const AgentMessage& x = a.messages[i];
        const AgentMessage& y = b.messages[i];
        // The cheap test for a shared record comes first. A message made twice from an entry with
        // an unreadable timestamp can fail both tests, and is then judged below.
        if (x.same_record(y) || x == y) continue;
        const bool made = x.is<AgentMessage::BranchSummary>() || x.is<AgentMessage::Custom>() ||
                          x.is<AgentMessage::CompactionSummary>();
        if (!made || x.role() != y.role()) return false;
    }
    return true;
}

}  // namespace

// The kept context counts only while its revision equals the manager's, so a leaf move such as
// branch or reset_leaf turns the answer to null without touching the context.
const SessionContext* SessionManager::current_kept_context() const noexcept {
    if (!kept_context_ || kept_context_->revision != revision_) return nullptr;
    return &kept_context_->context;
}

// Called with the state from before an append, when revision_ may already have moved on. The kept
// context is then extended, left as it is under the new revision, or dropped; once dropped,
// run_context builds it anew.
void SessionManager::extend_kept_context(const SessionEntry& e, const std::optional<std::string>& head_before,
                                         std::uint64_t revision_before) {
    if (!kept_context_) return;
    // An entry off the head's branch (beside it, or on a leaf moved
    // elsewhere) leaves the head's context as it was.
    if (head() != e.id()) {
        // Only a context that was current before the append may take the new revision; a stale one
        // would otherwise come back to life with the wrong branch.
        if (kept_context_->revision == revision_before && !repeated_ids_) {
            kept_context_->revision = revision_;
        } else {
            kept_context_.reset();
        }
        return;
    }
    // Only an append on the very leaf it was kept for, with an id no other
    // entry has (a reused id may move a parent link of the branch), makes
    // the branch the kept one and this entry; a compaction starts another
    // context, walked again when asked for.
    if (kept_context_->revision != revision_before || repeated_ids_ || e.parent_id() != head_before ||
        e.is<entry::CompactionEntry>()) {
        kept_context_.reset();
        return;
    }
    SessionContext& ctx = kept_context_->context;
    if (const auto* t = e.get_if<entry::ThinkingLevelChangeEntry>()) {
        ctx.thinking_level = t->thinking_level;
    } else if (const auto* m = e.get_if<entry::ModelChangeEntry>()) {
        ctx.model = std::make_pair(m->provider, m->model_id);
    } else if (auto message = context_message_from_entry(e)) {
        ctx.messages.push_back(std::move(*message));
    }
    // Entries that add neither a setting nor a message, such as usage, still reach this line;
    // without the new number the context would count as stale.
    kept_context_->revision = revision_;
}

SessionContext SessionManager::build_session_context() const {
    if (const SessionContext* kept = current_kept_context()) {
        assert(same_context(*kept, whole_session_context()));
        return *kept;
    }
    // This method is const and does not store what it builds; run_context is the one that keeps
    // it.
    return whole_session_context();
}

SessionContext SessionManager::run_context(std::vector<AgentMessage> reuse) {
    wake();
    if (!current_kept_context()) {
        // The counter is shared by all managers in the process, so two kept contexts never get the
        // same id. Relaxed order is enough, as only the number's uniqueness matters.
        static std::atomic<std::uint64_t> next_id{1};
        kept_context_ = KeptContext{revision_, whole_session_context(), next_id.fetch_add(1, std::memory_order_relaxed)};
    }
    const SessionContext& kept = kept_context_->context;
    assert(same_context(kept, whole_session_context()));
    SessionContext out;
    out.model = kept.model;
    out.thinking_level = kept.thinking_level;
    const auto& all = kept.messages;
    // The size test must come first, because std::equal reads as many messages from all as reuse
    // holds. If reuse has three messages that match the first three of five, only the last two are
    // copied in; on any mismatch reuse is dropped and all five are copied.
    if (reuse.size() <= all.size() &&
        std::equal(reuse.begin(), reuse.end(), all.begin(),
                   [](const AgentMessage& a, const AgentMessage& b) { return a.same_record(b); })) {
        reuse.insert(reuse.end(), all.begin() + static_cast<std::ptrdiff_t>(reuse.size()), all.end());
        out.messages = std::move(reuse);
    } else {
        out.messages = all;
    }
    return out;
}

std::optional<SessionManager::KeptMessages> SessionManager::kept_messages() const noexcept {
    const SessionContext* kept = current_kept_context();
    if (!kept) return std::nullopt;
    return KeptMessages{kept_context_->id, kept->messages};
}

SessionContext SessionManager::whole_session_context() const {
    assert(!stowed_);
    SessionContext ctx;
    // Model and level are read from the unreduced branch, so a change recorded before the
    // compaction still counts though its entry is cut from the messages.
    auto recorded = recorded_model_and_level();
    ctx.model = std::move(recorded.model);
    ctx.thinking_level = recorded.thinking_level;
    auto path = branch_entries();
    for (const SessionEntry* e : reduce_by_compaction(std::move(path))) {
        if (const auto* c = e->get_if<entry::CompactionEntry>()) {
            // An empty summary adds no message, but the retained tail still follows.
            if (!c->summary.empty()) ctx.messages.push_back(compaction_message(*e, *c));
            if (c->retained_tail) {
                ctx.messages.insert(ctx.messages.end(), c->retained_tail->begin(), c->retained_tail->end());
            }
        } else if (auto m = context_message_from_entry(*e)) {
            ctx.messages.push_back(std::move(*m));
        }
    }
    return ctx;
}

// The ancestor itself is left out: for a path a, b, c and ancestor a, the messages of b and c come
// back. An ancestor that is absent or not on the path gives the whole path. Nothing is reduced
// here: a compaction adds its summary, and the messages before it stay.
std::vector<AgentMessage> SessionManager::branch_messages_after(std::optional<std::string_view> leaf_id,
                                                                std::optional<std::string_view> ancestor_id) const {
    const auto path = branch_entries(leaf_id);
    std::size_t from = 0;
    if (ancestor_id) {
        const auto it = std::find_if(path.begin(), path.end(),
                                     [&](const SessionEntry* e) { return e->id() == *ancestor_id; });
        if (it != path.end()) from = static_cast<std::size_t>(it - path.begin()) + 1;
    }
    std::vector<AgentMessage> out;
    for (std::size_t i = from; i < path.size(); ++i) {
        if (const auto* c = path[i]->get_if<entry::CompactionEntry>()) {
            out.push_back(compaction_message(*path[i], *c));
        } else if (auto m = context_message_from_entry(*path[i])) {
            out.push_back(std::move(*m));
        }
    }
    return out;
}

// Answers only when the branch's latest compaction holds a replacement history recorded for this
// very model; anything absent or of another shape gives none and not an error.
std::optional<RemoteCompactionContext> SessionManager::build_openai_compaction_context(
    const ralo_ai::model::Model& model) const {
    const auto path = branch_entries();
    const auto k = latest_compaction(path);
    if (!k) return std::nullopt;
    const auto& c = *path[*k]->get_if<entry::CompactionEntry>();
    if (!c.details || !c.details->is_object()) return std::nullopt;
    const auto r_it = c.details->find("remoteCompaction");
    if (r_it == c.details->end() || !r_it->is_object()) return std::nullopt;
    const Json& r = *r_it;
    const auto field = [&r](const char* key) -> const Json* {
        const auto it = r.find(key);
        return it == r.end() ? nullptr : &*it;
    };
    const Json* version = field("version");
    if (!version || !version->is_number_integer() || *version != 2) return std::nullopt;
    const Json* provider = field("provider");
    if (!provider || !provider->is_string() || *provider != "openai-responses-compaction") return std::nullopt;
    const Json* key = field("modelKey");
    // The key joins provider, api and id, so for p, a and m it must read p:a:m. The type is tested
    // first, as get_ref needs a string.
    if (!key || !key->is_string() ||
        key->get_ref<const std::string&>() != fmt::format("{}:{}:{}", model.provider, model.api, model.id))
        return std::nullopt;
    const Json* history = field("replacementHistory");
    if (!history || !history->is_array()) return std::nullopt;
    std::vector<Json> h;
    bool has_compaction = false;
    for (const Json& item : *history) {
        // Items that are not objects or have no string type are skipped one by one, but the
        // history as a whole is refused unless an item of type compaction remains.
        if (!item.is_object()) continue;
        const auto t = item.find("type");
        if (t == item.end() || !t->is_string()) continue;
        if (*t == "compaction") has_compaction = true;
        h.push_back(item);
    }
    if (h.empty() || !has_compaction) return std::nullopt;

    // Turns answered by another model are dropped with the messages that led
    // to them; messages not yet answered stay.
    std::vector<AgentMessage> messages;
    std::vector<AgentMessage> pending;
    // Starts after the compaction, as the replacement history stands for what came before it;
    // entries the compaction kept are not added.
    for (std::size_t i = *k + 1; i < path.size(); ++i) {
        auto m = context_message_from_entry(*path[i]);
        if (!m) continue;
        const auto* a = m->get_if<AgentMessage::Assistant>();
        if (!a) {
            // Messages wait here until an answer decides for them. With user 1, another model's
            // answer, user 2, this model's answer and user 3, the first two are dropped and user
            // 2, the answer and user 3 remain.
            pending.push_back(std::move(*m));
        } else if (a->provider == model.provider && a->model == model.id) {
            std::move(pending.begin(), pending.end(), std::back_inserter(messages));
            // Moving the messages out leaves emptied elements behind, so the vector must be
            // cleared before it gathers the next turn.
            pending.clear();
            messages.push_back(std::move(*m));
        } else {
            pending.clear();
        }
    }
    std::move(pending.begin(), pending.end(), std::back_inserter(messages));
    return RemoteCompactionContext{std::move(h), std::move(messages)};
}

}  // namespace ralo_coding::session::manager
