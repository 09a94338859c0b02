/*
 * Wraps outgoing protobuf bytes in length-prefixed envelopes, cuts received bytes back into
 * envelopes, and turns a payload into typed messages. On the receiving side FrameDecoder::push
 * returns frames as they complete, and decode_server_message walks one payload through nested
 * merge functions that read keys until their Reader is done. Field numbers without a case are
 * skipped; known ones are read inside in_field, which names the field for the error path. The
 * decoder's buffer is the one state kept between calls. Answers to interaction queries get their
 * field number from response_field, because two kinds are answered under a different number.
 */
#include "ralo_ai/api/cursor_protocol.hpp"

#include <fmt/format.h>

namespace ralo_ai::api::cursor_protocol {

using protobuf::DecodeError;
using protobuf::in_field;
using protobuf::Key;
using protobuf::Reader;

// ================================================================ framing

std::string frame_bytes(std::string_view encoded) {
    // The result is a zero flags byte, the payload length as four big-endian bytes, then the
    // payload unchanged. A 300-byte payload (0x12C) gets the header 00 00 00 01 2C.
    std::string out;
    out.reserve(5 + encoded.size());
    out.push_back('\0');
    const auto n = static_cast<std::uint32_t>(encoded.size());
    // shift runs 24, 16, 8, 0, so the most significant byte goes out first whatever the byte order
    // of the machine. FrameDecoder::push rebuilds the number in the same order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFFU));
    out.append(encoded);
    return out;
}

// Chunks need not line up with envelopes: one call may return no frames or several. Bytes of an
// unfinished envelope stay in buffer_ for the next call, so chunks must be passed in the order
// received.
std::vector<Frame> FrameDecoder::push(std::string_view chunk) {
    buffer_.append(chunk);
    std::vector<Frame> out;
    // Offset of the first byte not yet turned into a frame. With 12 bytes buffered and a first
    // length of 3, that frame takes 8 bytes and at becomes 8; the 4 left are fewer than a header,
    // so the loop ends and they are kept.
    std::size_t at = 0;
    while (buffer_.size() - at >= 5) {
        std::uint64_t length = 0;
        // Byte 0 is the flags, so the length sits at offsets 1 to 4. Without the cast, a byte of
        // 0x80 or more would be sign-extended where char is signed and would spoil the higher
        // bits.
        for (std::size_t i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[at + i]);
        // A length equal to the limit still passes.
        if (length > kMaxFramePayload) {
            // Nothing reads the decoder after this; drop what it holds.
            buffer_.clear();
            throw ralo_runtime::Error(fmt::format("Cursor frame is too large: {} bytes", length));
        }
        // The payload is not complete yet. at stays on the header, which is parsed again when more
        // bytes come. length is 64 bits wide but holds a 32-bit value, so adding 5 cannot wrap.
        if (buffer_.size() - at < length + 5) break;
        Frame f;
        f.flags = static_cast<std::uint8_t>(buffer_[at]);
        f.payload.assign(buffer_, at + 5, static_cast<std::size_t>(length));
        out.push_back(std::move(f));
        at += static_cast<std::size_t>(length) + 5;
    }
    // Used bytes are removed once, after the loop; erasing per frame would shift the rest of the
    // buffer each time. Without a complete frame at is 0 and nothing is erased.
    buffer_.erase(0, at);
    return out;
}

// ================================================================ decoding

namespace {

// A oneof member held as Field<N, T>: switches the variant to it (a second
// occurrence of the present member merges into it) and merges the bytes.
template <class Member, class Variant, class MergeFn>
void oneof_member(Variant& v, std::string_view bytes, int depth, MergeFn merge_fn) {
    // Members are told apart by their whole Field type, so shell_args and shell_stream_args stay
    // distinct though both hold ShellArgs. Switching discards the old member: an update with field
    // 1 and then field 4 ends up holding field 4 alone. If the member is already there, its
    // earlier values survive unless the new bytes set them again.
    if (!std::holds_alternative<Member>(v)) v.template emplace<Member>();
    // The child Reader sees this member's bytes alone and sits one level below its parent. Callers
    // pass their own r.depth(); the one is added here.
    Reader r(bytes, depth + 1);
    merge_fn(std::get<Member>(v).value, r);
}

// Reads and drops every field of a message whose contents are not used.
void skip_all(Reader& r) {
    while (!r.done()) r.skip(r.key());
}

// Gives messages without used contents the signature that oneof_member expects of a merge
// function. The bytes are still walked key by key, not just dropped as a block.
template <class T>
void merge_empty(T&, Reader& r) {
    skip_all(r);
}

// Shared by the text and thinking deltas, which both keep their string in field 1; message is the
// type name for the error path. A repeated text field replaces the earlier value and is not
// appended to it.
void merge_text(std::string& out, Reader& r, std::string_view message) {
    while (!r.done()) {
        const Key k = r.key();
        if (k.field == 1) {
            in_field(message, "text", [&] { out = r.text(k); });
        } else {
            r.skip(k);
        }
    }
}

// A later occurrence overwrites a single field, while aliases grows by one entry per occurrence. m
// is not reset first, so a second call on the same object merges into what the first one left.
void merge_model_details(ModelDetails& m, Reader& r) {
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field("ModelDetails", "model_id", [&] { m.model_id = r.text(k); }); break;
            case 2:
                in_field("ModelDetails", "thinking_details", [&] {
                    // The flag is set after the walk, so it turns true once the nested message has
                    // been read to its end.
                    Reader inner(r.len(k), r.depth() + 1);
                    skip_all(inner);
                    m.thinking_details = true;
                });
                break;
            case 3: in_field("ModelDetails", "display_model_id", [&] { m.display_model_id = r.text(k); }); break;
            case 4: in_field("ModelDetails", "display_name", [&] { m.display_name = r.text(k); }); break;
            case 5: in_field("ModelDetails", "display_name_short", [&] { m.display_name_short = r.text(k); }); break;
            case 6: in_field("ModelDetails", "aliases", [&] { m.aliases.push_back(r.text(k)); }); break;
            case 7: in_field("ModelDetails", "max_mode", [&] { m.max_mode = r.boolean(k); }); break;
            default: r.skip(k);
        }
    }
}

// Keeps fields 1, 9, 10 and 22 and skips the rest, so a checkpoint that is decoded and encoded
// again carries just these four. Field 1 is read as bytes and not as text because its entries are
// blob ids.
void merge_state(ConversationStateStructure& m, Reader& r) {
    constexpr std::string_view kName = "ConversationStateStructure";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field(kName, "root_prompt_messages_json", [&] { m.root_prompt_messages_json.push_back(r.bytes(k)); }); break;
            case 9: in_field(kName, "previous_workspace_uris", [&] { m.previous_workspace_uris.push_back(r.text(k)); }); break;
            case 10: in_field(kName, "mode", [&] { m.mode = r.int32(k); }); break;
            case 22: in_field(kName, "client_name", [&] { m.client_name = r.text(k); }); break;
            default: r.skip(k);
        }
    }
}

// The four members share one variant, so an update ends with at most one of them, the last to
// arrive. An update made of other field numbers leaves the variant at std::monostate.
void merge_update(InteractionUpdate& m, Reader& r) {
    constexpr std::string_view kName = "InteractionUpdate";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1:
                in_field(kName, "text_delta", [&] {
                    oneof_member<Field<1, TextDeltaUpdate>>(m.message, r.len(k), r.depth(), [](TextDeltaUpdate& t, Reader& in) {
                        merge_text(t.text, in, "TextDeltaUpdate");
                    });
                });
                break;
            case 4:
                in_field(kName, "thinking_delta", [&] {
                    oneof_member<Field<4, ThinkingDeltaUpdate>>(m.message, r.len(k), r.depth(),
                                                                [](ThinkingDeltaUpdate& t, Reader& in) {
                                                                    merge_text(t.text, in, "ThinkingDeltaUpdate");
                                                                });
                });
                break;
            case 8:
                in_field(kName, "token_delta", [&] {
                    // in reads the nested message while r still belongs to the InteractionUpdate
                    // around it. A repeated tokens field is replaced, not summed: 5 followed by 7
                    // leaves 7.
                    oneof_member<Field<8, TokenDeltaUpdate>>(m.message, r.len(k), r.depth(), [](TokenDeltaUpdate& t, Reader& in) {
                        while (!in.done()) {
                            const Key tk = in.key();
                            if (tk.field == 1) {
                                in_field("TokenDeltaUpdate", "tokens", [&] { t.tokens = in.int32(tk); });
                            } else {
                                in.skip(tk);
                            }
                        }
                    });
                });
                break;
            case 14:
                in_field(kName, "turn_ended", [&] {
                    // There is no data to store. Switching the variant to TurnEnded is itself the
                    // signal, and it happens even when the member has zero bytes.
                    oneof_member<Field<14, TurnEnded>>(m.message, r.len(k), r.depth(), merge_empty<TurnEnded>);
                });
                break;
            default: r.skip(k);
        }
    }
}

// Serves both shell_args and shell_stream_args; the member chosen in merge_exec is what tells them
// apart later. An unsent timeout stays 0, whereas an unsent hard_timeout stays empty, so an
// explicit 0 there can be told from no value.
void merge_shell_args(ShellArgs& m, Reader& r) {
    constexpr std::string_view kName = "ShellArgs";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field(kName, "command", [&] { m.command = r.text(k); }); break;
            case 2: in_field(kName, "working_directory", [&] { m.working_directory = r.text(k); }); break;
            case 3: in_field(kName, "timeout", [&] { m.timeout = r.int32(k); }); break;
            case 4: in_field(kName, "tool_call_id", [&] { m.tool_call_id = r.text(k); }); break;
            case 14: in_field(kName, "hard_timeout", [&] { m.hard_timeout = r.int32(k); }); break;
            default: r.skip(k);
        }
    }
}

void merge_mcp_args(McpArgs& m, Reader& r) {
    constexpr std::string_view kName = "McpArgs";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field(kName, "name", [&] { m.name = r.text(k); }); break;
            case 2:
                in_field(kName, "args", [&] {
                    // A protobuf map travels as repeated entry messages with the key in field 1
                    // and the value in field 2. key and value start empty for each entry, so a
                    // missing half becomes an empty string and nothing carries over from the entry
                    // before.
                    Reader entry(r.len(k), r.depth() + 1);
                    std::string key;
                    std::string value;
                    while (!entry.done()) {
                        const Key ek = entry.key();
                        if (ek.field == 1) {
                            in_field("ArgsEntry", "key", [&] { key = entry.text(ek); });
                        } else if (ek.field == 2) {
                            in_field("ArgsEntry", "value", [&] { value = entry.bytes(ek); });
                        } else {
                            entry.skip(ek);
                        }
                    }
                    // Storing waits until the entry is read through, as key and value may come in
                    // either order. When a key comes twice, the last entry wins.
                    m.args[std::move(key)] = std::move(value);
                });
                break;
            case 3: in_field(kName, "tool_call_id", [&] { m.tool_call_id = r.text(k); }); break;
            case 4: in_field(kName, "provider_identifier", [&] { m.provider_identifier = r.text(k); }); break;
            case 5: in_field(kName, "tool_name", [&] { m.tool_name = r.text(k); }); break;
            default: r.skip(k);
        }
    }
}

// id, exec_id and the oneof member may arrive in any order, since keys are handled by number
// alone. Switching the member leaves id and exec_id as they are.
void merge_exec(ExecServerMessage& m, Reader& r) {
    constexpr std::string_view kName = "ExecServerMessage";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field(kName, "id", [&] { m.id = r.uint32(k); }); break;
            case 2:
                in_field(kName, "shell_args", [&] {
                    oneof_member<ExecServerMessage::Shell>(m.message, r.len(k), r.depth(), merge_shell_args);
                });
                break;
            case 10:
                in_field(kName, "request_context_args", [&] {
                    oneof_member<ExecServerMessage::Context>(m.message, r.len(k), r.depth(),
                                                             merge_empty<RequestContextArgs>);
                });
                break;
            case 11:
                in_field(kName, "mcp_args", [&] {
                    oneof_member<ExecServerMessage::Mcp>(m.message, r.len(k), r.depth(), merge_mcp_args);
                });
                break;
            case 14:
                in_field(kName, "shell_stream_args", [&] {
                    oneof_member<ExecServerMessage::ShellStreamArgs>(m.message, r.len(k), r.depth(), merge_shell_args);
                });
                break;
            case 15: in_field(kName, "exec_id", [&] { m.exec_id = r.text(k); }); break;
            default: r.skip(k);
        }
    }
}

// Blob ids and blob data are read as bytes, not text, so they can hold arbitrary binary. id lies
// outside the oneof and is kept when the member switches between get and set.
void merge_kv(KvServerMessage& m, Reader& r) {
    constexpr std::string_view kName = "KvServerMessage";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1: in_field(kName, "id", [&] { m.id = r.uint32(k); }); break;
            case 2:
                in_field(kName, "get_blob_args", [&] {
                    oneof_member<Field<2, GetBlobArgs>>(m.message, r.len(k), r.depth(), [](GetBlobArgs& g, Reader& in) {
                        while (!in.done()) {
                            const Key gk = in.key();
                            if (gk.field == 1) {
                                in_field("GetBlobArgs", "blob_id", [&] { g.blob_id = in.bytes(gk); });
                            } else {
                                in.skip(gk);
                            }
                        }
                    });
                });
                break;
            case 3:
                in_field(kName, "set_blob_args", [&] {
                    oneof_member<Field<3, SetBlobArgs>>(m.message, r.len(k), r.depth(), [](SetBlobArgs& g, Reader& in) {
                        while (!in.done()) {
                            const Key gk = in.key();
                            if (gk.field == 1) {
                                in_field("SetBlobArgs", "blob_id", [&] { g.blob_id = in.bytes(gk); });
                            } else if (gk.field == 2) {
                                in_field("SetBlobArgs", "blob_data", [&] { g.blob_data = in.bytes(gk); });
                            } else {
                                in.skip(gk);
                            }
                        }
                    });
                });
                break;
            default: r.skip(k);
        }
    }
}

// Indexed by field number minus 2, so the order must follow the query numbers: index 3 is field 5,
// permission_c, and index 4 is field 6, permission_b.
constexpr std::string_view kQueryNames[] = {"permission_a", "native_a", "native_b", "permission_c",
                                            "permission_b", "native_c", "vm_setup", "permission_d"};

void merge_query(InteractionQuery& m, Reader& r) {
    while (!r.done()) {
        const Key k = r.key();
        if (k.field == 1) {
            in_field("InteractionQuery", "id", [&] { m.id = r.uint32(k); });
        } else if (k.field >= 2 && k.field <= 9) {
            // The range test keeps the index between 0 and 7, which matches the eight names. Field
            // 8, for example, reads index 6, vm_setup.
            in_field("InteractionQuery", kQueryNames[k.field - 2], [&] {
                Reader inner(r.len(k), r.depth() + 1);
                skip_all(inner);
                // The cast works because the enum values are the field numbers. Only the kind is
                // kept, and if several query fields come, the last one stands.
                m.query = static_cast<InteractionKind>(k.field);
            });
        } else {
            r.skip(k);
        }
    }
}

// Root of the merge tree: the field number picks the member and the function that fills it.
// Numbers without a case, such as 5 and 6, are skipped, so a new kind of server message does not
// fail the decoding.
void merge_server(AgentServerMessage& m, Reader& r) {
    constexpr std::string_view kName = "AgentServerMessage";
    while (!r.done()) {
        const Key k = r.key();
        switch (k.field) {
            case 1:
                in_field(kName, "interaction_update", [&] {
                    oneof_member<AgentServerMessage::Update>(m.message, r.len(k), r.depth(), merge_update);
                });
                break;
            case 2:
                in_field(kName, "exec_server_message", [&] {
                    oneof_member<AgentServerMessage::Exec>(m.message, r.len(k), r.depth(), merge_exec);
                });
                break;
            case 3:
                in_field(kName, "conversation_checkpoint", [&] {
                    oneof_member<AgentServerMessage::Checkpoint>(m.message, r.len(k), r.depth(), merge_state);
                });
                break;
            case 4:
                in_field(kName, "kv_server_message", [&] {
                    oneof_member<AgentServerMessage::Kv>(m.message, r.len(k), r.depth(), merge_kv);
                });
                break;
            case 7:
                in_field(kName, "interaction_query", [&] {
                    oneof_member<AgentServerMessage::Query>(m.message, r.len(k), r.depth(), merge_query);
                });
                break;
            default: r.skip(k);
        }
    }
}

}  // namespace

// Queries and responses number two members crosswise: PermissionC arrives as 5 and is answered in
// field 6, PermissionB arrives as 6 and is answered in field 5. The default keeps the number, for
// example 7 for NativeC. VmSetup gives nullopt, so the caller must check before using the result.
std::optional<std::uint32_t> response_field(InteractionKind kind) {
    switch (kind) {
        case InteractionKind::PermissionC: return 6;
        case InteractionKind::PermissionB: return 5;
        case InteractionKind::VmSetup: return std::nullopt;
        default: return static_cast<std::uint32_t>(kind);
    }
}

// payload is the content of one frame, without its 5-byte header. Empty input, or input with
// nothing but unknown fields, gives a message that holds std::monostate.
AgentServerMessage decode_server_message(std::string_view payload) {
    AgentServerMessage m;
    // The outermost message counts as depth 1, so interaction_update is read at depth 2 and a
    // text_delta inside it at depth 3.
    Reader r(payload, 1);
    merge_server(m, r);
    return m;
}

// Reads body as a bare message from its first byte, so an envelope header must already be gone.
// model stays empty when field 1 does not occur, which differs from a model whose own fields are
// empty.
GetDefaultModelForCliResponse decode_default_model_response(std::string_view body) {
    GetDefaultModelForCliResponse m;
    Reader r(body, 1);
    while (!r.done()) {
        const Key k = r.key();
        if (k.field == 1) {
            in_field("GetDefaultModelForCliResponse", "model", [&] {
                // Created on the first occurrence; a further one merges into the same object, as
                // protobuf does for a singular message field that is repeated.
                if (!m.model) m.model.emplace();
                Reader inner(r.len(k), r.depth() + 1);
                merge_model_details(*m.model, inner);
            });
        } else {
            r.skip(k);
        }
    }
    return m;
}

}  // namespace ralo_ai::api::cursor_protocol
