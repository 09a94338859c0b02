/*
 * Translates between the engine's JSON and the service's protobuf messages, and serves the blobs
 * of a run. A tool's definition goes out through mcp_tool, its schema by way of json_to_proto; a
 * call comes back through called_tool_name and decode_arguments, which relies on proto_to_json.
 * Nothing is kept here between calls: the blobs live in the caller's BlobMap, which store_blob
 * fills and kv_reply reads and writes.
 */
#include "ralo_ai/api/cursor.hpp"

#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/value.hpp"

#include <openssl/evp.h>

#include <cmath>

namespace ralo_ai::api::cursor {

using protobuf::Value;
using types::Json;

std::string mcp_tool_name(std::string_view tool) {
    std::string out(kMcpToolPrefix);
    out += tool;
    return out;
}

std::string called_tool_name(const cursor_protocol::McpArgs& args) {
    std::string_view name = args.tool_name.empty() ? std::string_view(args.name) : std::string_view(args.tool_name);
    // The prefix is 9 bytes long and comes off once: "mcp_ralo_read" gives "read", and the bare
    // prefix gives an empty name.
    if (name.size() > 8 && name.starts_with(kMcpToolPrefix)) name.remove_prefix(kMcpToolPrefix.size());
    return std::string(name);
}

cursor_protocol::McpToolDefinition mcp_tool(const types::ToolDef& tool) {
    cursor_protocol::McpToolDefinition d;
    d.name = tool.name;
    d.description = tool.description;
    // The schema travels as the encoded bytes of a Value, not as JSON text.
    d.input_schema = protobuf::encode(json_to_proto(tool.parameters));
    d.provider_identifier = std::string(kToolProvider);
    d.tool_name = tool.name;
    return d;
}

// Recurses through arrays and objects. Every number becomes a double, so integers beyond 2^53 may
// be rounded: 9007199254740993 arrives as 9007199254740992. Binary and discarded values have no
// counterpart and turn into null.
Value json_to_proto(const Json& value) {
    Value v;
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            v.kind = Value::Kind::Null;
            break;
        case Json::value_t::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = value.get<bool>();
            break;
        case Json::value_t::number_unsigned:
            v.kind = Value::Kind::Number;
            v.number = static_cast<double>(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_integer:
            v.kind = Value::Kind::Number;
            v.number = static_cast<double>(value.get<std::int64_t>());
            break;
        case Json::value_t::number_float:
            v.kind = Value::Kind::Number;
            v.number = value.get<double>();
            break;
        case Json::value_t::string:
            v.kind = Value::Kind::String;
            v.text = value.get<std::string>();
            break;
        case Json::value_t::array:
            v.kind = Value::Kind::List;
            v.items.reserve(value.size());
            for (const auto& item : value) v.items.push_back(json_to_proto(item));
            break;
        case Json::value_t::object:
            v.kind = Value::Kind::Struct;
            for (const auto& [key, member] : value.items()) v.fields.insert_or_assign(key, json_to_proto(member));
            break;
    }
    return v;
}

Json proto_to_json(const Value& value) {
    switch (value.kind) {
        case Value::Kind::None:
        case Value::Kind::Null:
            return Json(nullptr);
        case Value::Kind::Number: {
            const double x = value.number;
            // JSON has no form for NaN or the infinities.
            if (!std::isfinite(x)) return Json(nullptr);
            // A Value holds only doubles, so whole numbers are turned back into integers: a 5 sent
            // as 5.0 reaches the tool as 5, while 2.5 stays a float. The bound, 2^53 - 1, also
            // keeps both casts below within range.
            if (std::trunc(x) == x && std::fabs(x) <= 9007199254740991.0) {
                if (x >= 0) return Json(static_cast<std::uint64_t>(x));
                return Json(static_cast<std::int64_t>(x));
            }
            return Json(x);
        }
        case Value::Kind::String:
            return Json(value.text);
        case Value::Kind::Bool:
            return Json(value.boolean);
        case Value::Kind::Struct: {
            Json out = Json::object();
            for (const auto& [key, member] : value.fields) out[key] = proto_to_json(member);
            return out;
        }
        case Value::Kind::List: {
            Json out = Json::array();
            for (const auto& item : value.items) out.push_back(proto_to_json(item));
            return out;
        }
    }
    // Reached only by a kind that matches no case above; it reads as null too.
    return Json(nullptr);
}

Json decode_arguments(const std::map<std::string, std::string>& args) {
    Json out = Json::object();
    for (const auto& [name, bytes] : args) {
        // The try is inside the loop so that one undecodable argument falls back to text without
        // losing the others.
        try {
            out[name] = proto_to_json(protobuf::decode_value(bytes));
        } catch (const protobuf::DecodeError&) {
            out[name] = ralo_runtime::json::utf8_lossy(bytes);
        }
    }
    return out;
}

std::string tool_result_text(const std::vector<types::ContentBlock>& content) {
    std::string out;
    bool first = true;
    for (const auto& block : content) {
        const auto* text = block.get_if<types::ContentBlock::Text>();
        if (text == nullptr) continue;
        // A flag, not a test for empty output, decides on the separator, so an empty first block
        // still counts: "" and "a" give "\na".
        if (!first) out.push_back('\n');
        first = false;
        out += text->text;
    }
    return out;
}

std::string store_blob(std::string data, BlobMap& blobs) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    // The length is passed because a raw digest may contain zero bytes. The id is made before the
    // data is moved into the map; equal data gets the same id and so takes one entry.
    std::string id(reinterpret_cast<const char*>(digest), len);
    blobs[id] = std::move(data);
    return id;
}

std::optional<cursor_protocol::AgentClientMessage> kv_reply(const cursor_protocol::KvServerMessage& request,
                                                             BlobMap& blobs) {
    namespace cp = cursor_protocol;
    cp::KvClientMessage reply;
    // The reply repeats the request's id, so that the two can be paired.
    reply.id = request.id;
    if (const auto* get = std::get_if<cp::Field<2, cp::GetBlobArgs>>(&request.message)) {
        cp::GetBlobResult result;
        // An unknown id is still answered, with blob_data left as the result was constructed.
        if (const auto it = blobs.find(get->value.blob_id); it != blobs.end()) result.blob_data = it->second;
        reply.message = cp::Field<2, cp::GetBlobResult>{std::move(result)};
    } else if (const auto* set = std::get_if<cp::Field<3, cp::SetBlobArgs>>(&request.message)) {
        // The blob goes in under the id given in the request, replacing what was there, and later
        // get requests on the same map find it.
        blobs[set->value.blob_id] = set->value.blob_data;
        reply.message = cp::Field<3, cp::Empty>{};
    } else {
        return std::nullopt;
    }
    cp::AgentClientMessage out;
    out.message = cp::AgentClientMessage::Kv{std::move(reply)};
    return out;
}

}  // namespace ralo_ai::api::cursor
