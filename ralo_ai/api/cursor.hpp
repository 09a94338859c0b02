#pragma once

// The Cursor agent adapter: the bridge between the engine's tools and the
// MCP tools the service sees, and the pieces of a run's state.

#include "ralo_ai/api/cursor_protocol.hpp"
#include "ralo_ai/api/protobuf_value.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::api::cursor {

// The engine's tools appear in the conversation under this prefix.
inline constexpr std::string_view kMcpToolPrefix = "mcp_ralo_";
inline constexpr std::string_view kToolProvider = "ralo";

// "mcp_ralo_" followed by the tool's name.
std::string mcp_tool_name(std::string_view tool);

// The engine tool an MCP call of the service names: its `tool_name`, or its
// `name` when that is empty, without a leading "mcp_ralo_".
std::string called_tool_name(const cursor_protocol::McpArgs& args);

cursor_protocol::McpToolDefinition mcp_tool(const types::ToolDef& tool);

protobuf::Value json_to_proto(const types::Json& value);
types::Json proto_to_json(const protobuf::Value& value);

// Every argument decoded as a Value and converted; bytes that are no Value
// encoding become their text (invalid UTF-8 replaced). Never fails.
types::Json decode_arguments(const std::map<std::string, std::string>& args);

// The texts of the text blocks joined by "\n"; other blocks skipped.
std::string tool_result_text(const std::vector<types::ContentBlock>& content);

// ------------------------------------------------------------ blob store

using BlobMap = std::map<std::string, std::string>;

// Stores `data` under its SHA-256 digest (32 raw bytes) and returns the id.
std::string store_blob(std::string data, BlobMap& blobs);

// The answer to one blob request of the service, or none when the request
// has no member (nothing is sent then).
std::optional<cursor_protocol::AgentClientMessage> kv_reply(const cursor_protocol::KvServerMessage& request,
                                                             BlobMap& blobs);

// ----------------------------------------------------------- run request

// The message that opens a run and the blob map that becomes the run's
// store: the history as JSON root prompt messages stored as blobs, the last
// user message (when it ends the context) as the query with its images,
// the tools, the model. Reads the process's working directory.
std::pair<cursor_protocol::AgentClientMessage, BlobMap> build_request(const model::Model& model,
                                                                      const types::Context& context,
                                                                      const stream::StreamOptions& options);

// "file://" and the absolute directory, each path segment percent-encoded,
// ending with "/"; none for a relative path.
std::optional<std::string> directory_uri(std::string_view absolute_path);

// The "reasoning" parameter of a thinking level.
std::string_view reasoning_parameter(types::ThinkingLevel level);

}  // namespace ralo_ai::api::cursor
