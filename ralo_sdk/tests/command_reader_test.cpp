/*
 * Checks how a JSON value becomes a `Command`: which inputs are refused and with what exact text,
 * and which values the fields take when given, null or left out. No session is needed: each test
 * parses a literal, hands it to `Command::read` and looks at the error or at the variant held in
 * `value`. A command may come as an object with a `type` key or as an array that begins with the
 * type, and both forms are tried. Errors pass through one helper that turns the exception into
 * text a table can compare.
 */
#include "ralo_sdk/protocol.hpp"

#include "ralo_runtime/json/error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace ralo_sdk::command_reader_testing {

using ralo_sdk::protocol::Command;
using ralo_sdk::protocol::QueueMode;
using ralo_sdk::session::StreamingBehavior;
using Json = ralo_runtime::json::Value;

// The reader's text for `json`, or "" when it reads.
std::string reader_error(std::string_view json) {
    // Only `ReadError` is turned into text. An exception of another kind leaves the helper and
    // fails the calling test, so it cannot pass for an expected refusal.
    try {
        (void)Command::read(Json::parse(json));
        // Success has to differ from each expected error: a table row whose input is accepted by
        // mistake then fails by comparing "" with its text.
        return "";
    } catch (const ralo_runtime::json::ReadError& e) {
        // A mismatch is recorded without stopping, so the caller still gets the text and compares
        // it with its own expectation.
        EXPECT_EQ(std::string(e.what()), e.text()) << "no position is added";
        return e.text();
    }
}

// The rows fix the order of the checks as well as the wording. `{"type":"set_model","modelId":5}`
// reports the wrong type of `modelId`, not the missing `provider`: values that are present are
// read before absent ones are missed. In array form the lengths leave out the type, so
// `["set_model","p"]` has length 1 of 2, while an image array counts all its elements. Two rows
// spell out the full list of type names and must change when a command is added or renamed.
TEST(CommandReader, ReadErrorsTable) {
    static constexpr struct {
        std::string_view json;
        std::string_view error;
    } kCases[] = {
        {R"({"type":"prompt"})", "missing field `message`"},
        {R"({"type":"prompt","message":"x","images":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"prompt","message":"x","streamingBehavior":"follow_up"})",
         "unknown variant `follow_up`, expected `steer` or `followUp`"},
        {R"({"type":"prompt","message":"x","streamingBehavior":5})",
         "invalid type: integer `5`, expected string or map"},
        {R"({"type":"prompt","message":"x","streamingBehavior":{"steer":1}})",
         "invalid type: integer `1`, expected unit"},
        {R"({"type":"Prompt"})",
         "unknown variant `Prompt`, expected one of `prompt`, `steer`, `follow_up`, `abort`, `clear_queue`, "
         "`new_session`, `get_state`, `get_messages`, `get_entries`, `get_tree`, `get_last_assistant_text`, "
         "`get_session_stats`, `set_session_name`, `set_model`, `get_available_models`, `set_thinking_level`, "
         "`get_available_thinking_levels`, `set_steering_mode`, `set_follow_up_mode`, `compact`, "
         "`set_auto_compaction`, `set_auto_retry`, `bash`, `abort_bash`, `get_tools`, `export_html`, "
         "`switch_session`, `fork`, `get_fork_messages`, `ping`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"message":5,"type":"nope"})", "unknown variant `nope`, expected one of `prompt`, `steer`, `follow_up`, "
                                           "`abort`, `clear_queue`, `new_session`, `get_state`, `get_messages`, "
                                           "`get_entries`, `get_tree`, `get_last_assistant_text`, "
                                           "`get_session_stats`, `set_session_name`, `set_model`, "
                                           "`get_available_models`, `set_thinking_level`, "
                                           "`get_available_thinking_levels`, `set_steering_mode`, "
                                           "`set_follow_up_mode`, `compact`, `set_auto_compaction`, "
                                           "`set_auto_retry`, `bash`, `abort_bash`, `get_tools`, `export_html`, "
                                           "`switch_session`, `fork`, `get_fork_messages`, `ping`"},
        {R"({"id":"1"})", "missing field `type`"},
        {R"({"type":"set_model","modelId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"set_model"})", "missing field `provider`"},
        {R"({"modelId":5,"provider":true,"type":"set_model"})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"set_auto_retry","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"set_steering_mode","mode":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"set_steering_mode","mode":{"all":null,"one-at-a-time":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"set_steering_mode","mode":"steer"})", "unknown variant `steer`, expected `all` or `one-at-a-time`"},
        {R"({"type":"set_follow_up_mode","mode":null})", "invalid type: null, expected string or map"},
        {R"({"type":"set_follow_up_mode"})", "missing field `mode`"},
        {R"({"type":"steer","message":"m","images":[{"data":"d"}]})", "missing field `mimeType`"},
        {R"({"type":"steer","message":"m","images":[{}]})", "missing field `data`"},
        {R"({"type":"steer","message":"m","images":["x"]})",
         "invalid type: string \"x\", expected struct ImageInput"},
        {R"({"type":"steer","message":"m","images":[["image"]]})",
         "invalid length 1, expected struct ImageInput with 3 elements"},
        {R"({"type":"steer","message":"m","images":[["image","d"]]})",
         "invalid length 2, expected struct ImageInput with 3 elements"},
        {R"({"type":"steer","message":"m","images":[["image","d","m",1]]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"type":"bash","command":null})", "invalid type: null, expected a string"},
        {R"({"type":"get_entries","since":1.5})", "invalid type: floating point `1.5`, expected a string"},
        {R"([])", "missing field `type`"},
        {R"(["set_model","p"])", "invalid length 1, expected struct variant Command::SetModel with 2 elements"},
        {R"(["set_session_name"])", "invalid length 0, expected struct variant Command::SetSessionName with 1 element"},
        {R"(["prompt"])", "invalid length 0, expected struct variant Command::Prompt with 3 elements"},
        {R"(["abort",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["fork","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"([false])", "invalid type: boolean `false`, expected variant identifier"},
        {R"(null)", "invalid type: null, expected internally tagged enum Command"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum Command"},
        {R"(-7)", "invalid type: integer `-7`, expected internally tagged enum Command"},
        {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum Command"},
    };
    // The input is printed with a failure because the rows have no names, and the remaining rows
    // still run.
    for (const auto& c : kCases) EXPECT_EQ(reader_error(c.json), c.error) << c.json;
}

// One object carries the required fields of all the types together, which works because keys
// foreign to a variant are skipped. A type added to `type_names()` is covered at once, unless it
// requires a field not listed here or refuses the value given for it.
TEST(CommandReader, ReadsEveryTypeAndIgnoresUnknownKeys) {
    for (const auto type : Command::type_names()) {
        // The fields each command requires, filled with acceptable values.
        Json j = Json::object({{"type", std::string(type)},
                               {"id", 5},
                               {"message", "m"},
                               {"name", ""},
                               {"provider", "p"},
                               {"modelId", "m"},
                               {"level", "x"},
                               {"mode", "all"},
                               {"enabled", true},
                               {"command", "true"},
                               {"sessionPath", "/s"},
                               {"entryId", "e"}});
        // Nothing catches a refusal here: the exception ends the test at the first type that
        // cannot be read.
        const auto cmd = Command::read(j);
        // Reading alone would not notice a name that leads to the wrong variant, so the name is
        // also compared on the way back.
        EXPECT_EQ(cmd.type(), type);
    }
    // Wrong-typed keys that are no field of the variant are ignored.
    EXPECT_EQ(reader_error(R"({"type":"abort","message":5,"id":[1]})"), "");
    // A command without fields is an array of its type alone. Surplus array elements are refused,
    // as `["abort",1]` in the table shows, whereas surplus object keys are not.
    EXPECT_EQ(Command::read(Json::parse(R"(["ping"])")).type(), "ping");
}

TEST(CommandReader, FieldValuesAndDefaults) {
    // An empty message is valid for the reader; only a missing one is an error. Refusing a blank
    // prompt happens later, when the command is executed.
    const auto prompt = Command::read(Json::parse(R"({"type":"prompt","message":""})"));
    const auto& p = std::get<Command::Prompt>(prompt.value);
    EXPECT_EQ(p.message, "");
    // Leaving `images` out gives an empty list, but an explicit null is refused, as the table
    // shows.
    EXPECT_TRUE(p.images.empty());
    EXPECT_FALSE(p.streaming_behavior);

    // For `streamingBehavior` null means the same as leaving it out. The blanks around the message
    // must survive, since the reader does not trim.
    const auto nulled =
        Command::read(Json::parse(R"({"type":"prompt","message":" x ","streamingBehavior":null})"));
    EXPECT_EQ(std::get<Command::Prompt>(nulled.value).message, " x ");
    EXPECT_FALSE(std::get<Command::Prompt>(nulled.value).streaming_behavior);

    // Three other spellings in one input: an enum value as a map with a single key, whose `{}`
    // counts as no content (a `1` there is refused), an image as an object, and an image as an
    // array of type, data and MIME type in that order.
    const auto keyed = Command::read(
        Json::parse(R"({"type":"prompt","message":"x","streamingBehavior":{"followUp":{}},
                        "images":[{"data":"AA","mimeType":"image/png"},["t","BB","image/gif"]]})"));
    const auto& k = std::get<Command::Prompt>(keyed.value);
    EXPECT_EQ(k.streaming_behavior, StreamingBehavior::FollowUp);
    ASSERT_EQ(k.images.size(), 2u);
    // The object gave no `type`, so this value is the default.
    EXPECT_EQ(k.images[0].type, "image");
    EXPECT_EQ(k.images[0].data, "AA");
    EXPECT_EQ(k.images[0].mime_type, "image/png");
    // The type is taken as given: "t" is kept and not checked against "image".
    EXPECT_EQ(k.images[1].type, "t");
    EXPECT_EQ(k.images[1].mime_type, "image/gif");

    // Null serves as the empty content of the single key, just as `{}` does above.
    const auto mode = Command::read(Json::parse(R"({"type":"set_follow_up_mode","mode":{"one-at-a-time":null}})"));
    EXPECT_EQ(std::get<Command::SetFollowUpMode>(mode.value).mode, QueueMode::OneAtATime);

    // Array elements fill the fields by position, provider first; swapping the two fields in the
    // variant would swap their values without an error.
    const auto arr = Command::read(Json::parse(R"(["set_model","p","m"])"));
    EXPECT_EQ(std::get<Command::SetModel>(arr.value).provider, "p");
    EXPECT_EQ(std::get<Command::SetModel>(arr.value).model_id, "m");

    // In array form an optional field is passed as null to say it is absent, which keeps the
    // element count right.
    const auto entries = Command::read(Json::parse(R"(["get_entries",null])"));
    EXPECT_FALSE(std::get<Command::GetEntries>(entries.value).since);
    const auto compact = Command::read(Json::parse(R"({"type":"compact","customInstructions":"keep it"})"));
    EXPECT_EQ(std::get<Command::Compact>(compact.value).custom_instructions, "keep it");
}

}  // namespace ralo_sdk::command_reader_testing
