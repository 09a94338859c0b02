/*
 * Gives the model its tools for starting, steering, awaiting, listing and interrupting child
 * agents. Each execute works on the shared SubagentRuntime and replies with JSON made from record
 * snapshots; those that take arguments first read them through a field table into a struct.
 * Replies go through answers_result, which shortens long child answers before they reach the
 * parent's conversation. Starting a turn has a fixed order: queue the record under its state lock,
 * take the snapshot for the reply, signal, then call start_turn with the number the queuing gave.
 * Bad arguments and refused requests leave as thrown errors.
 */
#include "ralo_coding/subagents/tools.hpp"

#include "ralo_coding/subagents/runtime.hpp"

#include "ralo_agent/tools/bash_output.hpp"
#include "ralo_agent/tools/truncate.hpp"
#include "ralo_ai/unicode.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace ralo_coding::subagents::tools {

namespace rj = ralo_runtime::json;
using session_runner::ForkTurns;

namespace {

struct SpawnArgs {
    std::string task_name;
    std::string prompt;
    Json fork_turns;  // null when absent
    std::optional<std::string> model;
    std::optional<std::string> reasoning_effort;
};

struct MessageArgs {
    std::string target;
    std::string message;
};

struct FollowupArgs {
    std::string target;
    std::string prompt;
};

struct WaitArgs {
    std::vector<std::string> targets;
    // Milliseconds to wait when the call gives no timeout; SubagentRuntime::wait clamps whatever
    // value arrives.
    std::uint64_t timeout_ms = 30000;
};

struct TargetArgs {
    std::string target;
};

// These tables tie JSON keys to struct members. A new argument needs a member, a row here and an
// entry in the tool's parameters(), or the schema and the reader disagree.
const rj::Field<SpawnArgs> kSpawnFields[] = {
    {"task_name", rj::Required, rj::bind<&SpawnArgs::task_name>},
    {"prompt", rj::Required, rj::bind<&SpawnArgs::prompt>},
    {"fork_turns", rj::Optional, rj::bind<&SpawnArgs::fork_turns>},
    {"model", rj::Optional, rj::bind<&SpawnArgs::model>},
    {"reasoning_effort", rj::Optional, rj::bind<&SpawnArgs::reasoning_effort>},
};
const rj::Field<MessageArgs> kMessageFields[] = {
    {"target", rj::Required, rj::bind<&MessageArgs::target>},
    {"message", rj::Required, rj::bind<&MessageArgs::message>},
};
const rj::Field<FollowupArgs> kFollowupFields[] = {
    {"target", rj::Required, rj::bind<&FollowupArgs::target>},
    {"prompt", rj::Required, rj::bind<&FollowupArgs::prompt>},
};
const rj::Field<WaitArgs> kWaitFields[] = {
    {"targets", rj::Required, rj::bind<&WaitArgs::targets>},
    {"timeout_ms", rj::Defaulted, rj::bind<&WaitArgs::timeout_ms>},
};
const rj::Field<TargetArgs> kTargetFields[] = {
    {"target", rj::Required, rj::bind<&TargetArgs::target>},
};

template <class T, std::size_t N>
T read_subagent_args(const Json& arguments, const rj::Field<T> (&fields)[N], std::string_view expected) {
    // Default-initialised, so a member that no field writes keeps the initialiser given in its
    // struct.
    T out;
    rj::read_fields(rj::Node(arguments), out, fields, expected);
    return out;
}

// Applies the same rule as the pattern in the spawn_agent schema: "fix_2" passes, "Fix-2" and a
// 65-character name don't. With no slash allowed, the name stays a single segment of the canonical
// path.
bool valid_task_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Wall-clock time since the epoch, used to stamp messages; a steady clock would give no usable
// date.
std::int64_t subagent_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Leaves "required" out when the list is empty, as for list_agents, and closes the object to
// unknown keys.
Json schema_object(Json properties, std::vector<std::string> required) {
    Json out = Json::object();
    out["type"] = "object";
    out["properties"] = std::move(properties);
    if (!required.empty()) {
        Json names = Json::array();
        for (auto& r : required) names.push_back(std::move(r));
        out["required"] = std::move(names);
    }
    out["additionalProperties"] = false;
    return out;
}

Json typed(std::string_view type) {
    Json out = Json::object();
    out["type"] = std::string(type);
    return out;
}

// The schema can only demand one character, so a prompt of blanks gets past it; the execute
// methods check for that with is_blank.
Json non_empty_string() {
    Json out = typed("string");
    out["minLength"] = 1;
    return out;
}

}  // namespace

ToolResult json_result(const Json& value) { return ToolResult::text(rj::to_pretty(value)); }

namespace {

// The records of `value` that carry an answer.
void collect_answers(Json& value, std::vector<Json*>& out) {
    // Takes the three shapes the tools return: a bare array from list_agents, one record, or a
    // wait outcome with its records under "agents". The pointers collected lead into `value`,
    // which must stay in place while they are used.
    if (value.is_array()) {
        for (auto& item : value) collect_answers(item, out);
        return;
    }
    if (!value.is_object()) return;
    const auto result = value.find("result");
    if (result != value.end() && result->is_string()) out.push_back(&value);
    // A wait outcome has no "result" of its own, so only the records in its list are collected.
    const auto agents = value.find("agents");
    if (agents != value.end() && agents->is_array()) collect_answers(*agents, out);
}

}  // namespace

// Measures all answers first, derives one byte cap and one line cap from their sizes together, and
// shortens only the answers that exceed either. The pointers in `records` lead into `value`, which
// lives in this coroutine's frame and so outlasts the awaits.
ralo_runtime::Task<ToolResult> answers_result(Json value) {
    namespace tr = ralo_agent::tools::truncate;
    std::vector<Json*> records;
    collect_answers(value, records);
    std::vector<std::uint64_t> bytes, lines;
    for (const Json* record : records) {
        const auto& answer = (*record)["result"].get_ref<const std::string&>();
        bytes.push_back(answer.size());
        // Counts lines, not line feeds: "a\nb" gives 2 and an empty answer gives 1.
        lines.push_back(tr::count_line_feeds(answer) + 1);
    }
    const std::uint64_t max_bytes = tr::common_cap(bytes, tr::DEFAULT_MAX_BYTES);
    // Kept at 1 or more, so a cap of zero lines can't occur.
    const std::uint64_t max_lines = std::max<std::uint64_t>(tr::common_cap(lines, tr::DEFAULT_MAX_LINES), 1);
    std::vector<std::pair<Json*, std::string>> long_answers;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Either limit is enough: a single very long line is cut by bytes, many short ones by
        // lines.
        if (bytes[i] <= max_bytes && lines[i] <= max_lines) continue;
        // The text is copied, so the blocking job reads its own strings and only carries the
        // record pointers along without following them.
        long_answers.emplace_back(records[i], (*records[i])["result"].get<std::string>());
    }
    if (long_answers.empty()) co_return json_result(value);
    auto show = [answers = std::move(long_answers), max_lines, max_bytes]() mutable {
        std::vector<std::pair<Json*, ralo_agent::tools::bash_output::Shown>> shown;
        for (auto& [record, answer] : answers) {
            shown.emplace_back(record, ralo_agent::tools::bash_output::show_text(answer, max_lines, max_bytes));
        }
        return shown;
    };
    // Shortening long texts is moved off the coroutine's thread; the JSON is changed only after
    // the job has come back.
    auto shown = co_await ralo_runtime::spawn_blocking(std::move(show));
    Json cut = Json::array();
    for (auto& [record, answer] : shown) {
        (*record)["result"] = std::move(answer.text);
        // Without details the text is still replaced above, but the record gets no entry in the
        // list of cut answers.
        if (answer.details.is_null()) continue;
        Json item = Json::object();
        item["id"] = (*record)["id"];
        item["taskName"] = (*record)["taskName"];
        // Merged after id and taskName, so a detail with one of those keys would replace it.
        for (auto& [key, v] : answer.details.items()) item[key] = std::move(v);
        cut.push_back(std::move(item));
    }
    // Built only now, because the text must show the shortened answers.
    ToolResult result = json_result(value);
    if (!cut.empty()) {
        result.details = Json::object();
        result.details["results"] = std::move(cut);
    }
    co_return result;
}

// Null and "none" both give the default ForkTurns, "all" gives All, and 3 gives Last with 3 turns.
// Everything else, such as 0, -1 or the string "3", falls through to the error at the end.
ForkTurns parse_fork_turns(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "none") return {};
        if (text == "all") return {ForkTurns::Kind::All, 0};
    } else if (value.is_number_unsigned()) {
        // Unsigned values are read as such first, so one too large for a signed 64-bit integer
        // isn't forced through it.
        const auto n = value.get<std::uint64_t>();
        if (n >= 1) return {ForkTurns::Kind::Last, n};
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 1) return {ForkTurns::Kind::Last, static_cast<std::uint64_t>(n)};
    }
    throw ralo_runtime::Error("fork_turns must be 'none', 'all', or a positive integer");
}

// All the tools share one runtime, so a child started by one can be found by the others.
std::vector<ralo_agent::tool::AgentToolRef> make_tools(const std::shared_ptr<SubagentRuntime>& runtime) {
    return {std::make_shared<SpawnAgentTool>(runtime),     std::make_shared<SendMessageTool>(runtime),
            std::make_shared<FollowupTaskTool>(runtime),   std::make_shared<WaitAgentTool>(runtime),
            std::make_shared<ListAgentsTool>(runtime),     std::make_shared<InterruptAgentTool>(runtime)};
}

// ---------------------------------------------------------------- spawn_agent

std::string_view SpawnAgentTool::name() const { return "spawn_agent"; }
std::string SpawnAgentTool::description() const {
    return "Start a named child coding agent in the background. Fresh context is the default.";
}
Json SpawnAgentTool::parameters() const {
    Json props = Json::object();
    Json task = typed("string");
    // Keep in step with valid_task_name, which checks the name again when the tool runs.
    task["pattern"] = "^[a-z0-9_]{1,64}$";
    props["task_name"] = std::move(task);
    props["prompt"] = non_empty_string();
    Json named = typed("string");
    named["enum"] = Json::array({"none", "all"});
    Json count = typed("integer");
    count["minimum"] = 1;
    // A fork is either one of the two words or a count from 1 up, the same forms parse_fork_turns
    // accepts.
    Json fork = Json::object();
    fork["oneOf"] = Json::array({std::move(named), std::move(count)});
    props["fork_turns"] = std::move(fork);
    props["model"] = typed("string");
    props["reasoning_effort"] = typed("string");
    return schema_object(std::move(props), {"task_name", "prompt"});
}

ralo_runtime::Task<ToolResult> SpawnAgentTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken,
                                                       ralo_agent::tool::ToolUpdateFn) const {
    auto runtime = runtime_;
    const auto args = read_subagent_args(arguments, kSpawnFields, "struct SpawnArgs");
    // Parsed before the lock and before a child session exists, so a bad value leaves nothing
    // behind.
    const ForkTurns fork = parse_fork_turns(args.fork_turns);
    AgentInfo info;
    std::shared_ptr<AgentRecord> record;
    {
        // Held from the name check to the registration; otherwise two calls with the same name
        // could both pass refuse_spawn. The block contains no co_await, so the mutex is not held
        // across a suspension.
        std::lock_guard spawn(runtime->spawn_lock());
        if (!valid_task_name(args.task_name)) {
            throw ralo_runtime::Error("task_name must use 1 to 64 lower-case ASCII letters, digits, or underscores");
        }
        if (ralo_ai::unicode::is_blank(args.prompt)) throw ralo_runtime::Error("prompt must not be empty");
        if (auto refused = runtime->refuse_spawn(args.task_name)) throw ralo_runtime::Error(std::move(*refused));
        const std::string path = "/root/" + args.task_name;
        // The runtime refers to its session weakly, so the parent may be gone by now.
        auto parent = runtime->session().lock();
        if (!parent) throw ralo_runtime::Error("the parent session is no longer available");
        // Can throw, for instance when no model matches; no record has been registered at that
        // point, so the name stays free.
        auto child = parent->create_subagent_session(args.task_name, path, fork, args.model, args.reasoning_effort);
        // Drops the strong reference as soon as the child exists, so this call doesn't keep the
        // parent alive longer than needed.
        parent.reset();
        record = std::make_shared<AgentRecord>();
        record->id = child->with_manager([](auto& manager) { return manager.session_id(); });
        record->task_name = args.task_name;
        record->canonical_path = path;
        record->session = std::move(child);
        // Nobody else has the record yet, but queue_turn_locked expects its lock to be held. This
        // first turn gets number 1.
        const std::uint64_t turn = [&] {
            std::lock_guard lock(record->state_mu);
            return queue_turn_locked(*record);
        }();
        runtime->register_record(record);
        // Taken before the turn starts, so the reply doesn't depend on how soon the task gets to
        // run.
        info = record->snapshot();
        runtime->signal_activity();
        SubagentRuntime::start_turn(runtime, record, args.prompt, turn);
    }
    // Outside the block, because this may suspend and the spawn lock must be released by then.
    co_return co_await answers_result(info.to_json());
}

// ---------------------------------------------------------------- send_message

std::string_view SendMessageTool::name() const { return "send_message"; }
std::string SendMessageTool::description() const { return "Send steering guidance to a queued or running child agent."; }
Json SendMessageTool::parameters() const {
    Json props = Json::object();
    props["target"] = typed("string");
    props["message"] = non_empty_string();
    return schema_object(std::move(props), {"target", "message"});
}

ralo_runtime::Task<ToolResult> SendMessageTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken,
                                                        ralo_agent::tool::ToolUpdateFn) const {
    auto runtime = runtime_;
    auto args = read_subagent_args(arguments, kMessageFields, "struct MessageArgs");
    if (ralo_ai::unicode::is_blank(args.message)) throw ralo_runtime::Error("message must not be empty");
    auto record = runtime->resolve(args.target);
    AgentStatus status;
    {
        std::lock_guard lock(record->state_mu);
        status = record->state.status;
    }
    // A child that has finished has no run to steer, so the error points the model to
    // followup_task instead.
    if (child_turn::is_finished(status)) {
        throw ralo_runtime::Error(fmt::format("subagent '{}' is {}. Use followup_task to start another turn",
                                              record->task_name, child_turn::status_text(status)));
    }
    // Goes in as a timestamped user message on the child's steering queue; no new turn is queued
    // and the turn number stays the same.
    record->session->queue_steering_with_mode(
        session_runner::AgentMessage::user(std::move(args.message), subagent_now_ms()),
        session_runner::PromptMode::Normal);
    runtime->signal_activity();
    co_return co_await answers_result(record->snapshot().to_json());
}

// ---------------------------------------------------------------- followup_task

std::string_view FollowupTaskTool::name() const { return "followup_task"; }
std::string FollowupTaskTool::description() const {
    return "Start a new turn in an idle child agent and keep its existing context.";
}
Json FollowupTaskTool::parameters() const {
    Json props = Json::object();
    props["target"] = typed("string");
    props["prompt"] = non_empty_string();
    return schema_object(std::move(props), {"target", "prompt"});
}

ralo_runtime::Task<ToolResult> FollowupTaskTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken,
                                                         ralo_agent::tool::ToolUpdateFn) const {
    auto runtime = runtime_;
    auto args = read_subagent_args(arguments, kFollowupFields, "struct FollowupArgs");
    if (ralo_ai::unicode::is_blank(args.prompt)) throw ralo_runtime::Error("prompt must not be empty");
    auto record = runtime->resolve(args.target);
    std::uint64_t turn = 0;
    {
        // The check and the queuing share one lock: of two follow-ups at once, the second finds
        // the record queued and is told the child is busy.
        std::lock_guard lock(record->state_mu);
        if (!child_turn::is_finished(record->state.status)) {
            throw ralo_runtime::Error(fmt::format("subagent '{}' is still busy", record->task_name));
        }
        turn = queue_turn_locked(*record);
    }
    // Guidance left over from the last turn does not belong to the new task.
    record->session->reclaim_queued();
    // Shows the record after queuing, so the previous turn's result and error are already cleared
    // from the reply.
    const AgentInfo info = record->snapshot();
    runtime->signal_activity();
    // May be called while an interrupted run is still ending; the new task waits for the record's
    // run slot.
    SubagentRuntime::start_turn(runtime, record, std::move(args.prompt), turn);
    co_return co_await answers_result(info.to_json());
}

// ---------------------------------------------------------------- wait_agent

std::string_view WaitAgentTool::name() const { return "wait_agent"; }
std::string WaitAgentTool::description() const {
    return "Wait for one requested child agent to finish or for a bounded timeout.";
}
Json WaitAgentTool::parameters() const {
    Json props = Json::object();
    Json targets = typed("array");
    targets["items"] = typed("string");
    targets["minItems"] = 1;
    targets["uniqueItems"] = true;
    props["targets"] = std::move(targets);
    Json timeout = typed("integer");
    // The same bounds as the clamp in SubagentRuntime::wait, so a value within the schema is used
    // unchanged.
    timeout["minimum"] = 250;
    timeout["maximum"] = 600000;
    props["timeout_ms"] = std::move(timeout);
    return schema_object(std::move(props), {"targets"});
}

ralo_runtime::Task<ToolResult> WaitAgentTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                                      ralo_agent::tool::ToolUpdateFn) const {
    // The local copy keeps the runtime alive while its wait coroutine is suspended.
    auto runtime = runtime_;
    auto args = read_subagent_args(arguments, kWaitFields, "struct WaitArgs");
    // This tool passes its cancellation token on; when it fires, the wait ends with an error.
    auto wait = runtime->wait(std::move(args.targets), args.timeout_ms, std::move(cancel));
    // Running out of time is an ordinary reply with "timedOut" true and the current state of each
    // target.
    const WaitOutcome outcome = co_await std::move(wait);
    co_return co_await answers_result(outcome.to_json());
}

// ---------------------------------------------------------------- list_agents

std::string_view ListAgentsTool::name() const { return "list_agents"; }
std::string ListAgentsTool::description() const {
    return "List child agents in creation order with their current status.";
}
Json ListAgentsTool::parameters() const { return schema_object(Json::object(), {}); }

ralo_runtime::Task<ToolResult> ListAgentsTool::execute(std::string, Json, ralo_runtime::CancellationToken,
                                                       ralo_agent::tool::ToolUpdateFn) const {
    auto runtime = runtime_;
    Json list = Json::array();
    // With no children the reply is an empty array, not an error.
    for (const auto& info : runtime->list()) list.push_back(info.to_json());
    co_return co_await answers_result(std::move(list));
}

// ---------------------------------------------------------------- interrupt_agent

std::string_view InterruptAgentTool::name() const { return "interrupt_agent"; }
std::string InterruptAgentTool::description() const { return "Interrupt a queued or running child agent."; }
Json InterruptAgentTool::parameters() const {
    Json props = Json::object();
    props["target"] = typed("string");
    return schema_object(std::move(props), {"target"});
}

ralo_runtime::Task<ToolResult> InterruptAgentTool::execute(std::string, Json arguments,
                                                           ralo_runtime::CancellationToken,
                                                           ralo_agent::tool::ToolUpdateFn) const {
    auto runtime = runtime_;
    const auto args = read_subagent_args(arguments, kTargetFields, "struct TargetArgs");
    auto record = runtime->resolve(args.target);
    // Interrupting a finished child is no error: its record stays as it was and the reply shows
    // that state.
    interrupt_record(*record);
    // interrupt_record wakes nobody, so without this a waiting wait_agent call would not notice
    // the interruption until something else woke it.
    runtime->signal_activity();
    co_return co_await answers_result(record->snapshot().to_json());
}

}  // namespace ralo_coding::subagents::tools
