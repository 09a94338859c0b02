/*
 * Defines the envelope pieces and the message types exchanged with the service. To send, a caller
 * fills a message and passes it to frame, which encodes it through the type's encode method and
 * adds the header. To receive, bytes go through FrameDecoder::push, and the payloads of ordinary
 * frames go to decode_server_message. Alternatives are variants of Field<N, T>, where N is the
 * wire number and std::monostate means that nothing is set. Exec, blob and interaction requests
 * carry an id, as do the client types that answer them. ModelDetails and
 * ConversationStateStructure are used in both directions.
 */
#pragma once

// The protocol of the Cursor agent service as this client speaks it: the
// Connect envelopes of its streams, the protobuf messages the client sends
// (encoded byte for byte by fixed rules) and those the service sends
// (decoded strictly, with the failing field path in the error).

#include "ralo_ai/api/protobuf.hpp"

#include "ralo_runtime/error.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ralo_ai::api::cursor_protocol {

using protobuf::Empty;
using protobuf::Field;

// ================================================================ framing

inline constexpr std::size_t kMaxFramePayload = 33554432;  // 32 MiB
// A bit within Frame::flags. In the Connect protocol the envelope with this bit closes the stream
// and holds JSON, not a protobuf message, so its payload does not belong in decode_server_message.
inline constexpr std::uint8_t kEndOfStreamFlag = 0x02;

// One envelope with flags 0x00 around already encoded bytes.
std::string frame_bytes(std::string_view encoded);

// One envelope around the encoding of a message.
template <class M>
std::string frame(const M& message) {
    // The message is encoded in full first because the header needs the payload length. A message
    // that encodes to no bytes gives a frame of five zero bytes.
    return frame_bytes(protobuf::encode(message));
}

// flags are copied from the wire without interpretation, so the caller has to look at them before
// decoding. payload excludes the header and owns its bytes, so it stays valid after the decoder's
// buffer changes.
struct Frame {
    std::uint8_t flags = 0;
    std::string payload;
    // Tests one bit and not the whole byte, so flags of 0x03 also count as the end of the stream.
    bool end_of_stream() const noexcept { return (flags & kEndOfStreamFlag) != 0; }
};

// Cuts a received byte stream into envelopes. A declared length above 32 MiB
// fails as soon as the 5-byte header is present ("Cursor frame is too large:
// {} bytes"), before any payload is buffered.
class FrameDecoder {
public:
    std::vector<Frame> push(std::string_view chunk);

private:
    // Between calls this starts at an envelope boundary, because push removes whole envelopes from
    // the front. Use one decoder per stream, or the unfinished tail of one stream would be read as
    // the start of the next.
    std::string buffer_;
};

// ================================================= messages in both directions

struct ModelDetails {
    std::string model_id;
    bool thinking_details = false;  // presence only
    std::string display_model_id;
    std::string display_name;
    std::string display_name_short;
    std::vector<std::string> aliases;
    // Has three states: not sent, false and true. An explicit false is encoded as 0, unlike
    // RequestedModel::max_mode, which leaves false out.
    std::optional<bool> max_mode;

    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, model_id);
        // An empty nested message stands for the flag: its presence under field 2 means true, and
        // merge_model_details reads it back in the same way.
        if (thinking_details) s.message(2, Empty{});
        protobuf::bytes_nonempty(s, 3, display_model_id);
        protobuf::bytes_nonempty(s, 4, display_name);
        protobuf::bytes_nonempty(s, 5, display_name_short);
        // Goes through s.bytes and not bytes_nonempty, so empty entries are not filtered out and
        // the list keeps its length.
        for (const auto& a : aliases) s.bytes(6, a);
        if (max_mode) s.varint(7, *max_mode ? 1 : 0);
    }
};

// Sent as AgentRunRequest::conversation_state and received as the checkpoint of
// AgentServerMessage, so encode and merge_state must agree on the numbers 1, 9, 10 and 22.
struct ConversationStateStructure {
    std::vector<std::string> root_prompt_messages_json;  // blob ids
    std::vector<std::string> previous_workspace_uris;
    std::optional<std::int32_t> mode;
    std::string client_name;

    template <class S>
    void encode(S& s) const {
        for (const auto& b : root_prompt_messages_json) s.bytes(1, b);
        for (const auto& u : previous_workspace_uris) s.bytes(9, u);
        // A mode that is set is written even when it is 0; one that is not set leaves the field
        // out.
        if (mode) s.varint(10, protobuf::int32_wire(*mode));
        protobuf::bytes_nonempty(s, 22, client_name);
    }
};

// ======================================================== client messages

struct SelectedImage {
    // alternate_data (1) or data (8); written before the other fields.
    std::variant<std::monostate, Field<1, std::string>, Field<8, std::string>> image;
    std::string uuid;
    std::string mime_type;

    template <class S>
    void encode(S& s) const {
        // This comes first even when its number is higher: with data set, the order on the wire is
        // 8, 2, 7. Protobuf readers accept that order, but moving the line would change the
        // encoded bytes.
        protobuf::oneof(s, image);
        protobuf::bytes_nonempty(s, 2, uuid);
        protobuf::bytes_nonempty(s, 7, mime_type);
    }
};

struct SelectedContext {
    std::vector<SelectedImage> selected_images;
    template <class S>
    void encode(S& s) const {
        protobuf::repeated_messages(s, 1, selected_images);
    }
};

struct UserMessage {
    std::string text;
    std::string message_id;
    std::optional<SelectedContext> selected_context;
    std::int32_t mode = 0;
    std::string state_blob_id;
    std::string client_message_id;

    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, text);
        protobuf::bytes_nonempty(s, 2, message_id);
        protobuf::message_if(s, 3, selected_context);
        // Mode 0 is left out, and a protobuf reader takes a missing number as 0.
        // ConversationStateStructure::mode is optional instead and can send an explicit 0.
        protobuf::varint_nonzero(s, 4, protobuf::int32_wire(mode));
        protobuf::bytes_nonempty(s, 10, state_blob_id);
        protobuf::bytes_nonempty(s, 17, client_message_id);
    }
};

struct UserMessageAction {
    std::optional<UserMessage> user_message;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 1, user_message);
    }
};

// The path to a user's text is AgentRunRequest field 2, ConversationAction field 1,
// UserMessageAction field 1, UserMessage field 1. Leaving one of these layers unset drops what
// lies below it.
struct ConversationAction {
    std::variant<std::monostate, Field<1, UserMessageAction>> action;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, action);
    }
};

// Used in two places: in McpTools as part of AgentRunRequest, and in RequestContext as part of the
// answer to a context request.
struct McpToolDefinition {
    std::string name;
    std::string description;
    std::string input_schema;  // an encoded google.protobuf.Value
    std::string provider_identifier;
    std::string tool_name;

    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, name);
        protobuf::bytes_nonempty(s, 2, description);
        // On the wire a nested message and a byte string look the same, a tag, a length and the
        // bytes, so the already encoded Value goes in unchanged. It must be a complete encoding,
        // since nothing here checks it.
        protobuf::bytes_nonempty(s, 3, input_schema);
        protobuf::bytes_nonempty(s, 4, provider_identifier);
        protobuf::bytes_nonempty(s, 5, tool_name);
    }
};

struct McpTools {
    std::vector<McpToolDefinition> tools;
    template <class S>
    void encode(S& s) const {
        protobuf::repeated_messages(s, 1, tools);
    }
};

struct ModelParameter {
    std::string id;
    std::string value;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, id);
        protobuf::bytes_nonempty(s, 2, value);
    }
};

struct RequestedModel {
    std::string model_id;
    bool max_mode = false;
    std::vector<ModelParameter> parameters;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, model_id);
        protobuf::varint_nonzero(s, 2, max_mode ? 1 : 0);
        protobuf::repeated_messages(s, 3, parameters);
    }
};

// Members left empty are omitted from the request. The numbers run from 1 to 5 and then jump to 9
// for requested_model.
struct AgentRunRequest {
    std::optional<ConversationStateStructure> conversation_state;
    std::optional<ConversationAction> action;
    std::optional<ModelDetails> model_details;
    std::optional<McpTools> mcp_tools;
    std::optional<std::string> conversation_id;
    std::optional<RequestedModel> requested_model;

    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 1, conversation_state);
        protobuf::message_if(s, 2, action);
        protobuf::message_if(s, 3, model_details);
        protobuf::message_if(s, 4, mcp_tools);
        // Tested for presence and not for content, so a conversation_id set to an empty string is
        // still written, unlike the plain strings in the other messages.
        if (conversation_id) s.bytes(5, *conversation_id);
        protobuf::message_if(s, 9, requested_model);
    }
};

// Describes a finished command for both outcomes. Whether it counts as success or failure is told
// by the field it is placed under in ShellResult; exit_code does not choose it.
struct ShellOutcome {
    std::string command;
    std::string working_directory;
    std::int32_t exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;

    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, command);
        protobuf::bytes_nonempty(s, 2, working_directory);
        // Exit code 0 is left out. Protobuf sign-extends a negative int32 to 64 bits, so a code of
        // -1 takes ten varint bytes.
        protobuf::varint_nonzero(s, 3, protobuf::int32_wire(exit_code));
        protobuf::bytes_nonempty(s, 5, stdout_text);
        protobuf::bytes_nonempty(s, 6, stderr_text);
    }
};

struct ShellResult {
    using Success = Field<1, ShellOutcome>;
    using Failure = Field<2, ShellOutcome>;
    // Both alternatives hold a ShellOutcome and differ in their Field number alone, so assign
    // through Success or Failure; the number is what makes them separate types in the variant.
    std::variant<std::monostate, Success, Failure> result;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, result);
    }
};

struct ShellStreamOutput {
    std::string data;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, data);
    }
};

struct ShellStreamExit {
    // Unsigned here, while ShellOutcome::exit_code is signed. Code 0 is not written, but the Exit
    // member around it still shows that the command has ended.
    std::uint32_t code = 0;
    std::string cwd;
    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, code);
        protobuf::bytes_nonempty(s, 2, cwd);
    }
};

// Holds one event, so a streamed command takes a series of these, each sent in its own
// ExecClientMessage under Stream. Output pieces and the exit are separate events.
struct ShellStream {
    using Stdout = Field<1, ShellStreamOutput>;
    using Stderr = Field<2, ShellStreamOutput>;
    using Exit = Field<3, ShellStreamExit>;
    using Start = Field<4, Empty>;
    std::variant<std::monostate, Stdout, Stderr, Exit, Start> event;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, event);
    }
};

// marker has no content of its own. Setting it writes an empty message under field 1, and that
// presence is the whole information; an unset marker writes nothing.
struct CursorRuleOptions {
    std::optional<Empty> marker;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 1, marker);
    }
};

struct CursorRule {
    std::string path;
    std::string content;
    std::optional<CursorRuleOptions> options;
    std::int32_t kind = 0;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, path);
        protobuf::bytes_nonempty(s, 2, content);
        protobuf::message_if(s, 3, options);
        protobuf::varint_nonzero(s, 4, protobuf::int32_wire(kind));
    }
};

struct RequestContext {
    std::vector<CursorRule> rules;
    std::vector<McpToolDefinition> tools;
    template <class S>
    void encode(S& s) const {
        protobuf::repeated_messages(s, 2, rules);
        protobuf::repeated_messages(s, 7, tools);
    }
};

struct RequestContextSuccess {
    std::optional<RequestContext> request_context;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 1, request_context);
    }
};

// A context answer is wrapped in layers: ExecClientMessage field 10, then field 1 of this result,
// then field 1 of RequestContextSuccess, which holds the RequestContext itself.
struct RequestContextResult {
    std::variant<std::monostate, Field<1, RequestContextSuccess>> result;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, result);
    }
};

struct McpTextContent {
    std::string text;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, text);
    }
};

struct McpImageContent {
    std::string data;  // decoded bytes
    std::string mime_type;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, data);
        protobuf::bytes_nonempty(s, 2, mime_type);
    }
};

struct McpToolResultContentItem {
    std::variant<std::monostate, Field<1, McpTextContent>, Field<2, McpImageContent>> content;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, content);
    }
};

// is_error marks a failure that still comes with content items. McpError, the other alternative of
// McpResult, carries just a string. A false is_error is not written.
struct McpSuccess {
    std::vector<McpToolResultContentItem> content;
    bool is_error = false;
    template <class S>
    void encode(S& s) const {
        protobuf::repeated_messages(s, 1, content);
        protobuf::varint_nonzero(s, 2, is_error ? 1 : 0);
    }
};

struct McpError {
    std::string error;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, error);
    }
};

struct McpResult {
    std::variant<std::monostate, Field<1, McpSuccess>, Field<2, McpError>> result;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, result);
    }
};

// The alternatives use the same numbers as those of ExecServerMessage: 2 for shell, 10 for
// context, 11 for mcp and 14 for the shell stream. id and exec_id also keep their numbers, 1 and
// 15, in both directions.
struct ExecClientMessage {
    using Shell = Field<2, ShellResult>;
    using Context = Field<10, RequestContextResult>;
    using Mcp = Field<11, McpResult>;
    using Stream = Field<14, ShellStream>;
    std::uint32_t id = 0;
    std::variant<std::monostate, Shell, Context, Mcp, Stream> message;
    std::string exec_id;

    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, id);
        protobuf::oneof(s, message);
        protobuf::bytes_nonempty(s, 15, exec_id);
    }
};

struct GetBlobResult {
    std::optional<std::string> blob_data;  // absent: no such blob
    template <class S>
    void encode(S& s) const {
        // Checks presence and not length, so an existing blob of zero bytes is sent as an empty
        // field and is not mistaken for a missing one.
        if (blob_data) s.bytes(1, *blob_data);
    }
};

// The numbers match KvServerMessage: 2 answers get_blob_args and 3 answers set_blob_args. The
// answer to a set has no content, so the presence of field 3 is the acknowledgement.
struct KvClientMessage {
    std::uint32_t id = 0;
    std::variant<std::monostate, Field<2, GetBlobResult>, Field<3, Empty>> message;
    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, id);
        protobuf::oneof(s, message);
    }
};

struct ExecStreamClosed {
    std::uint32_t id = 0;
    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, id);
    }
};

struct ExecRejected {
    std::uint32_t id = 0;
    std::string reason;
    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, id);
        protobuf::bytes_nonempty(s, 2, reason);
    }
};

// Travels beside ExecClientMessage in AgentClientMessage and not inside it, which is why both
// alternatives carry an id of their own.
struct ExecControlMessage {
    std::variant<std::monostate, Field<1, ExecStreamClosed>, Field<2, ExecRejected>> control;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, control);
    }
};

struct InteractionRejection {
    std::string reason;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, reason);
    }
};

struct InteractionPermission {
    std::variant<std::monostate, Field<1, Empty>, Field<2, InteractionRejection>> result;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, result);
    }
    // Approval is an empty message under field 1, encoded as 0A 00, so the presence of the field
    // says yes. A default-built InteractionPermission holds std::monostate and says neither yes
    // nor no.
    static InteractionPermission approved() { return {Field<1, Empty>{}}; }
    static InteractionPermission rejected(std::string reason) {
        return {Field<2, InteractionRejection>{{std::move(reason)}}};
    }
};

// The rejection two messages deep: under field 3 of the result (kind
// native_a) or under field 2 (kind native_c).
template <std::uint32_t RejectedField>
struct NativeInteractionResult {
    std::optional<InteractionRejection> rejected;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, RejectedField, rejected);
    }
};

// The number is a template argument because it is where the two kinds differ. Counted from
// InteractionResponse, the reason lies under fields 3, 1, 3, 1 for native_a and under 7, 1, 2, 1
// for native_c.
template <std::uint32_t RejectedField>
struct NativeInteractionResponse {
    std::optional<NativeInteractionResult<RejectedField>> result;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 1, result);
    }
    static NativeInteractionResponse rejected(std::string reason) {
        // Fills both optionals at once; if either stayed empty, the reason would not be encoded.
        return {NativeInteractionResult<RejectedField>{InteractionRejection{std::move(reason)}}};
    }
};
using NativeInteractionResponseA = NativeInteractionResponse<3>;
using NativeInteractionResponseC = NativeInteractionResponse<2>;

struct InteractionResponse {
    using PermissionA = Field<2, InteractionPermission>;
    using NativeA = Field<3, NativeInteractionResponseA>;
    using NativeB = Field<4, InteractionPermission>;
    using PermissionB = Field<5, InteractionPermission>;
    using PermissionC = Field<6, InteractionPermission>;
    using NativeC = Field<7, NativeInteractionResponseC>;
    using PermissionD = Field<9, InteractionPermission>;
    std::uint32_t id = 0;
    // Pick the member by response_field and not by the number of the query, since permission B and
    // C trade places between the directions. The field number is not the variant index either:
    // PermissionD is field 9 but index 7. NativeB takes an InteractionPermission, unlike NativeA
    // and NativeC.
    std::variant<std::monostate, PermissionA, NativeA, NativeB, PermissionB, PermissionC, NativeC, PermissionD> result;
    template <class S>
    void encode(S& s) const {
        protobuf::varint_nonzero(s, 1, id);
        protobuf::oneof(s, result);
    }
};

struct AgentClientMessage {
    using RunRequest = Field<1, AgentRunRequest>;
    using Exec = Field<2, ExecClientMessage>;
    using Kv = Field<3, KvClientMessage>;
    using ExecControl = Field<5, ExecControlMessage>;
    using Interaction = Field<6, InteractionResponse>;
    using Heartbeat = Field<7, Empty>;
    // Set one member per message. Heartbeat has no content, yet it is not empty on the wire:
    // framed, it is 00 00 00 00 02 3A 00, a payload of one tag byte and a zero length.
    std::variant<std::monostate, RunRequest, Exec, Kv, ExecControl, Interaction, Heartbeat> message;
    template <class S>
    void encode(S& s) const {
        protobuf::oneof(s, message);
    }
};

struct BidiRequestId {
    std::string request_id;
    template <class S>
    void encode(S& s) const {
        protobuf::bytes_nonempty(s, 1, request_id);
    }
};

struct BidiAppendRequest {
    std::optional<BidiRequestId> request_id;
    std::int64_t append_seqno = 0;
    std::string data;
    template <class S>
    void encode(S& s) const {
        protobuf::message_if(s, 2, request_id);
        // A sequence number of 0 is not written and is read as 0 by a protobuf reader. The cast
        // keeps the bits, so a negative value would become a large unsigned varint.
        protobuf::varint_nonzero(s, 3, static_cast<std::uint64_t>(append_seqno));
        protobuf::bytes_nonempty(s, 4, data);
    }
};

// Has no fields, so encode ignores its sink and the encoded request is empty.
struct GetUsableModelsRequest {
    template <class S>
    void encode(S&) const {}
};

// ======================================================== server messages

struct TextDeltaUpdate {
    std::string text;
};
struct ThinkingDeltaUpdate {
    std::string text;
};
struct TokenDeltaUpdate {
    std::int32_t tokens = 0;
};
// An empty type is enough, because holding it is the message. It stays distinct from
// std::monostate, which is left when no known update was found.
struct TurnEnded {};

struct InteractionUpdate {
    std::variant<std::monostate, Field<1, TextDeltaUpdate>, Field<4, ThinkingDeltaUpdate>, Field<8, TokenDeltaUpdate>,
                 Field<14, TurnEnded>>
        message;
};

struct ShellArgs {
    std::string command;
    std::string working_directory;
    std::int32_t timeout = 0;
    std::string tool_call_id;
    std::optional<std::int32_t> hard_timeout;
};

struct RequestContextArgs {};

struct McpArgs {
    std::string name;
    // Sorted by name, so the order in which the service sent the arguments is not kept. The values
    // must still be decoded before use.
    std::map<std::string, std::string> args;  // name -> encoded Value
    std::string tool_call_id;
    std::string provider_identifier;
    std::string tool_name;
};

struct ExecServerMessage {
    using Shell = Field<2, ShellArgs>;
    using Context = Field<10, RequestContextArgs>;
    using Mcp = Field<11, McpArgs>;
    using ShellStreamArgs = Field<14, ShellArgs>;
    std::uint32_t id = 0;
    // Shell and ShellStreamArgs carry the same ShellArgs, so check which alternative is held: the
    // matching answers are ShellResult under field 2 and ShellStream under field 14.
    std::variant<std::monostate, Shell, Context, Mcp, ShellStreamArgs> message;
    std::string exec_id;
};

struct GetBlobArgs {
    std::string blob_id;
};
struct SetBlobArgs {
    std::string blob_id;
    std::string blob_data;
};

struct KvServerMessage {
    std::uint32_t id = 0;
    std::variant<std::monostate, Field<2, GetBlobArgs>, Field<3, SetBlobArgs>> message;
};

// The values are the field numbers of InteractionQuery. merge_query casts the number straight to
// this type and kQueryNames is ordered by it, so a value cannot change here alone. PermissionC is
// 5 and PermissionB is 6, against alphabetical order.
enum class InteractionKind : std::uint8_t {
    PermissionA = 2,
    NativeA = 3,
    NativeB = 4,
    PermissionC = 5,
    PermissionB = 6,
    NativeC = 7,
    VmSetup = 8,
    PermissionD = 9,
};

struct InteractionQuery {
    std::uint32_t id = 0;
    // Empty when no field from 2 to 9 was found. id may be set even then, so check this before
    // calling response_field.
    std::optional<InteractionKind> query;
};

// The member of InteractionResponse that answers a kind; none for vm_setup.
std::optional<std::uint32_t> response_field(InteractionKind kind);

struct AgentServerMessage {
    using Update = Field<1, InteractionUpdate>;
    using Exec = Field<2, ExecServerMessage>;
    using Checkpoint = Field<3, ConversationStateStructure>;
    using Kv = Field<4, KvServerMessage>;
    using Query = Field<7, InteractionQuery>;
    // Holds at most one member, the last to arrive in the payload. A visitor must also handle
    // std::monostate, which is left when the payload is empty or has just unknown fields.
    std::variant<std::monostate, Update, Exec, Checkpoint, Kv, Query> message;
};

struct GetDefaultModelForCliResponse {
    std::optional<ModelDetails> model;
};

// Throw protobuf::DecodeError naming the path of the failing field.
AgentServerMessage decode_server_message(std::string_view payload);
GetDefaultModelForCliResponse decode_default_model_response(std::string_view body);

}  // namespace ralo_ai::api::cursor_protocol
