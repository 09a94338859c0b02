/*
 * Builds the message that starts an agent run from a model, a context and the stream options.
 * Earlier messages become JSON role messages stored as blobs, and the request carries what
 * store_blob returned for them. The last message is treated apart: if it is a user message, its
 * text becomes the query and its images go along with it. The blob map fills up on the way and is
 * returned beside the message, because later blob requests of the service are answered from it.
 * Two small mappings, from a path to a file URI and from a thinking level to a parameter word,
 * feed the same request.
 */
#include "ralo_ai/api/cursor.hpp"
#include "ralo_ai/api/request.hpp"

#include "ralo_ai/auth/jwt.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/random.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace ralo_ai::api::cursor {
namespace {

namespace cp = cursor_protocol;
using types::ContentBlock;
using types::Json;

// The query when the context does not end with a user message, for example after a tool result or
// when there are no messages.
constexpr std::string_view kContinue = "Continue from the tool results above.";
constexpr std::string_view kClientName = "ralo";

Json text_content(std::string text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    Json content = Json::array();
    content.push_back(std::move(item));
    return content;
}

Json role_message(std::string_view role, Json content) {
    Json m = Json::object();
    m["role"] = std::string(role);
    m["content"] = std::move(content);
    return m;
}

// The root prompt message of one history message; none for an assistant
// message without items.
std::optional<Json> history_message(const types::Message& message) {
    if (const auto* user = message.get_if<types::UserMessage>()) {
        return role_message("user", text_content(fmt::format("<user_query>\n{}\n</user_query>", user->content.as_text())));
    }
    // The call id and the mcp_tool_name form of the name are filled in the same way as in the
    // tool-call item below, so a result and its call agree on both.
    if (const auto* result = message.get_if<types::ToolResultMessage>()) {
        Json item = Json::object();
        item["type"] = "tool-result";
        item["toolCallId"] = result->tool_call_id;
        item["toolName"] = mcp_tool_name(result->tool_name);
        item["result"] = tool_result_text(result->content);
        item["isError"] = result->is_error;
        Json content = Json::array();
        content.push_back(std::move(item));
        return role_message("tool", std::move(content));
    }
    // Reached only when the message is neither a user message nor a tool result, so the pointer is
    // used without a check. A further message kind would need its own branch above this line.
    const auto& assistant = *message.get_if<types::AssistantMessage>();
    Json content = Json::array();
    for (const auto& block : assistant.content) {
        if (const auto* text = block.get_if<ContentBlock::Text>()) {
            // Empty text adds no item, and a block that is neither text nor a tool call matches no
            // branch. A message with only such blocks leaves the array empty and gives nullopt.
            if (text->text.empty()) continue;
            Json item = Json::object();
            item["type"] = "text";
            item["text"] = text->text;
            content.push_back(std::move(item));
        } else if (const auto* call = block.get_if<types::ToolCall>()) {
            Json item = Json::object();
            item["type"] = "tool-call";
            item["toolCallId"] = call->id;
            item["toolName"] = mcp_tool_name(call->name);
            item["args"] = ralo_runtime::json::deep_copy(object_arguments(*call));
            content.push_back(std::move(item));
        }
    }
    if (content.empty()) return std::nullopt;
    return role_message("assistant", std::move(content));
}

// Decides which bytes stay unescaped in a URI. Control bytes, space, DEL and values from 0x80 up
// are refused, so a multi-byte UTF-8 character is escaped byte by byte. The percent sign is
// refused too: left plain, a directory named "a%20b" would read back as "a b".
bool path_byte_plain(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '%':
            return false;
        default:
            return true;
    }
}

}  // namespace

std::optional<std::string> directory_uri(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out = "file://";
    for (const char ch : path) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // would fail both the range test and the two-digit hex format.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || path_byte_plain(c)) {
            out.push_back(ch);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    if (out.back() != '/') out.push_back('/');
    return out;
}

// Several levels share a word: Minimal is sent as "low", and XHigh and Max are both "extra-high".
// The return after the switch covers a value outside the enumerators.
std::string_view reasoning_parameter(types::ThinkingLevel level) {
    switch (level) {
        case types::ThinkingLevel::Off: return "none";
        case types::ThinkingLevel::Minimal:
        case types::ThinkingLevel::Low: return "low";
        case types::ThinkingLevel::Medium: return "medium";
        case types::ThinkingLevel::High: return "high";
        case types::ThinkingLevel::XHigh:
        case types::ThinkingLevel::Max: return "extra-high";
    }
    return "none";
}

// The query is settled first because that decides how many messages count as history. The blob map
// is moved out last, once the rules, the history and the reduced state have been stored in it.
std::pair<cp::AgentClientMessage, BlobMap> build_request(const model::Model& model, const types::Context& context,
                                                         const stream::StreamOptions& options) {
    BlobMap blobs;

    // 1. The query: the last user message when it ends the context.
    std::string query(kContinue);
    std::vector<cp::SelectedImage> images;
    // Three messages ending with a user message leave history_end at 2, so the query is not
    // repeated in the history. If the third is a tool result, history_end stays 3 and the result
    // is stored like the rest.
    std::size_t history_end = context.messages.size();
    if (!context.messages.empty()) {
        if (const auto* last = context.messages.back().get_if<types::UserMessage>()) {
            query = last->content.as_text();
            history_end -= 1;
            if (const auto* blocks = last->content.blocks_if()) {
                for (const auto& block : *blocks) {
                    const auto* image = block.get_if<ContentBlock::Image>();
                    if (image == nullptr) continue;
                    auto bytes = auth::base64_decode(image->data, auth::Base64Alphabet::standard,
                                                     auth::Base64Padding::required);
                    // An image whose data does not decode is left out; the text and the other
                    // images are still sent.
                    if (!bytes) continue;
                    cp::SelectedImage selected;
                    selected.image = cp::Field<8, std::string>{std::move(*bytes)};
                    selected.uuid = ralo_runtime::uuid_v4();
                    selected.mime_type = image->mime_type;
                    images.push_back(std::move(selected));
                }
            }
        }
    }

    // 2. Root prompt messages.
    std::vector<std::string> root;
    if (context.system_prompt && !unicode::is_blank(*context.system_prompt)) {
        const Json rules =
            role_message("user", text_content(fmt::format("<rules>\n{}\n</rules>", *context.system_prompt)));
        root.push_back(store_blob(ralo_runtime::json::to_compact(rules), blobs));
    }
    for (std::size_t i = 0; i < history_end; ++i) {
        if (auto m = history_message(context.messages[i])) {
            root.push_back(store_blob(ralo_runtime::json::to_compact(*m), blobs));
        }
    }

    // 3. The reduced conversation state.
    cp::ConversationStateStructure reduced;
    // Copied, not moved, because the full conversation state below takes the same list.
    reduced.root_prompt_messages_json = root;
    reduced.client_name = std::string(kClientName);
    const std::string state_blob = store_blob(protobuf::encode(reduced), blobs);

    // 4. The user message.
    cp::UserMessage user;
    user.text = std::move(query);
    user.message_id = ralo_runtime::uuid_v4();
    user.client_message_id = user.message_id;
    user.mode = 1;
    user.state_blob_id = state_blob;
    user.selected_context = cp::SelectedContext{std::move(images)};

    // 5. Tools.
    cp::McpTools tools;
    for (const auto& tool : context.tools) tools.tools.push_back(mcp_tool(tool));

    // 6, 7. Workspace and conversation state.
    cp::ConversationStateStructure state;
    state.root_prompt_messages_json = std::move(root);
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // If the working directory cannot be read, or gives no URI, the request goes out without a
    // workspace entry.
    if (!ec) {
        if (auto uri = directory_uri(cwd.string())) state.previous_workspace_uris.push_back(std::move(*uri));
    }
    state.mode = 1;
    state.client_name = std::string(kClientName);

    // 9. Model.
    const bool max_mode = options.thinking_level == types::ThinkingLevel::Max;
    cp::ModelDetails details;
    details.model_id = model.id;
    details.display_model_id = model.id;
    details.display_name = model.name;
    if (max_mode) details.max_mode = true;
    cp::RequestedModel requested;
    requested.model_id = model.id;
    requested.max_mode = max_mode;
    // The parameters are attached for this model id alone. As Max and XHigh give the same
    // reasoning word, max_mode is what tells them apart in the request.
    if (model.id == "gpt-5.5") {
        requested.parameters.push_back({"context", "272k"});
        requested.parameters.push_back({"reasoning", std::string(reasoning_parameter(options.thinking_level))});
        requested.parameters.push_back({"fast", options.fast_mode ? "true" : "false"});
    }

    cp::AgentRunRequest run;
    run.conversation_state = std::move(state);
    cp::UserMessageAction action{std::move(user)};
    run.action = cp::ConversationAction{cp::Field<1, cp::UserMessageAction>{std::move(action)}};
    run.model_details = std::move(details);
    run.mcp_tools = std::move(tools);
    run.conversation_id = ralo_runtime::uuid_v4();
    run.requested_model = std::move(requested);

    cp::AgentClientMessage message;
    message.message = cp::AgentClientMessage::RunRequest{std::move(run)};
    return {std::move(message), std::move(blobs)};
}

}  // namespace ralo_ai::api::cursor
