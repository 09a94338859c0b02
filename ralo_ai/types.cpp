/*
 * Turns the conversation records into JSON and back. Writing is done by the to_json methods, which
 * nest: a message writes its content blocks, usage and stop reason, and usage writes its cost.
 * Reading goes through the Decode specializations, which fill a default-built record from a table
 * of keys, presence rules and member bindings. The two directions share no key list, so a key
 * renamed or added in a to_json must be changed in its table too. Enum values, block kinds and
 * roles are turned into words by position, which ties the name arrays to the order of the
 * enumerators and variant alternatives.
 */
#include "ralo_ai/types.hpp"

#include "ralo_runtime/json/value.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace ralo_ai::types {

namespace rj = ralo_runtime::json;

namespace {

// Indexed by ThinkingLevel::Value, so the order must match the enumerators: "high" is at position
// 4 and High is 4. parse, name and the JSON reader all rely on this.
constexpr std::array<std::string_view, 7> kThinkingNames = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
// Same pairing with StopReason::Value: "toolUse" is at position 3, as is ToolUse. An enumerator
// inserted in the middle needs its name at the same place.
constexpr std::array<std::string_view, 6> kStopNames = {"pending", "stop", "length", "toolUse", "error", "aborted"};

}  // namespace

std::optional<ThinkingLevel> ThinkingLevel::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kThinkingNames.size(); ++i) {
        if (kThinkingNames[i] == text) return ThinkingLevel(static_cast<Value>(i));
    }
    return std::nullopt;
}

// The value is used as an index without a range check, so a Value made by a cast must be one of
// the seven enumerators.
std::string_view ThinkingLevel::name() const noexcept { return kThinkingNames[v_]; }
const std::array<std::string_view, 7>& ThinkingLevel::names() noexcept { return kThinkingNames; }

std::optional<StopReason> StopReason::parse(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kStopNames.size(); ++i) {
        if (kStopNames[i] == text) return StopReason(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view StopReason::name() const noexcept { return kStopNames[v_]; }
const std::array<std::string_view, 6>& StopReason::names() noexcept { return kStopNames; }


// ---------------------------------------------------------------- usage

namespace {

// JSON has no number for NaN or infinity, and the cost table requires all five parts. Each part is
// replaced on its own, so an infinite total is written as 0.0 beside unchanged parts.
double finite_or_zero(double d) { return std::isfinite(d) ? d : 0.0; }

}  // namespace

Json Cost::to_json() const {
    Json j = Json::object();
    j["input"] = finite_or_zero(input);
    j["output"] = finite_or_zero(output);
    j["cacheRead"] = finite_or_zero(cache_read);
    j["cacheWrite"] = finite_or_zero(cache_write);
    j["total"] = finite_or_zero(total);
    return j;
}

void Usage::add(const Usage& other) noexcept {
    // Each counter is clamped separately: UINT64_MAX - 1 plus 5 stays at UINT64_MAX, where plain
    // addition would wrap round to 3.
    input = saturating_add(input, other.input);
    output = saturating_add(output, other.output);
    cache_read = saturating_add(cache_read, other.cache_read);
    cache_write = saturating_add(cache_write, other.cache_write);
    cache_write_1h = saturating_add(cache_write_1h, other.cache_write_1h);
    total_tokens = saturating_add(total_tokens, other.total_tokens);
    cache_read_available = cache_read_available || other.cache_read_available;
    // Absent and zero stay distinct: absent plus absent remains absent, absent plus 5 gives 5, and
    // 7 plus absent stays 7.
    if (other.reasoning) reasoning = saturating_add(reasoning.value_or(0), *other.reasoning);
    // Prices are plain double sums with no clamping, so a NaN or infinite part carries on into the
    // sum and is replaced only when the cost is written.
    cost.input += other.cost.input;
    cost.output += other.cost.output;
    cost.cache_read += other.cost.cache_read;
    cost.cache_write += other.cost.cache_write;
    cost.total += other.cost.total;
}

Json Usage::to_json() const {
    Json j = Json::object();
    j["input"] = input;
    j["output"] = output;
    j["cacheRead"] = cache_read;
    j["cacheWrite"] = cache_write;
    j["cacheWrite1h"] = cache_write_1h;
    // Leaving out false loses nothing, because the member starts as false and the usage table
    // marks this key Defaulted.
    if (cache_read_available) j["cacheReadAvailable"] = true;
    if (reasoning) j["reasoning"] = *reasoning;
    j["totalTokens"] = total_tokens;
    j["cost"] = cost.to_json();
    return j;
}

// ---------------------------------------------------------------- content

namespace {

// Follows the order of ContentBlock::Variant, since type() looks up the variant's index here. The
// switch in the ContentBlock reader uses the same positions as its case numbers.
constexpr std::array<std::string_view, 4> kBlockTypes = {"text", "thinking", "image", "toolCall"};

// Shared by the bare call and the content block, so both carry the same keys; the block form has
// already put "type" into the object before calling this.
void put_tool_call(Json& j, const ToolCall& c) {
    j["id"] = c.id;
    j["name"] = c.name;
    j["arguments"] = rj::deep_copy(c.arguments);
    if (c.thought_signature) j["thoughtSignature"] = *c.thought_signature;
}

}  // namespace

// Written out by hand so that the arguments go through deep_copy instead of the JSON value's own
// copy. A new member must be added here as well, or copies will silently drop it.
ToolCall::ToolCall(const ToolCall& other)
    : id(other.id),
      name(other.name),
      arguments(rj::deep_copy(other.arguments)),
      thought_signature(other.thought_signature),
      arguments_error(other.arguments_error) {}

ToolCall& ToolCall::operator=(const ToolCall& other) {
    // The temporary is an rvalue, so this picks the noexcept move assignment and does not call
    // itself again. If copying throws, this call still has its old contents.
    if (this != &other) *this = ToolCall(other);
    return *this;
}

Json ToolCall::to_json() const {
    Json j = Json::object();
    rj::reserve_members(j, 4);  // arguments may be deep: never copied by growth
    put_tool_call(j, *this);
    return j;
}

bool operator==(const ToolCall& a, const ToolCall& b) {
    // arguments_error takes part in the comparison although it is not written, so a call that has
    // one differs from the same call read back from its JSON.
    return a.id == b.id && a.name == b.name && ralo_runtime::json::equal(a.arguments, b.arguments) &&
           a.thought_signature == b.thought_signature && a.arguments_error == b.arguments_error;
}

std::string_view ContentBlock::type() const noexcept { return kBlockTypes[v_.index()]; }
const std::array<std::string_view, 4>& ContentBlock::type_names() noexcept { return kBlockTypes; }

Json ContentBlock::to_json() const {
    Json j = Json::object();
    // Room for the largest kind: "type" plus the four keys of a tool call.
    rj::reserve_members(j, 5);
    j["type"] = std::string(type());
    if (const auto* t = get_if<Text>()) {
        j["text"] = t->text;
        if (t->text_signature) j["textSignature"] = *t->text_signature;
    } else if (const auto* th = get_if<Thinking>()) {
        j["thinking"] = th->thinking;
        if (th->thinking_signature) j["thinkingSignature"] = *th->thinking_signature;
        if (th->redacted) j["redacted"] = true;
    } else if (const auto* im = get_if<Image>()) {
        j["data"] = im->data;
        j["mimeType"] = im->mime_type;
    } else {
        // Only the tool call is left at this point, so get_if is dereferenced unchecked. A further
        // kind needs its own branch above.
        put_tool_call(j, *get_if<ToolCall>());
    }
    return j;
}

Json to_json(const std::vector<ContentBlock>& blocks) {
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(blocks.size());
    for (const auto& b : blocks) items.push_back(b.to_json());
    return a;
}

// Works on both forms; with blocks "a", an image and "b" the result is "a\nb", as the skipped
// image adds no separator.
std::string UserContent::as_text() const {
    if (const auto* s = text_if()) return *s;
    std::string out;
    bool first = true;
    for (const auto& b : *blocks_if()) {
        const auto* t = b.get_if<ContentBlock::Text>();
        if (!t) continue;
        // A flag is used rather than a test for empty output, so that a leading empty text block
        // still counts: "" followed by "a" gives "\na".
        if (!first) out += '\n';
        first = false;
        out += t->text;
    }
    return out;
}

// No tag is written; the reader tells the two forms apart by the JSON kind alone.
Json UserContent::to_json() const {
    if (const auto* s = text_if()) return Json(*s);
    // The qualifier is needed: inside this member an unqualified to_json would find the member and
    // hide the namespace function for block lists.
    return types::to_json(*blocks_if());
}

// ---------------------------------------------------------------- messages

std::int64_t now_millis() noexcept {
    using namespace std::chrono;
    // This is the wall clock, so a later call can return a smaller number if the system time is
    // set back.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Json UserMessage::to_json() const {
    Json j = Json::object();
    j["content"] = content.to_json();
    j["timestamp"] = timestamp;
    return j;
}

// Sets only the arguments and the time; all other members keep their default initializers, which
// is where the pending stop reason comes from.
AssistantMessage AssistantMessage::empty(std::string api, std::string provider, std::string model) {
    AssistantMessage m;
    m.api = std::move(api);
    m.provider = std::move(provider);
    m.model = std::move(model);
    m.timestamp = now_millis();
    return m;
}

std::string AssistantMessage::text() const {
    std::string out;
    for (const auto& b : content) {
        if (const auto* t = b.get_if<ContentBlock::Text>()) out += t->text;
    }
    return out;
}

Json AssistantMessage::to_json() const {
    Json j = Json::object();
    // Twelve is the count with every optional key present. transient_failure and retry_after_ms
    // are not written but do take part in operator==, so a reply with either set differs from its
    // read-back copy.
    rj::reserve_members(j, 12);
    j["content"] = types::to_json(content);
    j["api"] = api;
    j["provider"] = provider;
    j["model"] = model;
    if (response_model) j["responseModel"] = *response_model;
    if (response_id) j["responseId"] = *response_id;
    if (provider_thinking_level) j["providerThinkingLevel"] = *provider_thinking_level;
    j["usage"] = usage.to_json();
    j["stopReason"] = stop_reason.to_json();
    if (error_message) j["errorMessage"] = *error_message;
    if (raw_stop_reason) j["rawStopReason"] = *raw_stop_reason;
    j["timestamp"] = timestamp;
    return j;
}

Json ToolResultMessage::to_json() const {
    Json j = Json::object();
    rj::reserve_members(j, 7);
    j["toolCallId"] = tool_call_id;
    j["toolName"] = tool_name;
    // The method is const, so the shared blocks are read through the const conversion to a vector
    // and this result does not take its own copy of them.
    j["content"] = types::to_json(content);
    // Tests presence, not the value: details that hold JSON null are still written, and only
    // absent details drop the key.
    if (details) j["details"] = rj::deep_copy(*details);
    if (usage) j["usage"] = usage->to_json();
    j["isError"] = is_error;
    j["timestamp"] = timestamp;
    return j;
}

bool operator==(const ToolResultMessage& a, const ToolResultMessage& b) {
    // Presence has to match first; after this check, details in a mean details in b, so the next
    // line can dereference both.
    if (a.details.has_value() != b.details.has_value()) return false;
    if (a.details && !ralo_runtime::json::equal(*a.details, *b.details)) return false;
    return a.tool_call_id == b.tool_call_id && a.tool_name == b.tool_name && a.content == b.content &&
           a.usage == b.usage && a.is_error == b.is_error && a.timestamp == b.timestamp;
}

std::string_view Message::role() const noexcept {
    // In the order of the variant's alternatives, which the constructors fix by index: user 0,
    // assistant 1, tool result 2.
    static constexpr std::string_view kRoles[] = {"user", "assistant", "toolResult"};
    return kRoles[v_.index()];
}

Json Message::to_json() const {
    Json j = Json::object();
    j["role"] = std::string(role());
    // The record's to_json returns a fresh object owned here, so its values can be moved out below
    // instead of being copied again.
    Json body = visit([](const auto& m) { return m.to_json(); });
    // One extra for "role": a user message has two keys of its own, so three are reserved. No
    // record writes a "role" key itself; one that did would overwrite the role in the loop below.
    rj::reserve_members(j, 1 + body.size());
    for (auto& [k, v] : body.get_ref<Json::object_t&>()) j[k] = std::move(v);
    return j;
}

Json ToolDef::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["description"] = description;
    j["parameters"] = parameters;
    return j;
}

// The schemas are compared with json::equal, as tool call arguments are, while name and
// description must match exactly.
bool operator==(const ToolDef& a, const ToolDef& b) {
    return a.name == b.name && a.description == b.description && ralo_runtime::json::equal(a.parameters, b.parameters);
}

}  // namespace ralo_ai::types

namespace ralo_runtime::json {

ralo_ai::types::ThinkingLevel Decode<ralo_ai::types::ThinkingLevel>::read(const Node& n) {
    using ralo_ai::types::ThinkingLevel;
    // The result of read_variant is cast straight to the enum, which is right only while names()
    // keeps the enumerators' order.
    return static_cast<ThinkingLevel::Value>(read_variant(n, ThinkingLevel::names()));
}

ralo_ai::types::StopReason Decode<ralo_ai::types::StopReason>::read(const Node& n) {
    using ralo_ai::types::StopReason;
    return static_cast<StopReason::Value>(read_variant(n, StopReason::names()));
}

namespace {

using namespace ralo_ai::types;
using ralo_runtime::json::Field;
using ralo_runtime::json::Node;
using ralo_runtime::json::ReadError;
namespace rj = ralo_runtime::json;

// Row order matters here, because a cost may also come as an array of values: [1, 2, 0, 0, 3]
// reads as input 1, output 2, no cache costs and total 3.
const Field<Cost> kCostFields[] = {
    {"input", rj::Required, rj::bind<&Cost::input>},
    {"output", rj::Required, rj::bind<&Cost::output>},
    {"cacheRead", rj::Required, rj::bind<&Cost::cache_read>},
    {"cacheWrite", rj::Required, rj::bind<&Cost::cache_write>},
    {"total", rj::Required, rj::bind<&Cost::total>},
};

// Usage can be given as an array too, so moving a row or inserting one in the middle changes what
// each position means. "cacheWrite1h" is the fifth value.
const Field<Usage> kUsageFields[] = {
    {"input", rj::Required, rj::bind<&Usage::input>},
    {"output", rj::Required, rj::bind<&Usage::output>},
    {"cacheRead", rj::Required, rj::bind<&Usage::cache_read>},
    {"cacheWrite", rj::Required, rj::bind<&Usage::cache_write>},
    {"cacheWrite1h", rj::Defaulted, rj::bind<&Usage::cache_write_1h>},
    {"cacheReadAvailable", rj::Defaulted, rj::bind<&Usage::cache_read_available>},
    {"reasoning", rj::Optional, rj::bind<&Usage::reasoning>},
    {"totalTokens", rj::Required, rj::bind<&Usage::total_tokens>},
    {"cost", rj::Required, rj::bind<&Usage::cost>},
};

// Used for both the bare call and the "toolCall" block. arguments_error has no row, so it is
// absent in a call that was just read.
const Field<ToolCall> kToolCallFields[] = {
    {"id", rj::Required, rj::bind<&ToolCall::id>},
    {"name", rj::Required, rj::bind<&ToolCall::name>},
    {"arguments", rj::Required, rj::bind<&ToolCall::arguments>},
    {"thoughtSignature", rj::Optional, rj::bind<&ToolCall::thought_signature>},
};

const Field<ContentBlock::Text> kTextFields[] = {
    {"text", rj::Required, rj::bind<&ContentBlock::Text::text>},
    {"textSignature", rj::Optional, rj::bind<&ContentBlock::Text::text_signature>},
};

// "redacted" is Defaulted because the writer leaves it out when it is false.
const Field<ContentBlock::Thinking> kThinkingFields[] = {
    {"thinking", rj::Required, rj::bind<&ContentBlock::Thinking::thinking>},
    {"thinkingSignature", rj::Optional, rj::bind<&ContentBlock::Thinking::thinking_signature>},
    {"redacted", rj::Defaulted, rj::bind<&ContentBlock::Thinking::redacted>},
};

const Field<ContentBlock::Image> kImageFields[] = {
    {"data", rj::Required, rj::bind<&ContentBlock::Image::data>},
    {"mimeType", rj::Required, rj::bind<&ContentBlock::Image::mime_type>},
};

const Field<UserMessage> kUserFields[] = {
    {"content", rj::Required, rj::bind<&UserMessage::content>},
    {"timestamp", rj::Required, rj::bind<&UserMessage::timestamp>},
};

// The presence rules mirror AssistantMessage::to_json: keys written under a condition are Optional
// here and the others are Required. The two in-memory members have no row and keep their defaults
// after reading.
const Field<AssistantMessage> kAssistantFields[] = {
    {"content", rj::Required, rj::bind<&AssistantMessage::content>},
    {"api", rj::Required, rj::bind<&AssistantMessage::api>},
    {"provider", rj::Required, rj::bind<&AssistantMessage::provider>},
    {"model", rj::Required, rj::bind<&AssistantMessage::model>},
    {"responseModel", rj::Optional, rj::bind<&AssistantMessage::response_model>},
    {"responseId", rj::Optional, rj::bind<&AssistantMessage::response_id>},
    {"providerThinkingLevel", rj::Optional, rj::bind<&AssistantMessage::provider_thinking_level>},
    {"usage", rj::Required, rj::bind<&AssistantMessage::usage>},
    {"stopReason", rj::Required, rj::bind<&AssistantMessage::stop_reason>},
    {"errorMessage", rj::Optional, rj::bind<&AssistantMessage::error_message>},
    {"rawStopReason", rj::Optional, rj::bind<&AssistantMessage::raw_stop_reason>},
    {"timestamp", rj::Required, rj::bind<&AssistantMessage::timestamp>},
};

const Field<ToolResultMessage> kToolResultFields[] = {
    {"toolCallId", rj::Required, rj::bind<&ToolResultMessage::tool_call_id>},
    {"toolName", rj::Required, rj::bind<&ToolResultMessage::tool_name>},
    {"content", rj::Required, rj::bind<&ToolResultMessage::content>},
    {"details", rj::Optional, rj::bind<&ToolResultMessage::details>},
    {"usage", rj::Optional, rj::bind<&ToolResultMessage::usage>},
    {"isError", rj::Required, rj::bind<&ToolResultMessage::is_error>},
    {"timestamp", rj::Required, rj::bind<&ToolResultMessage::timestamp>},
};

// A record given as a map of its fields or as the sequence of their values.
template <class T, std::size_t N>
T read_map_or_sequence(const Node& n, const Field<T> (&fields)[N], std::string_view expected) {
    T record;
    // Only an array takes the positional path. Any other kind, a wrong one included, goes to
    // read_fields, which gets the expected name for its error.
    if (n.is_array()) {
        rj::read_sequence_fields(n, 0, record, fields, expected);
    } else {
        read_fields(n, record, fields, expected);
    }
    return record;
}

}  // namespace

// Cost and Usage are the two records that accept the array form; the readers below call
// read_fields directly.
Cost Decode<Cost>::read(const Node& n) { return read_map_or_sequence(n, kCostFields, "struct Cost"); }

Usage Decode<Usage>::read(const Node& n) { return read_map_or_sequence(n, kUsageFields, "struct Usage"); }

// Reads the bare form, so "type" is not looked at here; the ContentBlock reader handles the tagged
// form with the same table.
ToolCall Decode<ToolCall>::read(const Node& n) {
    ToolCall c;
    read_fields(n, c, kToolCallFields, "struct ToolCall");
    return c;
}

ContentBlock Decode<ContentBlock>::read(const Node& node) {
    // The fields below must be read from n, not node, or the chosen wording for null would not
    // apply to them.
    const Node n = node.with_options({rj::NullWord::Unit});
    // The tag picks the table by its position in kBlockTypes. read_fields then gets the same node,
    // with its "type" member still in it although no table lists that key.
    switch (rj::read_tag(n, "type", ContentBlock::type_names(), "internally tagged enum ContentBlock")) {
        case 0: {
            ContentBlock::Text b;
            read_fields(n, b, kTextFields, "struct variant ContentBlock::Text");
            return b;
        }
        case 1: {
            ContentBlock::Thinking b;
            read_fields(n, b, kThinkingFields, "struct variant ContentBlock::Thinking");
            return b;
        }
        case 2: {
            ContentBlock::Image b;
            read_fields(n, b, kImageFields, "struct variant ContentBlock::Image");
            return b;
        }
        // Stands for position 3, "toolCall". A name added to kBlockTypes without its own case
        // would end up here and be read as a tool call.
        default: {
            ToolCall c;
            read_fields(n, c, kToolCallFields, "struct variant ContentBlock::ToolCall");
            return c;
        }
    }
}

std::vector<ContentBlock> Decode<std::vector<ContentBlock>>::read(const Node& node) {
    // Set here as well as in the block reader, so that a null in place of the whole list is worded
    // the same way.
    const Node n = node.with_options({rj::NullWord::Unit});
    if (!n.is_array()) n.fail_type("a sequence");
    std::vector<ContentBlock> out;
    out.reserve(n.size());
    n.for_each_element([&](std::size_t, const Node& e) { out.push_back(rj::read<ContentBlock>(e)); });
    return out;
}

// With no tag, the JSON kind decides: a string becomes text and an array becomes blocks, so []
// gives an empty block list rather than empty text. Any other kind, null included, fails with the
// general message.
UserContent Decode<UserContent>::read(const Node& n) {
    static constexpr const char* kNoMatch = "data did not match any variant of untagged enum UserContent";
    if (n.is_string()) return n.as_string();
    if (!n.is_array()) n.fail(kNoMatch);
    try {
        return rj::read<std::vector<ContentBlock>>(n);
    } catch (const ReadError&) {
        n.fail(kNoMatch);
    }
}

UserMessage Decode<UserMessage>::read(const Node& n) {
    UserMessage m;
    read_fields(n, m, kUserFields, "struct UserMessage");
    return m;
}

AssistantMessage Decode<AssistantMessage>::read(const Node& n) {
    AssistantMessage m;
    read_fields(n, m, kAssistantFields, "struct AssistantMessage");
    return m;
}

ToolResultMessage Decode<ToolResultMessage>::read(const Node& n) {
    ToolResultMessage m;
    // "content" is bound to a SharedBlocks member, whose Decode reads a plain block list and wraps
    // it, so tool results accept no bare string as user content does.
    read_fields(n, m, kToolResultFields, "struct ToolResultMessage");
    return m;
}

}  // namespace ralo_runtime::json
