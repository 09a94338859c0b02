#include "ralo_coding/workflows/journal_file.hpp"

#include "ralo_ai/aws/sigv4.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <limits>
#include <map>
#include <vector>

namespace ralo_coding::workflows::journal_file {

using session::entry::Json;
using session::entry::SessionEntry;
using ralo_workflow::runner::AgentOutcome;
using ralo_workflow::runner::CallPlace;
using ralo_workflow::runner::Journal;

namespace {

Json place_json(const CallPlace& place) {
    Json out = Json::array();
    for (const std::uint32_t step : place) out.push_back(step);
    return out;
}

std::optional<CallPlace> read_place(const Json& data) {
    const auto it = data.find("place");
    if (it == data.end() || !it->is_array() || it->empty()) return std::nullopt;
    CallPlace place;
    for (const auto& step : *it) {
        if (!step.is_number_unsigned() || step.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        place.push_back(static_cast<std::uint32_t>(step.get<std::uint64_t>()));
    }
    return place;
}

const std::string* text_of(const Json& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One run as its entries tell it.
struct RunEntries {
    std::string script;
    std::optional<std::string> from;
    std::optional<std::string> status;
    std::size_t order = 0;
    std::vector<const Json*> changes;  // "step" and "drop" data, in file order
};

void apply(Journal& journal, const Json& change) {
    const auto place = read_place(change);
    if (!place) return;
    if (*text_of(change, "kind") == "drop") {
        journal.invalidate_from(*place);
        return;
    }
    const std::string* prompt = text_of(change, "prompt");
    const std::string* answer = text_of(change, "answer");
    if (!prompt || !answer) return;
    try {
        journal.record(*place, *prompt, AgentOutcome::done(ralo_runtime::json::parse(*answer)));
    } catch (const std::exception&) {
        // An answer that does not read is asked again.
    }
}

}  // namespace

std::string script_key(std::string_view script_text) { return ralo_ai::aws::sha256_hex(script_text); }

std::string new_run_key() { return session::entry::new_entry_id() + session::entry::new_entry_id(); }

std::optional<Found> find_journal(std::span<const SessionEntry> entries, std::string_view script,
                                  const std::set<std::string, std::less<>>& skip) {
    std::map<std::string, RunEntries, std::less<>> runs;
    for (const SessionEntry& e : entries) {
        const auto* custom = e.get_if<session::entry::CustomEntry>();
        if (!custom || custom->custom_type != kEntryType || !custom->data || !custom->data->is_object()) continue;
        const Json& data = *custom->data;
        const std::string* kind = text_of(data, "kind");
        const std::string* run = text_of(data, "run");
        if (!kind || !run) continue;
        if (*kind == "start") {
            const std::string* key = text_of(data, "script");
            if (!key || runs.contains(*run)) continue;
            RunEntries& r = runs[*run];
            r.script = *key;
            if (const std::string* from = text_of(data, "from")) r.from = *from;
            r.order = runs.size();
            continue;
        }
        const auto it = runs.find(*run);
        if (it == runs.end()) continue;
        if (*kind == "step" || *kind == "drop") {
            it->second.changes.push_back(&data);
        } else if (*kind == "end") {
            if (const std::string* status = text_of(data, "status")) it->second.status = *status;
        }
    }
    // Only the newest run of the script counts: once a run of it completed
    // (or failed), an older stopped one is no longer reused.
    const std::pair<const std::string, RunEntries>* newest = nullptr;
    for (const auto& run : runs) {
        const RunEntries& r = run.second;
        if (r.script != script || skip.contains(run.first)) continue;
        if (!newest || r.order > newest->second.order) newest = &run;
    }
    if (!newest || (newest->second.status && *newest->second.status != "stopped")) return std::nullopt;
    // The runs it started from, oldest first; each journal went on from
    // the one before.
    std::vector<const RunEntries*> chain{&newest->second};
    std::set<std::string_view> seen{newest->first};
    for (auto from = newest->second.from; from;) {
        const auto it = runs.find(*from);
        if (it == runs.end() || !seen.insert(it->first).second) break;
        chain.push_back(&it->second);
        from = it->second.from;
    }
    Found found{Journal{}, newest->first};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const Json* change : (*it)->changes) apply(found.journal, *change);
    }
    return found;
}

SessionJournal::SessionJournal(std::weak_ptr<session_runner::AgentSession> session, std::string run,
                               std::string script, std::optional<std::string> from)
    : session_(std::move(session)), run_(std::move(run)), script_(std::move(script)), from_(std::move(from)) {}

void SessionJournal::append(Json data, bool opens) {
    auto agent = session_.lock();
    if (!agent) return;
    std::lock_guard lock(mu_);
    if (!opens && !started_) return;
    try {
        agent->with_manager([&](auto& store) {
            if (!started_) {
                Json start = Json::object();
                start["kind"] = "start";
                start["run"] = run_;
                start["script"] = script_;
                if (from_) start["from"] = *from_;
                started_ = true;
                store.append_custom_aside(std::string(kEntryType), std::move(start));
            }
            // Beside the conversation: the call's result, appended next, is
            // still the child of the call.
            store.append_custom_aside(std::string(kEntryType), std::move(data));
        });
    } catch (const std::exception&) {
        // The store keeps an entry it could not write and writes it with
        // the next append; the run goes on with its journal in memory.
    }
}

void SessionJournal::recorded(const CallPlace& place, const std::string& text, const AgentOutcome& outcome) {
    const auto* done = outcome.as_done();
    if (!done) return;
    Json data = Json::object();
    data["kind"] = "step";
    data["run"] = run_;
    data["place"] = place_json(place);
    data["prompt"] = text;
    // As text: an answer as deep as a reply may be is never cut to the
    // depth a session line holds.
    data["answer"] = ralo_runtime::json::to_compact(done->value);
    append(std::move(data), true);
}

void SessionJournal::dropped(const CallPlace& place) {
    Json data = Json::object();
    data["kind"] = "drop";
    data["run"] = run_;
    data["place"] = place_json(place);
    append(std::move(data), true);
}

void SessionJournal::ended(std::string_view status) {
    Json data = Json::object();
    data["kind"] = "end";
    data["run"] = run_;
    data["status"] = std::string(status);
    // A run that went on from another's journal says how it ended even when
    // it changed nothing (every call answered from that journal): otherwise
    // that journal would still be the newest to reuse.
    append(std::move(data), from_.has_value());
}

}  // namespace ralo_coding::workflows::journal_file
