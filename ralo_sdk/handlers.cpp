/*
 * Carries out the commands of a session, except "bash", and gives each an Outcome. execute_inner
 * tests the command's type branch by branch, and a matching branch ends the coroutine with its
 * answer. It first uses what was already done when the command was asked, found in AskedCommand,
 * and does that step itself only where it is missing. Most branches that change something claim
 * the command's Take just before the change, while those that only read leave it alone. Results
 * leave as small JSON objects, mostly built by the helpers at the top.
 */
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/queries.hpp"

#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/session/navigation.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/runtime.hpp"

#include <type_traits>

namespace ralo_sdk::session {

namespace {

using Json = ralo_runtime::json::Value;
using protocol::Command;
using protocol::Outcome;
using ralo_coding::session::manager::SessionManager;
using ralo_coding::session_runner::AgentMessage;
using ralo_coding::session_runner::CompactionEnd;
using ralo_coding::session_runner::PromptMode;

// Builds an object with a single member. An answer with more members is put together in its own
// branch.
Json handlers_object(const char* key, Json value) {
    Json j = Json::object();
    j[key] = std::move(value);
    return j;
}

Json handlers_disposition(const char* disposition) { return handlers_object("disposition", disposition); }

// Translates the protocol's mode into the one the settings use. Any value other than All becomes
// OneAtATime, so a mode added to the protocol needs its own case here.
ralo_coding::settings::QueueMode handlers_mode(protocol::QueueMode mode) {
    return mode == protocol::QueueMode::All ? ralo_coding::settings::QueueMode::All
                                            : ralo_coding::settings::QueueMode::OneAtATime;
}

// Null when the store has no leaf, so "leafId" is present in either case.
Json handlers_leaf(const SessionManager& store) {
    return store.leaf() ? Json(*store.leaf()) : Json(nullptr);
}

// The answer of a command given up before it took effect; its caller has
// stopped waiting for it.
Outcome handlers_withdrawn() { return Outcome::failure("withdrawn by its caller"); }

// An error of the runtime answers with its chain() in place of what(). The test works on the
// dynamic type, so e must be caught by reference and not copied into a std::exception.
std::string handlers_error_text(const std::exception& e) {
    if (const auto* chain = dynamic_cast<const ralo_runtime::Error*>(&e)) return chain->chain();
    return e.what();
}

}  // namespace

// The branches move parts out of command, so nothing may read those parts after its branch has
// used them. Exceptions that a branch does not catch go up to execute_with_id, which answers with
// their text. withdrawn is used by the Compact branch only; the others learn of a withdrawal
// through take.
ralo_runtime::Task<Outcome> Session::execute_inner(Command command, ralo_runtime::CancellationToken withdrawn,
                                                   AskedCommand asked) {
    // Keeps the session alive across each wait, and is handed to the export's thread further down.
    auto self = shared_from_this();
    auto& agent = *agent_;
    using C = Command;
    auto& v = command.value;
    // The command's decision (AskedCommand::take): taken right before the
    // command first changes something, so that a caller who gave it up
    // first finds nothing changed.
    const ralo_runtime::Take take = asked.take.value_or(ralo_runtime::Take());

    // ------------------------------------------------ messages
    if (auto* c = std::get_if<C::Prompt>(&v)) {
        PromptArgs args{std::move(c->message), std::move(c->images), c->streaming_behavior};
        // Asked when the caller asked the command, or now.
        AskedPrompt prompt = asked.prompt ? std::move(*asked.prompt) : ask_prompt(args);
        // Three answers of ask_prompt are told apart here, and the order counts: a refusal has its
        // text, no run and no refusal means the message was queued, and what remains is a run to
        // start.
        if (prompt.refused) co_return Outcome::failure(std::move(*prompt.refused));
        if (!prompt.run) co_return Outcome::with_data(handlers_disposition("queued"));
        // The share goes into the task at once: dropped unstarted, it gives
        // the busy flag back.
        auto run = run_prompt(std::move(args), std::move(*prompt.run));
        // The run goes on by itself and the command answers "started" at once. The caller learns
        // how the run went from the session's events, not from this response.
        ralo_runtime::spawn(std::move(run));
        co_return Outcome::with_data(handlers_disposition("started"));
    }
    // Queued when the caller asked the command (ask_command), or now.
    if (auto* c = std::get_if<C::Steer>(&v)) {
        // Zero means that ask_command has not queued the message. With any other number it is in
        // the queue already, and queueing it here would send it twice.
        if (asked.queued == 0) {
            agent.queue_steering_with_mode(user_message(PromptArgs{std::move(c->message), std::move(c->images), {}}),
                                           PromptMode::Normal);
        }
        co_return Outcome::with_data(handlers_disposition("queued"));
    }
    if (auto* c = std::get_if<C::FollowUp>(&v)) {
        // The same test as for Steer, for the other queue: zero means the message still has to be
        // queued.
        if (asked.queued == 0) {
            agent.queue_follow_up_with_mode(
                user_message(PromptArgs{std::move(c->message), std::move(c->images), {}}), PromptMode::Normal);
        }
        co_return Outcome::with_data(handlers_disposition("queued"));
    }
    if (std::holds_alternative<C::Abort>(v)) {
        // Answers once the runs it stopped have settled: a prompt asked
        // after the abort (Stop, then Send) runs on without holding it up.
        for (auto& settled : asked.aborted ? std::move(*asked.aborted) : abort()) {
            auto done = settled.cancelled();
            co_await std::move(done);
        }
        co_return Outcome::nothing();
    }
    if (std::holds_alternative<C::ClearQueue>(v)) {
        // Claimed before the queue is emptied: a caller that gave up first gets its failure and
        // the messages stay queued.
        if (!take.take()) co_return handlers_withdrawn();
        Json texts = Json::array();
        for (const auto& m : agent.reclaim_queued()) {
            // The answer has one text for each message taken back. A message that is not the
            // user's has its role there instead, which keeps the count right.
            if (const auto* u = m.get_if<AgentMessage::User>()) texts.push_back(u->content.as_text());
            else texts.push_back(std::string(m.role()));
        }
        co_return Outcome::with_data(handlers_object("messages", std::move(texts)));
    }
    if (std::holds_alternative<C::AbortBash>(v)) {
        // Stopping twice would also hit a shell command started after this one was asked, so a
        // stop already done is not repeated.
        if (!asked.bash_aborted) abort_bash();
        co_return Outcome::nothing();
    }

    // ------------------------------------------------ switching and the tree
    if (std::holds_alternative<C::NewSession>(v)) {
        if (!take.take()) co_return handlers_withdrawn();
        // The new session starts in memory, in the same working directory. "cancelled" is a
        // constant false here, because a withdrawn command has already answered with a failure.
        agent.replace_manager(SessionManager::in_memory(cwd_));
        co_return Outcome::with_data(handlers_object("cancelled", false));
    }
    if (auto* c = std::get_if<C::SwitchSession>(&v)) {
        // Before the file is read: a run that ends while it is read may store
        // its last entries after the reading.
        auto begun = agent.hold_run_store();
        // Opened into a local first, so a file that cannot be read leaves the current session in
        // place.
        std::optional<SessionManager> opened;
        try {
            // Off the runtime's workers: a slow or strange file holds a
            // blocking-pool thread at most.
            auto open = ralo_runtime::spawn_blocking([path = c->session_path] { return SessionManager::open(path); });
            opened.emplace(co_await std::move(open));
        } catch (const std::exception& e) {
            co_return Outcome::failure(handlers_error_text(e));
        }
        // Claimed only after the file has been read. A caller may thus give up during a slow read,
        // and the session is not switched.
        if (!take.take()) co_return handlers_withdrawn();
        // The hold taken before the read is handed over with the new manager, so it spans the
        // whole time from the read to the exchange.
        agent.replace_manager(std::move(*opened), std::move(begun));
        co_return Outcome::with_data(handlers_object("cancelled", false));
    }
    if (auto* c = std::get_if<C::Fork>(&v)) {
        // A token of its own: nothing else cancels a fork.
        std::optional<ralo_coding::navigation::NavigationOutcome> moved;
        // Set only when navigation throws, and moved stays empty in that case. This is why failure
        // can be read without a test once moved is found empty.
        std::optional<std::string> failure;
        // Claimed before navigation starts. From here on the caller can no longer withdraw the
        // fork.
        if (!take.take()) co_return handlers_withdrawn();
        try {
            auto navigation = agent.navigate_tree(std::move(c->entry_id), false, std::nullopt,
                                                  ralo_runtime::CancellationToken());
            moved.emplace(co_await std::move(navigation));
        } catch (const std::exception& e) {
            failure = handlers_error_text(e);
        }
        if (!moved) co_return Outcome::failure(std::move(*failure));
        Json j = Json::object();
        j["text"] = moved->text ? Json(*moved->text) : Json(nullptr);
        j["cancelled"] = moved->cancelled;
        co_return Outcome::with_data(std::move(j));
    }
    if (std::holds_alternative<C::GetForkMessages>(v)) {
        // Lists the user messages of the current branch with their entry ids, the ids that Fork
        // takes. The JSON is built inside the callback, so no pointer to an entry leaves it.
        Json list = agent.with_current_manager([](SessionManager& store) {
            Json out = Json::array();
            for (const auto* e : store.branch_entries()) {
                const auto* entry = e->get_if<ralo_coding::session::entry::SessionEntry::Message>();
                if (!entry) continue;
                const auto* user = entry->message.get_if<AgentMessage::User>();
                if (!user) continue;
                Json item = Json::object();
                item["entryId"] = e->id();
                item["text"] = user->content.as_text();
                out.push_back(std::move(item));
            }
            return out;
        });
        co_return Outcome::with_data(handlers_object("messages", std::move(list)));
    }
    if (auto* c = std::get_if<C::GetEntries>(&v)) {
        std::optional<Json> data = agent.with_current_manager([&](SessionManager& store) -> std::optional<Json> {
            const auto& entries = store.entries();
            std::size_t from = 0;
            // since names the last entry the caller already has. With entries a, b, c and since b,
            // i stops at 1, from becomes 2 and only c is sent. With since c, from is 3, the size
            // of the list, and the answer is an empty list with the leaf. Without since the whole
            // list is sent.
            if (c->since) {
                std::size_t i = 0;
                while (i < entries.size() && entries[i].id() != *c->since) ++i;
                // An unknown id is reported and not treated as a fresh start, so a caller cannot
                // mistake the whole list for news.
                if (i == entries.size()) return std::nullopt;
                from = i + 1;
            }
            Json list = Json::array();
            list.get_ref<Json::array_t&>().reserve(entries.size() - from);
            for (std::size_t i = from; i < entries.size(); ++i) list.push_back(entries[i].to_json());
            Json j = Json::object();
            j["entries"] = std::move(list);
            j["leafId"] = handlers_leaf(store);
            return j;
        });
        // data is empty only when a cursor was given and not found, so since is set here.
        if (!data) co_return Outcome::failure("no entry matches cursor '" + *c->since + "'");
        co_return Outcome::with_data(std::move(*data));
    }
    if (std::holds_alternative<C::GetTree>(v)) {
        Json data = agent.with_current_manager([](SessionManager& store) {
            Json j = Json::object();
            // Room for both members first: growing the object would copy
            // the tree, recursively, once per level.
            ralo_runtime::json::reserve_members(j, 2);
            j["tree"] = build_tree(store);
            j["leafId"] = handlers_leaf(store);
            return j;
        });
        co_return Outcome::with_data(std::move(data));
    }

    // ------------------------------------------------ reading
    if (std::holds_alternative<C::GetState>(v)) {
        const auto s = state();
        co_return Outcome::with_data(state_json(s, agent.settings()));
    }
    if (std::holds_alternative<C::GetMessages>(v)) {
        const auto all = messages();
        co_return Outcome::with_data(handlers_object("messages", ralo_agent::message::to_json(all)));
    }
    if (std::holds_alternative<C::GetLastAssistantText>(v)) {
        const auto all = messages();
        Json text = nullptr;
        // Searches from the newest message back and stops at the first assistant message with
        // text. One whose text is empty is passed over: after "Done." and then an empty one, the
        // answer is "Done.". If there is none, "text" is null.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const auto* a = it->get_if<AgentMessage::Assistant>();
            if (!a) continue;
            auto t = a->text();
            if (!t.empty()) {
                text = std::move(t);
                break;
            }
        }
        co_return Outcome::with_data(handlers_object("text", std::move(text)));
    }
    if (std::holds_alternative<C::GetSessionStats>(v)) co_return Outcome::with_data(session_stats());
    if (std::holds_alternative<C::GetTools>(v)) {
        Json tools = Json::array();
        // Each tool is an object with a "name", not a bare string.
        for (const auto& name : agent.available_tool_names()) tools.push_back(handlers_object("name", name));
        co_return Outcome::with_data(handlers_object("tools", std::move(tools)));
    }
    if (auto* c = std::get_if<C::GetAvailableModels>(&v)) {
        Json models = Json::array();
        // Without a registry the answer is an empty list, not a failure.
        if (agent.registry()) {
            for (const auto& m : find_models(*agent.registry(), c->search)) models.push_back(ralo_ai::model::to_json(m));
        }
        co_return Outcome::with_data(handlers_object("models", std::move(models)));
    }
    if (std::holds_alternative<C::GetAvailableThinkingLevels>(v)) {
        Json levels = Json::array();
        for (const auto level : agent.model().supported_thinking_levels()) levels.push_back(std::string(level.name()));
        co_return Outcome::with_data(handlers_object("levels", std::move(levels)));
    }
    if (std::holds_alternative<C::Ping>(v)) co_return Outcome::with_data(handlers_object("pong", true));

    // ------------------------------------------------ changing
    if (auto* c = std::get_if<C::SetSessionName>(&v)) {
        // Claimed before the name is stored, since from then on the name counts even if writing it
        // fails.
        if (!take.take()) co_return handlers_withdrawn();
        try {
            agent.with_current_manager([&](SessionManager& store) { store.append_session_info(c->name); });
        } catch (const std::exception& e) {
            // The name stays in memory and goes to the file with the next
            // write; the session's readers learn at once that it is not
            // there yet, as for every write that fails.
            agent.report_write_error(e);
            co_return Outcome::failure(handlers_error_text(e));
        }
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::SetModel>(&v)) {
        if (!take.take()) co_return handlers_withdrawn();
        try {
            // set_model's result is what the answer describes, not the provider and id that were
            // asked for. An exception other than SdkError is left to execute_with_id.
            co_return Outcome::with_data(ralo_ai::model::to_json(set_model(c->provider, c->model_id)));
        } catch (const SdkError& e) {
            co_return Outcome::failure(e.text());
        }
    }
    if (auto* c = std::get_if<C::SetThinkingLevel>(&v)) {
        // Checked before the Take is claimed: an unknown level changes nothing, so its failure
        // must not use up the decision.
        const auto level = ralo_ai::types::ThinkingLevel::parse(c->level);
        if (!level) co_return Outcome::failure("unknown thinking level '" + c->level + "'");
        if (!take.take()) co_return handlers_withdrawn();
        try {
            set_thinking_level(*level);
        } catch (const SdkError& e) {
            co_return Outcome::failure(e.text());
        }
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::SetSteeringMode>(&v)) {
        if (!take.take()) co_return handlers_withdrawn();
        // The mode is converted first and captured by value, so the function given to
        // update_settings holds no reference to the command.
        update_settings([mode = handlers_mode(c->mode)](auto& s) { s.steering_mode = mode; });
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::SetFollowUpMode>(&v)) {
        if (!take.take()) co_return handlers_withdrawn();
        update_settings([mode = handlers_mode(c->mode)](auto& s) { s.follow_up_mode = mode; });
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::SetAutoCompaction>(&v)) {
        if (!take.take()) co_return handlers_withdrawn();
        update_settings([on = c->enabled](auto& s) { s.compaction.enabled = on; });
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::SetAutoRetry>(&v)) {
        if (!take.take()) co_return handlers_withdrawn();
        update_settings([on = c->enabled](auto& s) { s.retry.enabled = on; });
        co_return Outcome::nothing();
    }
    if (auto* c = std::get_if<C::Compact>(&v)) {
        // A compaction that failed ("Nothing to compact" among them) is a
        // failed command with the error its "compaction_end" carries; one
        // that a stop ended is reported by that event only, as other
        // stopped work is. In the stop set since it was asked, or from now on.
        const StopSet::Entry stop =
            asked.stop ? std::move(*asked.stop) : join_stop_set(StopSet::Kind::Other, ralo_runtime::CancellationToken());
        // The Take is not claimed here but passed on, so that the compaction can decide when it
        // first changes something. withdrawn and the stop token stay separate: one is the caller
        // giving up, the other a stop of the session's work.
        auto compaction =
            agent.compact(std::move(c->custom_instructions), false, std::move(withdrawn), take, stop.token());
        const std::optional<CompactionEnd> end = co_await std::move(compaction);
        // No result, a result without an error, and a cancelled compaction all go on to the
        // success answer below.
        if (end && end->error && *end->error != ralo_coding::session_runner::kCompactionCancelled) {
            co_return Outcome::failure(*end->error);
        }
        // Read after the wait, so the numbers describe the context as the compaction left it.
        const auto [tokens, window] = agent.context_usage();
        Json j = Json::object();
        j["contextTokens"] = tokens;
        j["contextWindow"] = window;
        co_return Outcome::with_data(std::move(j));
    }
    if (auto* c = std::get_if<C::ExportHtml>(&v)) {
        const auto path = export_path(c->output_path);
        // The returned text is a failure, and an empty optional means the export is done. self and
        // take are captured by value because the function runs on another thread, where the
        // session and the decision must still exist.
        auto exported = ralo_runtime::spawn_blocking([self, path, take]() -> std::optional<std::string> {
            // Claimed on the blocking thread, right before the export, so a command given up while
            // it waits for a thread writes no file.
            if (!take.take()) return handlers_withdrawn().error;
            return self->export_html(path);
        });
        if (auto failure = co_await std::move(exported)) co_return Outcome::failure(std::move(*failure));
        co_return Outcome::with_data(handlers_object("path", ralo_runtime::path_text(path)));
    }
    // "bash" is routed to the direct shell command before this point.
    co_return Outcome::failure("bash is run by execute, not by execute_inner");
}

}  // namespace ralo_sdk::session
