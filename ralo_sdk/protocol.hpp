#pragma once

// The protocol commands a host program sends to a session, their reader,
// and the response envelope every executed command is answered with.

#include "ralo_sdk/event_json.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_sdk::protocol {

using ralo_runtime::json::Value;
using session::ImageInput;
using session::StreamingBehavior;

// How queued messages are delivered; mapped onto the setting of the same
// name by the handlers.
enum class QueueMode : std::uint8_t { All, OneAtATime };

struct Command {
    struct Prompt {
        std::string message;
        std::vector<ImageInput> images;
        std::optional<StreamingBehavior> streaming_behavior;
    };
    struct Steer {
        std::string message;
        std::vector<ImageInput> images;
    };
    struct FollowUp {
        std::string message;
        std::vector<ImageInput> images;
    };
    struct Abort {};
    struct ClearQueue {};
    struct NewSession {};
    struct GetState {};
    struct GetMessages {};
    struct GetEntries {
        std::optional<std::string> since;
    };
    struct GetTree {};
    struct GetLastAssistantText {};
    struct GetSessionStats {};
    struct SetSessionName {
        std::string name;
    };
    struct SetModel {
        std::string provider;
        std::string model_id;
    };
    struct GetAvailableModels {
        std::optional<std::string> search;
    };
    struct SetThinkingLevel {
        std::string level;
    };
    struct GetAvailableThinkingLevels {};
    struct SetSteeringMode {
        QueueMode mode = QueueMode::OneAtATime;
    };
    struct SetFollowUpMode {
        QueueMode mode = QueueMode::OneAtATime;
    };
    struct Compact {
        std::optional<std::string> custom_instructions;
    };
    struct SetAutoCompaction {
        bool enabled = false;
    };
    struct SetAutoRetry {
        bool enabled = false;
    };
    struct Bash {
        std::string command;
    };
    struct AbortBash {};
    struct GetTools {};
    struct ExportHtml {
        std::optional<std::string> output_path;
    };
    struct SwitchSession {
        std::string session_path;
    };
    struct Fork {
        std::string entry_id;
    };
    struct GetForkMessages {};
    struct Ping {};

    using Variant = std::variant<Prompt, Steer, FollowUp, Abort, ClearQueue, NewSession, GetState, GetMessages,
                                 GetEntries, GetTree, GetLastAssistantText, GetSessionStats, SetSessionName, SetModel,
                                 GetAvailableModels, SetThinkingLevel, GetAvailableThinkingLevels, SetSteeringMode,
                                 SetFollowUpMode, Compact, SetAutoCompaction, SetAutoRetry, Bash, AbortBash, GetTools,
                                 ExportHtml, SwitchSession, Fork, GetForkMessages, Ping>;
    Variant value;

    // The type strings, in variant order: "prompt", "steer", ... "ping".
    static const std::array<std::string_view, 30>& type_names() noexcept;
    std::string_view type() const noexcept { return type_names()[value.index()]; }

    // Reads a command from its object form ({"type": ..., fields}) or its
    // array form (["type", fields in order]). Unknown keys are ignored.
    // Throws json::ReadError whose text is the whole message (no position).
    static Command read(const Value& json);
};

// What a handler answers: data, nothing, or the text of a failure.
struct Outcome {
    bool success = true;
    std::optional<Value> data;
    std::string error;

    static Outcome with_data(Value data) { return Outcome{true, std::move(data), {}}; }
    static Outcome nothing() { return Outcome{}; }
    static Outcome failure(std::string text) { return Outcome{false, std::nullopt, std::move(text)}; }
};

// The answer to one executed command.
struct Response {
    std::optional<std::string> id;
    std::string command;
    bool success = true;
    std::optional<Value> data;
    std::optional<std::string> error;

    // {"type":"response","id"?,"command","success","data"?,"error"?}; the
    // data is moved in, so a deep value is never copied.
    Value to_json() &&;
};

}  // namespace ralo_sdk::protocol
