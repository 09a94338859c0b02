// The Cursor wire protocol: Connect envelopes, the byte-exact encoding of
// client messages, strict decoding of server messages, and the protobuf
// Value bridge of tool schemas, arguments and results.

#include "ralo_ai/api/cursor.hpp"
#include "ralo_ai/api/cursor_protocol.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace ralo_ai::api::cursor_protocol {
namespace cursor_protocol_test {

using protobuf::encode;

// Prints uppercase pairs split by single spaces, the form used by the expected strings in these
// tests. A failed comparison then shows readable bytes instead of raw protobuf.
std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        if (!out.empty()) out.push_back(' ');
        // Without the cast, a byte of 0x80 or more could be negative where char is signed and
        // would not print as two digits.
        out += fmt::format("{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

// "0A 02 68 69" -> bytes
std::string unhex(std::string_view text) {
    // Spaces are skipped wherever a pair could start, so the grouping in the input is free. Text
    // that is not hex makes std::stoi throw, which fails the calling test.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Builds only the five-byte envelope header: the flags byte, then the length with its high byte
// first. For example, 33554433 is 0x02000001 and gives 00 02 00 00 01. No payload is added, so a
// test can announce a length it never sends or split a frame at a chosen byte.
std::string frame_header(std::uint32_t length, std::uint8_t flags = 0) {
    std::string h(1, static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
    return h;
}

TEST(CursorFraming, FramesAndTheDecoder) {
    // An empty id encodes to no bytes at all, which leaves just the header with length 0.
    EXPECT_EQ(hex(frame(BidiRequestId{})), "00 00 00 00 00");
    const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
    const std::string framed = frame(BidiRequestId{uuid});
    // 5 header bytes, 2 for the field key and its length, and 36 for the id. The header counts
    // what follows it: 2 + 36 = 38 = 0x26.
    ASSERT_EQ(framed.size(), 43U);
    EXPECT_EQ(hex(framed.substr(0, 7)), "00 00 00 00 26 0A 24");
    EXPECT_EQ(framed.substr(7), uuid);
    AgentClientMessage heartbeat;
    heartbeat.message = AgentClientMessage::Heartbeat{};
    EXPECT_EQ(hex(frame(heartbeat)), "00 00 00 00 02 3A 00");

    // The same decoder takes all the pushes down to the size limit check, so each step depends on
    // the bytes the one before left buffered. Four zero bytes are an incomplete header; the fifth
    // completes a frame of length 0, which is delivered with an empty payload instead of being
    // dropped.
    FrameDecoder d;
    EXPECT_TRUE(d.push(std::string(4, '\0')).empty());
    auto got = d.push(std::string(1, '\0'));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].payload, "");

    // Two in one chunk, then one over three chunks, then one and a piece.
    got = d.push(frame_bytes("ab") + frame_header(1, 0x01) + "c");
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].payload, "ab");
    EXPECT_EQ(got[1].flags, 0x01);
    EXPECT_FALSE(got[1].end_of_stream());
    // Eight bytes cut as 2, 4 and 2: the first cut falls inside the header and the second inside
    // the payload. The last push also carries three header bytes of the next frame, which must be
    // kept for the push after it.
    const std::string three = frame_header(3, 0x02) + "{}x";
    EXPECT_TRUE(d.push(three.substr(0, 2)).empty());
    EXPECT_TRUE(d.push(three.substr(2, 4)).empty());
    got = d.push(three.substr(6) + frame_bytes("z").substr(0, 3));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_TRUE(got[0].end_of_stream());
    EXPECT_EQ(got[0].payload, "{}x");
    got = d.push(frame_bytes("z").substr(3));
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].payload, "z");

    // The limit is checked on the header alone.
    FrameDecoder at_limit;
    // 33554432 is the largest length accepted. The result is empty because the payload is still
    // awaited, not because the frame was refused.
    EXPECT_TRUE(at_limit.push(frame_header(33554432)).empty());
    FrameDecoder over;
    try {
        (void)over.push(frame_bytes("done") + frame_header(33554433));
        // The complete "done" frame ahead of the oversized header is not returned either, since
        // push throws instead of returning.
        FAIL() << "no error";
    } catch (const ralo_runtime::Error& e) {
        EXPECT_STREQ(e.what(), "Cursor frame is too large: 33554433 bytes");
    }
}

// Each block encodes one message and stores the bytes beside the expected hex; the loop at the end
// compares them. To read the hex, a key is the field number times 8 plus the wire type, so 32 is
// field 6 with wire type 2, a length-delimited value. Many cases pin down whether a zero or empty
// value is written or left out, which differs from field to field.
TEST(CursorClientMessages, ByteExactEncodings) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* hex;
    };
    std::vector<Case> cases;
    {
        AgentClientMessage m;
        m.message = AgentClientMessage::Interaction{{7, InteractionResponse::PermissionA{InteractionPermission::approved()}}};
        cases.push_back({"permission_a approved", encode(m), "32 06 08 07 12 02 0A 00"});
    }
    {
        AgentClientMessage m;
        m.message = AgentClientMessage::ExecControl{{Field<1, ExecStreamClosed>{{5}}}};
        cases.push_back({"stream closed 5", encode(m), "2A 04 0A 02 08 05"});
        // Id 0 is left out, so the inner message shrinks from two bytes to none, but its own key
        // and length stay: 0A 00 still says which control member was chosen.
        m.message = AgentClientMessage::ExecControl{{Field<1, ExecStreamClosed>{{0}}}};
        cases.push_back({"stream closed 0", encode(m), "2A 02 0A 00"});
    }
    {
        // The blob is optional: no value writes nothing inside the result, while an empty string
        // writes 0A 00. The receiver can tell an unknown blob from an empty one by this alone.
        KvClientMessage missing;
        missing.message = Field<2, GetBlobResult>{};
        cases.push_back({"missing blob", encode(missing), "12 00"});
        KvClientMessage empty;
        empty.message = Field<2, GetBlobResult>{{std::string()}};
        cases.push_back({"empty blob", encode(empty), "12 02 0A 00"});
    }
    {
        // A negative int32 is sign-extended to 64 bits before it is written as a varint, so -1
        // takes ten bytes: nine FF and a final 01. Exit code 0 in the next case is omitted like
        // the empty strings.
        ShellOutcome failed{"c", "", -1, "", ""};
        cases.push_back({"exit -1", encode(failed), "0A 01 63 18 FF FF FF FF FF FF FF FF FF 01"});
        ShellOutcome ok{"c", "", 0, "", ""};
        cases.push_back({"exit 0", encode(ok), "0A 01 63"});
    }
    {
        // The sequence number 0 of the first append is not written, whereas 1 appears as 18 01
        // between the request id and the data.
        BidiAppendRequest first{BidiRequestId{"r"}, 0, "x"};
        cases.push_back({"first append", encode(first), "12 03 0A 01 72 22 01 78"});
        BidiAppendRequest second{BidiRequestId{"r"}, 1, "x"};
        cases.push_back({"second append", encode(second), "12 03 0A 01 72 18 01 22 01 78"});
    }
    {
        CursorRule rule{"p", "", CursorRuleOptions{Empty{}}, 2};
        cases.push_back({"rule", encode(rule), "0A 01 70 1A 02 0A 00 20 02"});
    }
    {
        UserMessage m;
        // The empty context is still written, as 1A 00, because it is set. The message id is field
        // 17, whose key 17 * 8 + 2 = 138 no longer fits in one varint byte and becomes 8A 01.
        m.selected_context = SelectedContext{};
        m.client_message_id = "c";
        cases.push_back({"user message", encode(m), "1A 00 8A 01 01 63"});
    }
    {
        ModelDetails d;
        d.model_id = "m";
        // This bool travels as the presence of an empty message: true writes 12 00 and false
        // writes nothing. max_mode below is different: once set, even false is written, as 38 00.
        d.thinking_details = true;
        cases.push_back({"thinking details", encode(d), "0A 01 6D 12 00"});
        d.thinking_details = false;
        d.max_mode = false;
        cases.push_back({"max mode false", encode(d), "0A 01 6D 38 00"});
    }
    {
        SelectedImage image;
        // The image in field 8 comes out ahead of fields 2 and 7. The encoder must keep this order
        // and not sort by field number, or the bytes change.
        image.image = Field<8, std::string>{"D"};
        image.uuid = "u";
        image.mime_type = "m";
        cases.push_back({"image field order", encode(image), "42 01 44 12 01 75 3A 01 6D"});
    }
    {
        ConversationStateStructure s;
        // Mode 0 is written out as 50 00, unlike the zero exit code and sequence number above.
        s.mode = 0;
        s.client_name = "ralo";
        cases.push_back({"state", encode(s), "50 00 B2 01 04 72 61 6C 6F"});
    }
    {
        AgentRunRequest r;
        // The empty conversation id is sent too, as 2A 00. The model's length 0x15 is 21: 3 bytes
        // of id, 2 for the flag and 16 for the one parameter with its key and length.
        r.conversation_id = "";
        r.requested_model = RequestedModel{"m", true, {{"effort", "high"}}};
        cases.push_back({"run request", encode(r),
                         "2A 00 4A 15 0A 01 6D 10 01 1A 0E 0A 06 65 66 66 6F 72 74 12 04 68 69 67 68"});
    }
    {
        ExecClientMessage m;
        m.id = 3;
        ShellStream stream;
        // A chunk without data must still name its stream: 72 02 0A 00 holds an empty stdout
        // member, which tells it apart from a stream message with no event.
        stream.event = ShellStream::Stdout{};
        m.message = ExecClientMessage::Stream{stream};
        m.exec_id = "e";
        cases.push_back({"empty stdout chunk", encode(m), "08 03 72 02 0A 00 7A 01 65"});
    }
    {
        // The same refusal sits at different numbers in the two families: native_a is field 3 with
        // the rejection in field 3, native_c is field 7 with the rejection in field 2.
        InteractionResponse a{1, InteractionResponse::NativeA{NativeInteractionResponseA::rejected("no")}};
        cases.push_back({"native_a rejected", encode(a), "08 01 1A 08 0A 06 1A 04 0A 02 6E 6F"});
        InteractionResponse c{1, InteractionResponse::NativeC{NativeInteractionResponseC::rejected("no")}};
        cases.push_back({"native_c rejected", encode(c), "08 01 3A 08 0A 06 12 04 0A 02 6E 6F"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.bytes), c.hex) << c.what;
    }
}

TEST(CursorServerMessages, DecodingRules) {
    // Unlisted members only: a message without a member.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_server_message(unhex("2A 00")).message));
    // An unlisted field is skipped whatever its wire type, here a varint in field 6. A listed
    // field with the wrong wire type is an error instead, as the malformed cases show.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_server_message(unhex("30 05")).message));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_server_message("").message));

    // Shell args: optional hard timeout told apart from 0.
    auto m = decode_server_message(unhex("12 0E 08 04 12 06 0A 02 6C 73 70 00 7A 02 65 31"));
    // A reference into m, as is shell below, so m must outlive both. In the bytes, 70 00 sets the
    // hard timeout to 0, while the plain timeout has no bytes and just reads as 0.
    const auto& exec = std::get<AgentServerMessage::Exec>(m.message).value;
    EXPECT_EQ(exec.id, 4U);
    EXPECT_EQ(exec.exec_id, "e1");
    const auto& shell = std::get<ExecServerMessage::Shell>(exec.message).value;
    EXPECT_EQ(shell.command, "ls");
    EXPECT_EQ(shell.hard_timeout, 0);
    EXPECT_EQ(shell.timeout, 0);
    auto no_hard = decode_server_message(unhex("12 06 12 04 0A 02 6C 73"));
    EXPECT_FALSE(std::get<ExecServerMessage::Shell>(std::get<AgentServerMessage::Exec>(no_hard.message).value.message)
                     .value.hard_timeout);
    auto bare_exec = decode_server_message(unhex("12 05 08 01 7A 01 78"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<AgentServerMessage::Exec>(bare_exec.message).value.message));

    // Kv: a later member replaces an earlier one.
    auto kv = decode_server_message(unhex("22 0A 08 02 12 02 0A 00 1A 02 0A 00"));
    EXPECT_TRUE((std::holds_alternative<Field<3, SetBlobArgs>>(std::get<AgentServerMessage::Kv>(kv.message).value.message)));

    // Repeated member: the second text wins; a token delta of 2^32-1 is -1.
    auto twice = decode_server_message(unhex("0A 0A 0A 03 0A 01 61 0A 03 0A 01 62"));
    EXPECT_EQ((std::get<Field<1, TextDeltaUpdate>>(std::get<AgentServerMessage::Update>(twice.message).value.message)
                   .value.text),
              "b");
    auto tokens = decode_server_message(unhex("0A 08 42 06 08 FF FF FF FF 0F"));
    EXPECT_EQ((std::get<Field<8, TokenDeltaUpdate>>(std::get<AgentServerMessage::Update>(tokens.message).value.message)
                   .value.tokens),
              -1);

    // Map entries: the later value of a key wins.
    auto mcp = decode_server_message(unhex("12 17 5A 15 0A 01 67 12 06 0A 01 6B 12 01 31 12 06 0A 01 6B 12 01 32 2A 00"));
    // The argument values are still raw bytes at this stage. Turning them into JSON is left to
    // decode_arguments, tested further down.
    const auto& args = std::get<ExecServerMessage::Mcp>(std::get<AgentServerMessage::Exec>(mcp.message).value.message).value;
    EXPECT_EQ(args.name, "g");
    ASSERT_EQ(args.args.size(), 1U);
    EXPECT_EQ(args.args.at("k"), "2");

    // Interaction kinds and the response member each is answered in.
    auto query = decode_server_message(unhex("3A 04 08 09 32 00"));
    // The kind of a query is given by which field is present, even with an empty body: here field
    // 6. The answer may use another number, so PermissionB arrives in field 6 but is answered in
    // field 5. A kind without a response member yields nullopt.
    const auto& q = std::get<AgentServerMessage::Query>(query.message).value;
    EXPECT_EQ(q.id, 9U);
    ASSERT_EQ(q.query, InteractionKind::PermissionB);
    EXPECT_EQ(response_field(InteractionKind::PermissionB), 5U);
    EXPECT_EQ(response_field(InteractionKind::PermissionC), 6U);
    EXPECT_EQ(response_field(InteractionKind::NativeC), 7U);
    EXPECT_EQ(response_field(InteractionKind::VmSetup), std::nullopt);

    // Reads back the encodings checked above: 12 00 means true by its presence, and 38 00 is an
    // explicit false, not an unset value.
    auto model = decode_default_model_response(unhex("0A 07 0A 01 6D 12 00 38 00"));
    ASSERT_TRUE(model.model);
    EXPECT_EQ(model.model->model_id, "m");
    EXPECT_TRUE(model.model->thinking_details);
    EXPECT_EQ(model.model->max_mode, false);
}

TEST(CursorServerMessages, MalformedInputFailsWithThePath) {
    struct Case {
        const char* what;
        const char* hex;
        const char* error;
    };
    // The error names each enclosing field from the outside in, joined by " > ". Faults in a
    // top-level key, such as field number 0, have no path. The wire type is checked before the
    // value is read: in 12 02 7D 00 the four bytes that type 5 needs are missing too, yet the type
    // is what gets reported.
    static constexpr Case kCases[] = {
        {"invalid UTF-8", "0A 05 0A 03 0A 01 FF",
         "AgentServerMessage.interaction_update > InteractionUpdate.text_delta > TextDeltaUpdate.text: invalid UTF-8 in "
         "a string"},
        {"length past the end", "12 05 08 01", "AgentServerMessage.exec_server_message: length runs past the end of the message"},
        {"wrong wire type", "10 01", "AgentServerMessage.exec_server_message: wrong wire type 0"},
        {"wrong inner wire type", "12 02 7D 00", "AgentServerMessage.exec_server_message > ExecServerMessage.exec_id: wrong wire type 5"},
        {"wire type 7", "0F", "invalid wire type 7"},
        {"field 0", "00 00", "field number 0"},
        {"ends in a varint", "28 80", "message ends inside a varint"},
        {"key too large", "80 80 80 80 80 01", "field key out of range"},
        {"unterminated group", "2B 08 01", "message ends inside a group"},
    };
    for (const auto& c : kCases) {
        try {
            (void)decode_server_message(unhex(c.hex));
            ADD_FAILURE() << c.what << ": no error";
        } catch (const protobuf::DecodeError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.what;
        }
    }
    // A group of unknown fields is skipped.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode_server_message(unhex("2B 08 01 2C")).message));

    // Nesting: a list inside a list counts two messages per level.
    auto nested = [](int levels) {
        // Built from the inside out: each pass wraps the value so far in a new one-item list. The
        // result holds 2 * levels + 1 messages, so 49 levels make 99, just within the limit of
        // 100, and 200 levels make 401.
        protobuf::Value v;
        for (int i = 0; i < levels; ++i) {
            protobuf::Value outer;
            outer.kind = protobuf::Value::Kind::List;
            outer.items.push_back(std::move(v));
            v = std::move(outer);
        }
        return protobuf::encode(v);
    };
    EXPECT_NO_THROW((void)protobuf::decode_value(nested(49)));
    try {
        (void)protobuf::decode_value(nested(200));
        ADD_FAILURE() << "no error";
    } catch (const protobuf::DecodeError& e) {
        // Compares the reason alone, because what() would put the path in front of it.
        EXPECT_EQ(e.reason, "nesting deeper than 100 messages");
    }
}

}  // namespace cursor_protocol_test
}  // namespace ralo_ai::api::cursor_protocol

namespace ralo_ai::api::cursor {
namespace cursor_bridge_test {

using namespace std::string_view_literals;

using protobuf::Value;
using types::Json;

std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

// Yields a number in the encoded form in which tool arguments arrive. The kind has to be set along
// with the number, since it selects the member that is encoded.
std::string value_bytes(double number) {
    Value v;
    v.kind = Value::Kind::Number;
    v.number = number;
    return protobuf::encode(v);
}

TEST(CursorBridge, SchemasBecomeSortedStructs) {
    // The input has "type" before "properties" and "b" before "a", while the expected bytes list
    // both levels in key order.
    const auto schema = ralo_runtime::json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})");
    const auto def = mcp_tool({"grep", "find text", schema});
    EXPECT_EQ(def.name, "grep");
    EXPECT_EQ(def.tool_name, "grep");
    EXPECT_EQ(def.provider_identifier, "ralo");
    // Struct{properties: Struct{a: Struct{}, b: Struct{}}, type: "object"}
    constexpr std::string_view expected =
        "\x2A\x36"
        "\x0A\x22\x0A\x0Aproperties\x12\x14\x2A\x12"
        "\x0A\x07\x0A\x01" "a" "\x12\x02\x2A\x00"
        "\x0A\x07\x0A\x01" "b" "\x12\x02\x2A\x00"
        "\x0A\x10\x0A\x04type\x12\x08\x1A\x06object"sv;
    // The length is passed explicitly because the bytes contain NULs, at which a plain C string
    // would end. The outer length 0x36 is 54: 36 bytes for the properties entry and 18 for the
    // type entry.
    EXPECT_EQ(def.input_schema, std::string(expected.data(), expected.size()));
    EXPECT_EQ(compact(proto_to_json(protobuf::decode_value(def.input_schema))),
              R"({"properties":{"a":{},"b":{}},"type":"object"})");
}

TEST(CursorBridge, ArgumentsAndNumbers) {
    std::map<std::string, std::string> args;
    args["five"] = value_bytes(5.0);
    // 2^53 - 1 is the last whole number turned into an integer. 2^53, in the next line, stays a
    // float, since from there on a double no longer tells neighbouring integers apart.
    args["max_int"] = value_bytes(9007199254740991.0);
    args["past_int"] = value_bytes(9007199254740992.0);
    args["half"] = value_bytes(2.5);
    args["neg_zero"] = value_bytes(-0.0);
    args["neg"] = value_bytes(-3.0);
    args["nan"] = value_bytes(std::nan(""));
    // Neither this nor the next argument may fail the whole call: one without bytes becomes null,
    // and one that cannot be decoded is kept as text, its invalid UTF-8 replaced by U+FFFD (EF BF
    // BD).
    args["empty"] = "";
    args["garbage"] = "\xFF";
    const Json out = decode_arguments(args);
    EXPECT_TRUE(out["five"].is_number_unsigned());
    EXPECT_EQ(out["five"], 5);
    EXPECT_TRUE(out["max_int"].is_number_unsigned());
    EXPECT_TRUE(out["past_int"].is_number_float());
    EXPECT_EQ(compact(out["half"]), "2.5");
    // The sign of negative zero is dropped, so it prints as 0 and not -0.
    EXPECT_EQ(compact(out["neg_zero"]), "0");
    EXPECT_EQ(compact(out["neg"]), "-3");
    EXPECT_TRUE(out["nan"].is_null());
    EXPECT_TRUE(out["empty"].is_null());
    EXPECT_EQ(out["garbage"], "\xEF\xBF\xBD");

    // A JSON value comes back as itself (apart from number forms).
    const auto value = ralo_runtime::json::parse(R"({"a":[1,-2,1.5,"s",true,null,{"z":{}}],"b":false})");
    // The texts can be compared directly because the input keys are already sorted and its whole
    // numbers, which pass through doubles, return as integers.
    EXPECT_EQ(compact(proto_to_json(protobuf::decode_value(protobuf::encode(json_to_proto(value))))), compact(value));
}

TEST(CursorBridge, NamesAndResultText) {
    struct Case {
        const char* tool_name;
        const char* name;
        const char* engine_tool;
    };
    static constexpr Case kCases[] = {
        {"mcp_ralo_grep", "x", "grep"}, {"", "grep", "grep"}, {"", "mcp_other_x", "mcp_other_x"},
        {"mcp_ralo_", "", ""},  {"", "mcp_ralo_ls", "ls"},
    };
    // A non-empty tool_name wins over name, so the first row gives "grep" and not "x". Only the
    // prefix mcp_ralo_ is removed: another server's name stays whole, and the bare prefix leaves
    // an empty name.
    for (const auto& c : kCases) {
        cursor_protocol::McpArgs args;
        args.tool_name = c.tool_name;
        args.name = c.name;
        EXPECT_EQ(called_tool_name(args), c.engine_tool) << c.tool_name << "|" << c.name;
    }
    EXPECT_EQ(mcp_tool_name("bash"), "mcp_ralo_bash");
    // The image is skipped without leaving an empty line; only the text blocks are joined with a
    // newline.
    EXPECT_EQ(tool_result_text({types::ContentBlock::text("a"), types::ContentBlock::image("aGk=", "image/png"),
                                types::ContentBlock::text("b")}),
              "a\nb");
    EXPECT_EQ(tool_result_text({}), "");
}

TEST(CursorBlobs, StoreAndServe) {
    namespace cp = cursor_protocol;
    BlobMap blobs;
    // The id depends on the content alone, so storing the same bytes again returns the same id and
    // adds no second entry.
    const std::string id = store_blob("hello", blobs);
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(store_blob("hello", blobs), id);
    EXPECT_EQ(blobs.size(), 1U);

    // Works on the shared blob map by reference, so what a set request stores is seen by later get
    // requests. "none" stands for a request that gets no reply.
    auto ask = [&](cp::KvServerMessage request) {
        auto reply = kv_reply(request, blobs);
        return reply ? protobuf::encode(*reply) : std::string("none");
    };
    cp::KvServerMessage get;
    get.id = 1;
    get.message = cp::Field<2, cp::GetBlobArgs>{{id}};
    // The reply repeats the request id so that the two can be matched. Its length 0x0B is 11: 2
    // bytes of id, 2 of result key and length, and 7 for the blob field with "hello".
    EXPECT_EQ(ask(get), std::string("\x1A\x0B\x08\x01\x12\x07\x0A\x05hello", 13));
    get.message = cp::Field<2, cp::GetBlobArgs>{{"missing"}};
    EXPECT_EQ(ask(get), std::string("\x1A\x04\x08\x01\x12\x00", 6));

    cp::KvServerMessage set;
    set.id = 2;
    set.message = cp::Field<3, cp::SetBlobArgs>{{"k", "v1"}};
    EXPECT_EQ(ask(set), std::string("\x1A\x04\x08\x02\x1A\x00", 6));
    // Replaces "v1" under the same key. The get that follows must return a present but empty blob,
    // 12 02 0A 00, and not the 12 00 of a missing one.
    set.message = cp::Field<3, cp::SetBlobArgs>{{"k", ""}};
    (void)ask(set);
    get.message = cp::Field<2, cp::GetBlobArgs>{{"k"}};
    EXPECT_EQ(ask(get), std::string("\x1A\x06\x08\x01\x12\x02\x0A\x00", 8));
    EXPECT_EQ(ask(cp::KvServerMessage{}), "none");
}

}  // namespace cursor_bridge_test
}  // namespace ralo_ai::api::cursor
