/*
 * Turns agent messages into JSON and back. Writing goes through AgentMessage::to_json, which puts
 * the role first and then adds the members of the held body; list and text output build on it.
 * Reading goes the other way: the role tag picks a case, and the bodies written out here are
 * filled from field tables. One role table serves both directions, so its order has to agree with
 * the variant and the switch, just as the keys in each to_json have to agree with its field table.
 */
#include "ralo_agent/message.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_agent::message {
namespace {

// Position carries the meaning: index 4 is "custom", and case 4 of the reader builds a
// CustomMessage.
constexpr std::array<std::string_view, 7> kRoles = {
    "user", "assistant", "toolResult", "bashExecution", "custom", "branchSummary", "compactionSummary",
};

}  // namespace

Json BashExecutionMessage::to_json() const {
    Json j = Json::object();
    j["command"] = command;
    j["output"] = output;
    // Tests presence, not value, so an exit code of 0 is still written.
    if (exit_code) j["exitCode"] = *exit_code;
    j["cancelled"] = cancelled;
    j["truncated"] = truncated;
    if (full_output_path) j["fullOutputPath"] = *full_output_path;
    // False is expressed by leaving the key out, which the Defaulted entry in kBashFields allows
    // for on reading.
    if (exclude_from_context) j["excludeFromContext"] = true;
    j["timestamp"] = timestamp;
    return j;
}

Json CustomMessage::to_json() const {
    Json j = Json::object();
    j["customType"] = custom_type;
    j["content"] = content.to_json();
    j["display"] = display;
    if (details) j["details"] = *details;
    j["timestamp"] = timestamp;
    return j;
}

bool operator==(const CustomMessage& a, const CustomMessage& b) {
    // Presence has to match first, which makes both dereferences below valid; absent details
    // differ from details holding a JSON null.
    if (a.details.has_value() != b.details.has_value()) return false;
    if (a.details && !ralo_runtime::json::equal(*a.details, *b.details)) return false;
    return a.custom_type == b.custom_type && a.content == b.content && a.display == b.display &&
           a.timestamp == b.timestamp;
}

Json BranchSummaryMessage::to_json() const {
    Json j = Json::object();
    j["summary"] = summary;
    j["fromId"] = from_id;
    j["timestamp"] = timestamp;
    return j;
}

Json CompactionSummaryMessage::to_json() const {
    Json j = Json::object();
    j["summary"] = summary;
    j["tokensBefore"] = tokens_before;
    j["timestamp"] = timestamp;
    return j;
}

std::string_view AgentMessage::role() const noexcept { return kRoles[v_.index()]; }
const std::array<std::string_view, 7>& AgentMessage::roles() noexcept { return kRoles; }

std::int64_t AgentMessage::timestamp() const noexcept {
    // The generic lambda needs a timestamp member in each alternative, so a new body type without
    // one does not compile.
    return visit([](const auto& m) { return m.timestamp; });
}

Json AgentMessage::to_json() const {
    Json j = Json::object();
    j["role"] = std::string(role());
    Json body = visit([](const auto& m) { return m.to_json(); });
    auto& members = j.get_ref<Json::object_t&>();
    // Appends without looking for an existing key, so a body that wrote its own "role" would
    // produce it twice. A branch summary comes out as role, summary, fromId, timestamp.
    for (auto& [k, v] : body.get_ref<Json::object_t&>()) members.emplace_back(k, std::move(v));
    return j;
}

Json to_json(std::span<const AgentMessage> messages) {
    // Starting from an explicit array makes an empty span come out as [] rather than null.
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(messages.size());
    for (const auto& m : messages) items.push_back(m.to_json());
    return a;
}

std::size_t cut_too_deep(Json& value, int levels) {
    return ralo_runtime::json::cut_deeper_than(value, levels, Json(std::string(kTooDeepStandIn)));
}

void append_compact(std::string& out, const AgentMessage& message) {
    ralo_runtime::json::append_compact(out, message.to_json());
}

std::string to_compact(const AgentMessage& message) {
    std::string out;
    append_compact(out, message);
    return out;
}

AgentMessage from_json_text(std::string_view text) {
    return ralo_runtime::json::read_text(text, ralo_runtime::json::read<AgentMessage>);
}

AgentMessage from_json(const Json& value) {
    return ralo_runtime::json::read<AgentMessage>(ralo_runtime::json::Node(value));
}

// An absent node ends here as nullopt; a present one goes to the reader for optional lists, which
// decides itself whether there is a list.
std::optional<std::vector<AgentMessage>> read_optional_list(const std::optional<ralo_runtime::json::Node>& value) {
    if (!value) return std::nullopt;
    return ralo_runtime::json::read<std::optional<std::vector<AgentMessage>>>(*value);
}

}  // namespace ralo_agent::message

namespace ralo_runtime::json {
namespace {

using namespace ralo_agent::message;
namespace rj = ralo_runtime::json;

// exitCode, fullOutputPath and excludeFromContext are the keys to_json may omit, so these alone
// are not Required.
const Field<BashExecutionMessage> kBashFields[] = {
    {"command", rj::Required, rj::bind<&BashExecutionMessage::command>},
    {"output", rj::Required, rj::bind<&BashExecutionMessage::output>},
    {"exitCode", rj::Optional, rj::bind<&BashExecutionMessage::exit_code>},
    {"cancelled", rj::Required, rj::bind<&BashExecutionMessage::cancelled>},
    {"truncated", rj::Required, rj::bind<&BashExecutionMessage::truncated>},
    {"fullOutputPath", rj::Optional, rj::bind<&BashExecutionMessage::full_output_path>},
    {"excludeFromContext", rj::Defaulted, rj::bind<&BashExecutionMessage::exclude_from_context>},
    {"timestamp", rj::Required, rj::bind<&BashExecutionMessage::timestamp>},
};

const Field<CustomMessage> kCustomFields[] = {
    {"customType", rj::Required, rj::bind<&CustomMessage::custom_type>},
    {"content", rj::Required, rj::bind<&CustomMessage::content>},
    {"display", rj::Required, rj::bind<&CustomMessage::display>},
    {"details", rj::Optional, rj::bind<&CustomMessage::details>},
    {"timestamp", rj::Required, rj::bind<&CustomMessage::timestamp>},
};

const Field<BranchSummaryMessage> kBranchFields[] = {
    {"summary", rj::Required, rj::bind<&BranchSummaryMessage::summary>},
    {"fromId", rj::Required, rj::bind<&BranchSummaryMessage::from_id>},
    {"timestamp", rj::Required, rj::bind<&BranchSummaryMessage::timestamp>},
};

const Field<CompactionSummaryMessage> kCompactionFields[] = {
    {"summary", rj::Required, rj::bind<&CompactionSummaryMessage::summary>},
    {"tokensBefore", rj::Required, rj::bind<&CompactionSummaryMessage::tokens_before>},
    {"timestamp", rj::Required, rj::bind<&CompactionSummaryMessage::timestamp>},
};

// Starts from a default-constructed record that read_fields fills in place; the return converts it
// to AgentMessage. N is deduced from the table, so a new row needs no size change.
template <class T, std::size_t N>
AgentMessage read_record(const Node& n, const Field<T> (&fields)[N], std::string_view expected) {
    T record;
    read_fields(n, record, fields, expected);
    return record;
}

}  // namespace

AgentMessage Decode<AgentMessage>::read(const Node& n) {
    // The tag key is not in any body's table, so the body readers skip it.
    switch (read_tag(n, "role", AgentMessage::roles(), "internally tagged enum AgentMessage")) {
        case 0: return rj::read<UserMessage>(n);
        case 1: return rj::read<AssistantMessage>(n);
        case 2: return rj::read<ToolResultMessage>(n);
        case 3: return read_record(n, kBashFields, "struct BashExecutionMessage");
        case 4: return read_record(n, kCustomFields, "struct CustomMessage");
        case 5: return read_record(n, kBranchFields, "struct BranchSummaryMessage");
        // Stands for index 6, the last role; an eighth role without its own case would also land
        // here and be read as a compaction summary.
        default: return read_record(n, kCompactionFields, "struct CompactionSummaryMessage");
    }
}

}  // namespace ralo_runtime::json
