/*
 * Reports on a session as JSON or plain records, and applies changes of model, thinking level and
 * settings to its agent. The session's reads of the store go through the agent's
 * with_current_manager, which hands the callback the manager to read. state() gathers a record
 * that state_json renders together with the settings, while session_stats() counts over messages()
 * and adds the agent's totals. The model and level setters check their argument first and throw
 * SdkError before anything on the agent changes.
 */
#include "ralo_sdk/queries.hpp"

#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/fs.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace ralo_sdk::session {

namespace {

using Json = ralo_runtime::json::Value;
using ralo_coding::session::entry::SessionEntry;
using ralo_coding::session::manager::SessionManager;

const char* queries_mode_name(ralo_coding::settings::QueueMode mode) {
    return mode == ralo_coding::settings::QueueMode::All ? "all" : "one-at-a-time";
}

Json queries_path_or_null(const std::optional<std::filesystem::path>& path) {
    return path ? Json(ralo_runtime::path_text(*path)) : Json(nullptr);
}

}  // namespace

// Every key is present in each answer: a missing session file or name becomes null instead of
// being left out.
Json state_json(const SessionState& state, const ralo_coding::settings::Settings& settings) {
    Json j = Json::object();
    ralo_runtime::json::reserve_members(j, 12);
    j["model"] = ralo_ai::model::to_json(state.model);
    j["thinkingLevel"] = std::string(state.thinking_level.name());
    j["isStreaming"] = state.streaming;
    j["sessionFile"] = queries_path_or_null(state.session_file);
    j["sessionId"] = state.session_id;
    j["sessionName"] = state.session_name ? Json(*state.session_name) : Json(nullptr);
    j["messageCount"] = state.message_count;
    j["tools"] = state.tools;
    j["steeringMode"] = queries_mode_name(settings.steering_mode);
    j["followUpMode"] = queries_mode_name(settings.follow_up_mode);
    j["autoCompactionEnabled"] = settings.compaction.enabled;
    j["autoRetryEnabled"] = settings.retry.enabled;
    return j;
}

// Walks depth first with its own stack instead of recursion, so a long chain of entries cannot
// exhaust the call stack. With `parent` given, the result holds that entry's children, not the
// entry itself, and an id without children gives an empty array.
Json build_tree(const SessionManager& store, std::optional<std::string_view> parent) {
    const auto& entries = store.entries();
    // Children by parent id and the latest label per target, each found in
    // one pass instead of a scan per node.
    std::unordered_map<std::string_view, std::vector<std::size_t>> kids;
    std::vector<std::size_t> roots;
    std::unordered_map<std::string_view, const std::optional<std::string>*> labels;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.parent_id()) kids[*e.parent_id()].push_back(i);
        else roots.push_back(i);
        // A later label entry overwrites an earlier one for the same target, so the last in store
        // order wins. The map points into the entries, which must stay unchanged during the walk.
        if (const auto* label = e.get_if<SessionEntry::Label>()) labels[label->target_id] = &label->label;
    }
    // Static because frames keep a pointer to the list they walk, which must outlive the lambda
    // call.
    static const std::vector<std::size_t> kNone;
    const auto children_of = [&](std::string_view id) -> const std::vector<std::size_t>& {
        const auto it = kids.find(id);
        return it == kids.end() ? kNone : it->second;
    };

    struct Frame {
        std::size_t entry;
        const std::vector<std::size_t>* kids;
        std::size_t next = 0;
        Json children = Json::array();
    };
    // Opens each entry at most once, so parent links that form a cycle still end. If two entries
    // share an id, the first one opened gets the children and the second shows none.
    std::vector<bool> placed(entries.size(), false);
    const std::vector<std::size_t>& top = parent ? children_of(*parent) : roots;
    Json out = Json::array();
    std::vector<Frame> stack;
    std::size_t top_next = 0;
    for (;;) {
        // The next entry to open: the top frame's next child, or the next
        // top-level entry.
        const std::vector<std::size_t>& list = stack.empty() ? top : *stack.back().kids;
        std::size_t& next = stack.empty() ? top_next : stack.back().next;
        if (next < list.size()) {
            // The position moves on before the push below, which may reallocate the stack and
            // leave `next` dangling; the loop then fetches it again.
            const std::size_t child = list[next++];
            if (placed[child]) continue;
            placed[child] = true;
            stack.push_back(Frame{child, &children_of(entries[child].id())});
            continue;
        }
        if (stack.empty()) break;
        // All children are closed by now, so a node is attached only when complete. For a root a
        // with children b and c, the order of closing is b, c, a, and a's array reads b, c.
        Frame done = std::move(stack.back());
        stack.pop_back();
        const auto& e = entries[done.entry];
        Json node = Json::object();
        ralo_runtime::json::reserve_members(node, 3);
        node["entry"] = e.to_json();
        const auto label = labels.find(e.id());
        // Null covers both an entry never labelled and one whose last label entry carries no text.
        node["label"] = label != labels.end() && *label->second ? Json(**label->second) : Json(nullptr);
        node["children"] = std::move(done.children);
        (stack.empty() ? out : stack.back().children).push_back(std::move(node));
    }
    return out;
}

std::vector<ralo_ai::model::Model> find_models(const ralo_ai::registry::Registry& registry,
                                               const std::optional<std::string>& search) {
    const std::string query = search ? ralo_ai::unicode::to_lower(*search) : std::string();
    std::vector<ralo_ai::model::Model> out;
    for (const auto& m : registry.models()) {
        // The match is a substring of the joined name, so it may span the slash: "1/B" finds
        // provider "p1" with id "big-2". An absent or empty search returns all models.
        if (query.empty() || ralo_ai::unicode::to_lower(m.provider + "/" + m.id).find(query) != std::string::npos) {
            out.push_back(m);
        }
    }
    return out;
}

// Rounds down and may exceed 100: 1999 of 200000 tokens gives 0, 300 of 200 gives 150. An unknown
// window of zero gives 0 instead of dividing by it.
std::uint64_t context_percent(std::uint64_t tokens, std::uint64_t window) noexcept {
    if (window == 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates because a wrapped product could report a nearly empty context for a huge count.
    const std::uint64_t product = tokens > kMax / 100 ? kMax : tokens * 100;
    return product / window;
}

SessionState Session::state() {
    return agent_->with_current_manager([&](SessionManager& store) {
        SessionState s;
        s.model = agent_->model();
        s.thinking_level = agent_->thinking_level();
        // The activity is busy from the moment a prompt is accepted, so one still waiting for the
        // run lock already counts as streaming.
        s.streaming = agent_->is_running() || activity_.busy();
        s.session_file = store.file_path();
        s.session_id = store.session_id();
        s.session_name = store.session_name();
        // Counts the messages of the built context, the same list messages() returns, not the
        // store's entries.
        s.message_count = store.build_session_context().messages.size();
        s.tools = agent_->available_tool_names();
        return s;
    });
}

std::vector<ralo_coding::session_runner::AgentMessage> Session::messages() {
    return agent_->with_current_manager([](SessionManager& store) { return store.build_session_context().messages; });
}

Json Session::session_stats() {
    const auto all = messages();
    std::uint64_t users = 0, assistants = 0, tool_calls = 0, tool_results = 0;
    for (const auto& m : all) {
        if (m.is<ralo_coding::session_runner::AgentMessage::User>()) ++users;
        if (const auto* a = m.get_if<ralo_coding::session_runner::AgentMessage::Assistant>()) {
            ++assistants;
            for (const auto& block : a->content) {
                // Counts blocks, not messages: one assistant message with two calls adds 1 to
                // assistants and 2 here.
                if (block.is<ralo_ai::types::ToolCall>()) ++tool_calls;
            }
        }
        if (m.is<ralo_coding::session_runner::AgentMessage::ToolResult>()) ++tool_results;
    }
    const auto totals = agent_->totals();
    const auto [tokens, window] = agent_->context_usage();

    return agent_->with_current_manager([&](SessionManager& store) {
        Json j = Json::object();
        ralo_runtime::json::reserve_members(j, 10);
        j["sessionFile"] = queries_path_or_null(store.file_path());
        j["sessionId"] = store.session_id();
        j["userMessages"] = users;
        j["assistantMessages"] = assistants;
        j["toolCalls"] = tool_calls;
        j["toolResults"] = tool_results;
        j["totalMessages"] = static_cast<std::uint64_t>(all.size());
        Json t = Json::object();
        ralo_runtime::json::reserve_members(t, 7);
        t["input"] = totals.input;
        t["output"] = totals.output;
        t["cacheRead"] = totals.cache_read;
        t["cacheWrite"] = totals.cache_write;
        t["cacheWrite1h"] = totals.cache_write_1h;
        t["cacheReadAvailable"] = totals.cache_read_available;
        t["total"] = totals.total_tokens;
        j["tokens"] = std::move(t);
        // JSON has no infinity or NaN, so such a cost is sent as null.
        j["cost"] = std::isfinite(totals.cost.total) ? Json(totals.cost.total) : Json(nullptr);
        Json usage = Json::object();
        ralo_runtime::json::reserve_members(usage, 3);
        usage["tokens"] = tokens;
        usage["contextWindow"] = window;
        usage["percent"] = context_percent(tokens, window);
        j["contextUsage"] = std::move(usage);
        return j;
    });
}

ralo_ai::model::Model Session::set_model(const std::string& provider, const std::string& model_id) {
    const auto& registry = agent_->registry();
    std::optional<ralo_ai::model::Model> found;
    if (registry) {
        if (auto r = registry->resolve(model_id, std::string_view(provider))) found = std::move(r->first);
    }
    // A session without a registry ends here too, with the same message as an unknown model.
    if (!found) throw SdkError::from_message("model not found: " + provider + "/" + model_id);
    agent_->set_model(*found);
    return *found;
}

void Session::set_thinking_level(ralo_ai::types::ThinkingLevel level) {
    const auto model = agent_->model();
    const auto levels = model.supported_thinking_levels();
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
        throw SdkError::from_message("model " + model.provider + "/" + model.id + " does not support thinking level " +
                                     std::string(level.name()));
    }
    agent_->set_thinking_level(level);
}

void Session::update_settings(const std::function<void(ralo_coding::settings::Settings&)>& change) {
    // Held across read, change and write, so two concurrent updates cannot lose one another's
    // change. The callback edits a copy, so nothing is stored if it throws, and it must not call
    // update_settings itself.
    std::lock_guard lock(settings_mu_);
    auto settings = agent_->settings();
    change(settings);
    agent_->update_settings(std::move(settings));
}

}  // namespace ralo_sdk::session
