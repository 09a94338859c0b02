/*
 * Decodes a JSON command into the Command variant and encodes a Response as JSON. Command::read
 * turns the command's name into an index, and cmd_dispatch uses it to call the reader for the
 * alternative at that position, which fills a record from the table cmd_fields returns. The index
 * ties the parts together, so kCommandTypes, kVariantNames and the alternatives of
 * Command::Variant must keep one order. The Decode specializations serve field types inside those
 * records.
 */
#include "ralo_sdk/protocol.hpp"

#include "ralo_runtime/json/node.hpp"
#include "ralo_runtime/json/read.hpp"

#include <span>
#include <utility>

namespace ralo_sdk::protocol {
namespace {

namespace rj = ralo_runtime::json;

// The position of a name is the index of its alternative in Command::Variant: "bash" is 22, as
// "Bash" is below. Two swapped names would still compile and then read the wrong record, so a new
// command goes into both arrays and the variant at the same place.
constexpr std::array<std::string_view, 30> kCommandTypes = {
    "prompt",         "steer",
    "follow_up",      "abort",
    "clear_queue",    "new_session",
    "get_state",      "get_messages",
    "get_entries",    "get_tree",
    "get_last_assistant_text", "get_session_stats",
    "set_session_name", "set_model",
    "get_available_models", "set_thinking_level",
    "get_available_thinking_levels", "set_steering_mode",
    "set_follow_up_mode", "compact",
    "set_auto_compaction", "set_auto_retry",
    "bash",           "abort_bash",
    "get_tools",      "export_html",
    "switch_session", "fork",
    "get_fork_messages", "ping",
};

// The variant names the array form's length errors show.
constexpr std::array<std::string_view, 30> kVariantNames = {
    "Prompt",          "Steer",           "FollowUp",         "Abort",
    "ClearQueue",      "NewSession",      "GetState",         "GetMessages",
    "GetEntries",      "GetTree",         "GetLastAssistantText", "GetSessionStats",
    "SetSessionName",  "SetModel",        "GetAvailableModels", "SetThinkingLevel",
    "GetAvailableThinkingLevels", "SetSteeringMode", "SetFollowUpMode", "Compact",
    "SetAutoCompaction", "SetAutoRetry",  "Bash",             "AbortBash",
    "GetTools",        "ExportHtml",      "SwitchSession",    "Fork",
    "GetForkMessages", "Ping",
};

// Positions are cast straight to the enumerations, so "followUp" becomes the StreamingBehavior
// with value 1. The order here must follow the enumerators' values.
constexpr std::array<std::string_view, 2> kBehaviorNames = {"steer", "followUp"};
constexpr std::array<std::string_view, 2> kQueueModeNames = {"all", "one-at-a-time"};

// A value-less enumeration: its name as a string, or a one-key object
// naming it whose value is null or {}.
std::size_t cmd_unit_variant(const rj::Node& n, std::span<const std::string_view> names) {
    // The result is the position in names, with an exact, case-sensitive match.
    if (n.is_string()) {
        const auto s = n.string_view();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) return i;
        }
        n.fail_unknown_variant(s, names);
    }
    if (n.is_object()) {
        // With two keys it would be unclear which one names the value. {"steer":null} and
        // {"steer":{}} both give 0.
        if (n.size() != 1) n.fail_value("map with a single key");
        const auto key = n.key(0);
        std::size_t i = 0;
        while (i < names.size() && names[i] != key) ++i;
        const rj::Node value = n.member(0);
        // The name is judged before its value, so {"x":1} is reported as an unknown name and not
        // as a wrong type.
        if (i == names.size()) value.fail_unknown_variant(key, names);
        if (!value.is_null() && !(value.is_object() && value.size() == 0)) value.fail_type("unit");
        return i;
    }
    // No return follows, so this relies on fail_type not coming back.
    n.fail_type("string or map");
}

}  // namespace
}  // namespace ralo_sdk::protocol

namespace ralo_runtime::json {

// These specializations stand ahead of the field tables because a template must be specialized
// before its first use would instantiate it.
template <>
struct Decode<ralo_sdk::session::StreamingBehavior> {
    static ralo_sdk::session::StreamingBehavior read(const Node& n) {
        return static_cast<ralo_sdk::session::StreamingBehavior>(
            ralo_sdk::protocol::cmd_unit_variant(n, ralo_sdk::protocol::kBehaviorNames));
    }
};

template <>
struct Decode<ralo_sdk::protocol::QueueMode> {
    static ralo_sdk::protocol::QueueMode read(const Node& n) {
        return static_cast<ralo_sdk::protocol::QueueMode>(
            ralo_sdk::protocol::cmd_unit_variant(n, ralo_sdk::protocol::kQueueModeNames));
    }
};

template <>
struct Decode<ralo_sdk::session::ImageInput> {
    static ralo_sdk::session::ImageInput read(const Node& n) {
        using ralo_sdk::session::ImageInput;
        // The order matters too: the array form reads its elements in table order, as in ["image",
        // data, mimeType].
        static const Field<ImageInput> kFields[] = {
            {"type", Defaulted, bind<&ImageInput::type>},
            {"data", Required, bind<&ImageInput::data>},
            {"mimeType", Required, bind<&ImageInput::mime_type>},
        };
        // type holds "image" before reading starts, since it is the one field that is not
        // Required.
        ImageInput image{"image", {}, {}};
        if (n.is_array()) {
            read_sequence_fields(n, 0, image, kFields, "struct ImageInput");
        } else if (n.is_object()) {
            read_fields(n, image, kFields, "struct ImageInput");
        } else {
            n.fail_type("struct ImageInput");
        }
        return image;
    }
};

}  // namespace ralo_runtime::json

namespace ralo_sdk::protocol {
namespace {

using rj::Defaulted;
using rj::Optional;
using rj::Required;
using C = Command;

// Serves the commands without a table of their own, such as Abort and Ping: they have no fields to
// read.
template <class T>
std::span<const rj::Field<T>> cmd_fields() {
    return {};
}

// Specializes cmd_fields for one command. The table is static because the returned span only
// points at it. The commas inside the braces split the macro's arguments, and __VA_ARGS__ joins
// them again.
#define RALO_CMD_FIELDS(T, ...)                                 \
    template <>                                                 \
    std::span<const rj::Field<T>> cmd_fields<T>() {             \
        static const rj::Field<T> kFields[] = {__VA_ARGS__};    \
        return kFields;                                         \
    }

// Entries are in array-form order, so ["prompt","hi",[],"steer"] gives the message, the images and
// the streaming behavior. Reordering them would change what such input means, while the object
// form goes by key.
RALO_CMD_FIELDS(C::Prompt, {"message", Required, rj::bind<&C::Prompt::message>},
                {"images", Defaulted, rj::bind<&C::Prompt::images>},
                {"streamingBehavior", Optional, rj::bind<&C::Prompt::streaming_behavior>})
RALO_CMD_FIELDS(C::Steer, {"message", Required, rj::bind<&C::Steer::message>},
                {"images", Defaulted, rj::bind<&C::Steer::images>})
RALO_CMD_FIELDS(C::FollowUp, {"message", Required, rj::bind<&C::FollowUp::message>},
                {"images", Defaulted, rj::bind<&C::FollowUp::images>})
RALO_CMD_FIELDS(C::GetEntries, {"since", Optional, rj::bind<&C::GetEntries::since>})
RALO_CMD_FIELDS(C::SetSessionName, {"name", Required, rj::bind<&C::SetSessionName::name>})
RALO_CMD_FIELDS(C::SetModel, {"provider", Required, rj::bind<&C::SetModel::provider>},
                {"modelId", Required, rj::bind<&C::SetModel::model_id>})
RALO_CMD_FIELDS(C::GetAvailableModels, {"search", Optional, rj::bind<&C::GetAvailableModels::search>})
RALO_CMD_FIELDS(C::SetThinkingLevel, {"level", Required, rj::bind<&C::SetThinkingLevel::level>})
RALO_CMD_FIELDS(C::SetSteeringMode, {"mode", Required, rj::bind<&C::SetSteeringMode::mode>})
RALO_CMD_FIELDS(C::SetFollowUpMode, {"mode", Required, rj::bind<&C::SetFollowUpMode::mode>})
RALO_CMD_FIELDS(C::Compact, {"customInstructions", Optional, rj::bind<&C::Compact::custom_instructions>})
RALO_CMD_FIELDS(C::SetAutoCompaction, {"enabled", Required, rj::bind<&C::SetAutoCompaction::enabled>})
RALO_CMD_FIELDS(C::SetAutoRetry, {"enabled", Required, rj::bind<&C::SetAutoRetry::enabled>})
RALO_CMD_FIELDS(C::Bash, {"command", Required, rj::bind<&C::Bash::command>})
RALO_CMD_FIELDS(C::ExportHtml, {"outputPath", Optional, rj::bind<&C::ExportHtml::output_path>})
RALO_CMD_FIELDS(C::SwitchSession, {"sessionPath", Required, rj::bind<&C::SwitchSession::session_path>})
RALO_CMD_FIELDS(C::Fork, {"entryId", Required, rj::bind<&C::Fork::entry_id>})

#undef RALO_CMD_FIELDS

template <std::size_t I>
Command cmd_read_variant(const rj::Node& n, bool array_form) {
    using T = std::variant_alternative_t<I, Command::Variant>;
    // The braces value-initialize the record, so members without an initializer of their own do
    // not start out indeterminate.
    T record{};
    // Element 0 of the array is the command's name, so the fields start at 1.
    if (array_form) {
        rj::read_sequence_fields(n, 1, record, cmd_fields<T>(),
                                 "struct variant Command::" + std::string(kVariantNames[I]));
    } else {
        rj::read_fields(n, record, cmd_fields<T>(), "internally tagged enum Command");
    }
    // Built by position rather than by type, which keeps the result on the same index that chose
    // this reader.
    return Command{Command::Variant(std::in_place_index<I>, std::move(record))};
}

// Turns a run-time index into a compile-time one: the pack expands to one reader per alternative,
// in order, so index 1 calls cmd_read_variant<1> and yields a Steer. The index is not checked
// here; it has to come from a look-up in kCommandTypes, whose length must equal the number of
// alternatives.
template <std::size_t... I>
Command cmd_dispatch(std::size_t index, const rj::Node& n, bool array_form, std::index_sequence<I...>) {
    using Reader = Command (*)(const rj::Node&, bool);
    static constexpr Reader kReaders[] = {&cmd_read_variant<I>...};
    return kReaders[index](n, array_form);
}

}  // namespace

// The reference is to a constant with static storage, so callers may keep it.
const std::array<std::string_view, 30>& Command::type_names() noexcept { return kCommandTypes; }

// Accepts two forms: {"type":"bash","command":"ls"} and ["bash","ls"] both give index 22 and a
// Bash record whose command is "ls". Anything but an array goes to read_tag.
Command Command::read(const Value& json) {
    const rj::Node n(json);
    constexpr auto kIndices = std::make_index_sequence<std::variant_size_v<Variant>>();
    if (n.is_array()) {
        // Has to come before element(0), which an empty array does not have.
        if (n.size() == 0) n.fail_missing("type");
        const std::size_t index = rj::read_variant(n.element(0), kCommandTypes);
        return cmd_dispatch(index, n, true, kIndices);
    }
    // The tag is judged over every key before any field, so a bad "type"
    // wins over a bad field wherever it stands.
    const std::size_t index = rj::read_tag(n, "type", kCommandTypes, "internally tagged enum Command");
    return cmd_dispatch(index, n, false, kIndices);
}

// Moves the strings and the data out instead of copying them, so it can be called only on an
// rvalue and the Response is spent afterwards.
Value Response::to_json() && {
    Value j = Value::object();
    // Six is the most this can write: type, id, command, success, data and error.
    ralo_runtime::json::reserve_members(j, 6);
    j["type"] = "response";
    // An absent id leaves the key out instead of writing null; data and error do the same. Neither
    // is tied to success here, so the caller must set a matching combination.
    if (id) j["id"] = std::move(*id);
    j["command"] = std::move(command);
    j["success"] = success;
    if (data) j["data"] = std::move(*data);
    if (error) j["error"] = std::move(*error);
    return j;
}

}  // namespace ralo_sdk::protocol
