/*
 * Turns one JSON argument object into a call on the MCP manager and the reply into a result for
 * the model. execute starts run_naming_server, which awaits run_action; that picks the branch for
 * "action", checks its arguments and awaits one manager method. Replies are rebuilt by the small
 * JSON helpers, which keep known keys in a fixed order, and then become text blocks plus
 * structured details in json_result or call_result. Bad arguments and manager failures travel as
 * thrown Errors and pick up the server's name on the way out.
 */
#include "ralo_mcp/tool.hpp"

#include <fmt/format.h>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/utf8.hpp"
#include "ralo_runtime/json/write.hpp"

namespace ralo_mcp::tool {

namespace tool_detail {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;
using ralo_runtime::Task;

// Added after the cut and not counted in the cap, so a truncated text can be up to 38 bytes longer
// than kMaxTextBytes.
constexpr std::string_view kTruncationMarker = "\n\n[MCP output was truncated by RALO.]\n";

// Feeds only the enum of the schema. run_action compares against its own literals, so a new action
// has to be added in both places.
constexpr std::string_view kActions[] = {"status", "list",          "search",  "describe",  "call",
                                         "resources", "read_resource", "prompts", "get_prompt"};

Json property(const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

// Copies `key` of `from` into `to` when present.
void copy_member(Json& to, const Json& from, const char* key) {
    const auto it = from.find(key);
    // A member that is present but null is copied as null; an absent one leaves no key at all, so
    // the output still tells the two apart.
    if (it != from.end()) to[key] = rj::deep_copy(*it);
}

// Keeps only the known keys, and text wins over blob: {"blob":"x","text":"y","uri":"a"} becomes
// {"uri":"a","text":"y"}. Anything but an object gives an empty object.
Json resource_contents_json(const Json& contents) {
    Json out = Json::object();
    if (!contents.is_object()) return out;
    copy_member(out, contents, "uri");
    copy_member(out, contents, "mimeType");
    if (contents.contains("text")) {
        copy_member(out, contents, "text");
    } else {
        copy_member(out, contents, "blob");
    }
    copy_member(out, contents, "_meta");
    return out;
}

// Filters to three keys and drops the rest. Their values are copied without a type check.
Json annotations_json(const Json& annotations) {
    Json out = Json::object();
    if (!annotations.is_object()) return out;
    copy_member(out, annotations, "audience");
    copy_member(out, annotations, "priority");
    copy_member(out, annotations, "lastModified");
    return out;
}

// "_meta" is copied whole while annotations are filtered. Annotations that are not an object still
// produce the key, with an empty object as its value.
void copy_meta_and_annotations(Json& out, const Json& from) {
    copy_member(out, from, "_meta");
    if (const auto a = from.find("annotations"); a != from.end()) out["annotations"] = annotations_json(*a);
}

// The block's "type" is left out. A block without a resource gets "resource": {}, so the key is
// there in either case.
Json embedded_resource_json(const Json& block) {
    Json out = Json::object();
    out["resource"] = resource_contents_json(block.contains("resource") ? block.at("resource") : Json::object());
    copy_meta_and_annotations(out, block);
    return out;
}

// A missing key and a value of another type both read as empty, so a malformed server reply does
// not turn into an exception here.
std::string string_or_empty(const Json& v, const char* key) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The type decides which payload keys survive. An unknown type keeps only its name, "_meta" and
// annotations: {"type":"video","data":"x"} becomes {"type":"video"}. This differs from
// convert_block, which shows an unknown block in full.
Json prompt_content_json(const Json& content) {
    Json out = Json::object();
    if (!content.is_object()) return out;
    const std::string type = string_or_empty(content, "type");
    out["type"] = type;
    if (type == "text") {
        copy_member(out, content, "text");
    } else if (type == "image" || type == "audio") {
        copy_member(out, content, "data");
        copy_member(out, content, "mimeType");
    } else if (type == "resource") {
        out["resource"] = resource_contents_json(content.contains("resource") ? content.at("resource") : Json::object());
    } else if (type == "resource_link") {
        // The order of this list is the key order of the output.
        for (const char* key : {"uri", "name", "title", "description", "mimeType", "size", "icons"}) {
            copy_member(out, content, key);
        }
    }
    copy_meta_and_annotations(out, content);
    return out;
}


ralo_ai::types::ContentBlock convert_block(const Json& block) {
    // A block that is not an object, or whose type is missing or not a string, gets the empty
    // type. That matches no branch below, so it ends up printed as JSON.
    const std::string type = block.is_object() ? string_or_empty(block, "type") : std::string();
    if (type == "text") return ralo_ai::types::ContentBlock::text(limit_text(string_or_empty(block, "text")));
    if (type == "image") {
        // The data is passed on uncut, since base64 with its end replaced by the marker would no
        // longer decode to the image.
        return ralo_ai::types::ContentBlock::image(string_or_empty(block, "data"), string_or_empty(block, "mimeType"));
    }
    if (type == "audio") {
        // The audio itself is not passed on; the model sees a placeholder. The size is the length
        // of the base64 text, not of the decoded sound: "AAAA" is reported as 4 although it
        // decodes to 3 bytes.
        return ralo_ai::types::ContentBlock::text(fmt::format("[MCP audio content: {}; {} base64 bytes]",
                                                              string_or_empty(block, "mimeType"),
                                                              string_or_empty(block, "data").size()));
    }
    if (type == "resource") {
        return ralo_ai::types::ContentBlock::text(limit_text(rj::to_pretty(embedded_resource_json(block))));
    }
    if (type == "resource_link") {
        return ralo_ai::types::ContentBlock::text(
            fmt::format("MCP resource: {} ({})", string_or_empty(block, "name"), string_or_empty(block, "uri")));
    }
    // A kind this client does not know is shown to the model as it came.
    return ralo_ai::types::ContentBlock::text(limit_text(rj::to_pretty(block)));
}

// "arguments" of "call" and "get_prompt": absent or null is an empty object.
Json arguments_object(const Json& arguments, const char* error) {
    const auto it = arguments.find("arguments");
    if (it == arguments.end() || it->is_null()) return Json::object();
    // The caller supplies the message, so it can say whether tool or prompt arguments were wrong.
    if (!it->is_object()) throw Error(error);
    return rj::deep_copy(*it);
}

// Prompt arguments are strings: a number or boolean is sent as its JSON
// text, a string as it is; anything else has no string form the prompt
// could expect.
Json prompt_arguments(Json arguments) {
    // Rewrites the by-value copy in place: {"n":5,"b":true,"s":"x"} becomes
    // {"n":"5","b":"true","s":"x"}. A null value inside the object is rejected, although null for
    // the whole "arguments" is accepted by arguments_object.
    for (auto& [key, value] : arguments.items()) {
        if (value.is_string()) continue;
        if (!value.is_number() && !value.is_boolean()) {
            throw Error(fmt::format("MCP prompt argument `{}` must be a string, a number or a boolean", key));
        }
        value = rj::to_compact(value);
    }
    return arguments;
}

// The overload of manager::to_json for T supplies the form of each row. Starting from an array
// makes an empty list print as [] and not as null.
template <class T>
Json list_to_json(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(manager::to_json(item));
    return out;
}

// The tools found, as the listing JSON, then a note naming each server that
// failed and why, so one broken server hides nobody else's tools.
ToolResult listing_result(manager::ToolListing listing) {
    ToolResult result = json_result(list_to_json(listing.tools));
    if (listing.failed.empty()) return result;
    std::string note = "These MCP servers failed and their tools are not listed:";
    for (const auto& f : listing.failed) note += fmt::format("\n- `{}`: {}", f.server, f.error.chain());
    // The note is a block of its own, so a listing long enough to be truncated cannot push it out.
    // It appears only in the content; the details hold just the tools.
    result.content.push_back(ralo_ai::types::ContentBlock::text(limit_text(std::move(note))));
    return result;
}

// An action's failure names the server it was about, unless it starts by
// naming it.
Error naming_server(const std::string& server, const Error& error) {
    const std::string named = fmt::format("MCP server `{}`", server);
    const std::string& said = error.message();
    // The second form covers messages such as "start MCP server `s`". Without this test such
    // errors would name the server twice, whereas "MCP action needs `name`" matches neither form
    // and is wrapped below.
    if (said.starts_with(named) || said.starts_with("start " + named)) return error;
    return Error(fmt::format("MCP server `{}`", server), error);
}

}  // namespace tool_detail

using namespace tool_detail;

// The object check comes before the lookup, so arguments of [] or null fail with the same message
// as a missing key. Nothing is trimmed: a single space counts as a value.
std::string required_string(const Json& arguments, std::string_view key) {
    if (arguments.is_object()) {
        const auto it = arguments.find(std::string(key));
        if (it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return it->get<std::string>();
        }
    }
    throw Error(fmt::format("MCP action needs `{}`", key));
}

// An empty or wrongly typed server reads as not given and raises no error, so list and search with
// "server": "" go to the manager without a server. run_naming_server uses the same reading to
// decide whether a failure can be tied to a server.
std::optional<std::string> optional_string(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find("server");
    if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

std::string limit_text(std::string text) {
    if (text.size() <= kMaxTextBytes) return text;
    // text[cut] is the first byte to be dropped, and it exists because the size is above the cap.
    // For a three-byte character starting at 99998, byte 100000 is a continuation byte, as is
    // 99999, so the cut moves back to 99998 and the whole character goes.
    std::size_t cut = kMaxTextBytes;
    // Back up to the start of the character that holds byte `cut`.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kTruncationMarker;
    return text;
}

ToolResult json_result(Json value) {
    ToolResult result;
    // The JSON-RPC reader takes a few levels more than the stored result
    // holds; the model is told what was cut.
    auto note = ralo_agent::tool::cut_to_store(value, ralo_agent::tool::kMaxDetailsDepth, "The MCP result");
    // Text and details are both taken from the value after the depth cut, so they agree on
    // nesting. Only the text is subject to the byte cap; the details keep the full value.
    result.content.push_back(ralo_ai::types::ContentBlock::text(limit_text(rj::to_pretty(value))));
    // Kept apart from the JSON text, so the byte cap cannot swallow it.
    if (note) result.content.push_back(std::move(*note));
    result.details = std::move(value);
    return result;
}

// A tool that reports failure is a normal result here, flagged by is_error, and not a thrown
// Error; its content still reaches the model.
ToolResult call_result(const std::string& server, const std::string& name, const Json& result) {
    ToolResult out;
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
        for (const auto& block : *content) out.content.push_back(convert_block(block));
    }
    // Covers content that is missing, is not an array or is empty, so the result has at least one
    // block.
    if (out.content.empty()) out.content.push_back(ralo_ai::types::ContentBlock::text("MCP tool completed with no content."));
    const auto flag = result.find("isError");
    // Only a JSON true counts. A string "true" or a number is read as no error.
    const bool is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
    Json details = Json::object();
    details["action"] = "call";
    details["server"] = server;
    details["name"] = name;
    details["isError"] = is_error;
    const auto structured = result.find("structuredContent");
    // Absent members are stored as null, so a reader of the details finds the same six keys after
    // every call.
    details["structuredContent"] = structured != result.end() ? rj::deep_copy(*structured) : Json(nullptr);
    const auto meta = result.find("_meta");
    details["meta"] = meta != result.end() ? rj::deep_copy(*meta) : Json(nullptr);
    // Each sits one level down in the details.
    constexpr int kMemberDepth = ralo_agent::tool::kMaxDetailsDepth - 1;
    // The two members are cut separately, so that each note can say which one lost something. The
    // notes come after the converted blocks.
    for (const auto& [key, what] : {std::pair{"structuredContent", "The MCP result's structuredContent"},
                                    std::pair{"meta", "The MCP result's _meta"}}) {
        if (auto note = ralo_agent::tool::cut_to_store(details[key], kMemberDepth, what)) {
            out.content.push_back(std::move(*note));
        }
    }
    out.details = std::move(details);
    out.is_error = is_error;
    return out;
}

// "contents" is written even when the reply has none or has something other than an array there;
// the other keys appear only if the server sent them.
Json resource_read_json(const Json& result) {
    Json out = Json::object();
    copy_member(out, result, "resultType");
    copy_member(out, result, "ttlMs");
    copy_member(out, result, "cacheScope");
    Json contents = Json::array();
    if (const auto c = result.find("contents"); c != result.end() && c->is_array()) {
        for (const auto& item : *c) contents.push_back(resource_contents_json(item));
    }
    out["contents"] = std::move(contents);
    copy_member(out, result, "_meta");
    return out;
}

Json prompt_result_json(const Json& result) {
    Json out = Json::object();
    copy_member(out, result, "resultType");
    copy_member(out, result, "description");
    Json messages = Json::array();
    if (const auto m = result.find("messages"); m != result.end() && m->is_array()) {
        for (const auto& message : *m) {
            Json item = Json::object();
            // A malformed message is kept as a placeholder and not skipped, so the number of
            // messages stays the same: 5 becomes {"role":"","content":{"type":""}}.
            item["role"] = message.is_object() ? string_or_empty(message, "role") : std::string();
            item["content"] = prompt_content_json(message.is_object() && message.contains("content")
                                                      ? message.at("content")
                                                      : Json::object());
            messages.push_back(std::move(item));
        }
    }
    out["messages"] = std::move(messages);
    copy_member(out, result, "_meta");
    return out;
}

std::string McpTool::description() const {
    return "Find and use tools, resources, and prompts from configured MCP servers. Start with search or list. "
           "Use describe before a tool call when you do not know its input schema.";
}

// Members are assigned in the order in which the schema is to be printed.
Json McpTool::parameters() const {
    Json action = Json::object();
    action["type"] = "string";
    Json names = Json::array();
    for (const auto a : kActions) names.push_back(std::string(a));
    action["enum"] = std::move(names);
    action["description"] = "The MCP operation.";
    Json properties = Json::object();
    properties["action"] = std::move(action);
    properties["server"] = property("string", "The configured MCP server name.");
    properties["name"] = property("string", "The tool or prompt name.");
    properties["query"] = property("string", "Text used to search tool names and descriptions.");
    properties["uri"] = property("string", "The resource URI.");
    properties["arguments"] = property("object", "Arguments for a tool or prompt.");
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // Only "action" is required because the other arguments depend on it; run_action checks those
    // for each action and reports the missing one by name.
    schema["required"] = Json::array({"action"});
    schema["additionalProperties"] = false;
    return schema;
}

namespace tool_detail {

// The parameters are taken by value so that they live in the coroutine frame across the
// suspensions below; references could outlive the caller's objects. In each branch the required
// arguments are read before the manager is called, so an incomplete request fails without reaching
// a server.
Task<ToolResult> run_action(manager::McpManager manager, Json args, ralo_runtime::CancellationToken token) {
    const std::string action = required_string(args, "action");
    if (action == "status") {
        auto rows = co_await manager.status();
        co_return json_result(list_to_json(rows));
    }
    if (action == "list") {
        // Without a server the manager receives nullopt, which is why list and search, unlike the
        // later actions, do not insist on one.
        auto listing = co_await manager.list_tools(optional_string(args), token);
        co_return listing_result(std::move(listing));
    }
    if (action == "search") {
        std::string query = required_string(args, "query");
        auto listing = co_await manager.search_tools(std::move(query), optional_string(args), token);
        co_return listing_result(std::move(listing));
    }
    if (action == "describe") {
        std::string server = required_string(args, "server");
        std::string name = required_string(args, "name");
        auto tool = co_await manager.describe_tool(std::move(server), std::move(name), token);
        co_return json_result(manager::to_json(tool));
    }
    if (action == "call") {
        std::string server = required_string(args, "server");
        std::string name = required_string(args, "name");
        Json call_args = arguments_object(args, "MCP tool arguments must be a JSON object");
        // server and name are passed without std::move because call_result needs them after the
        // await.
        Json result = co_await manager.call_tool(server, name, std::move(call_args), token);
        co_return call_result(server, name, result);
    }
    if (action == "resources") {
        std::string server = required_string(args, "server");
        auto resources = co_await manager.list_resources(std::move(server), token);
        co_return json_result(list_to_json(resources));
    }
    if (action == "read_resource") {
        std::string server = required_string(args, "server");
        std::string uri = required_string(args, "uri");
        Json result = co_await manager.read_resource(std::move(server), std::move(uri), token);
        co_return json_result(resource_read_json(result));
    }
    if (action == "prompts") {
        std::string server = required_string(args, "server");
        auto prompts = co_await manager.list_prompts(std::move(server), token);
        co_return json_result(list_to_json(prompts));
    }
    if (action == "get_prompt") {
        std::string server = required_string(args, "server");
        std::string name = required_string(args, "name");
        // The inner call settles the shape of the whole object, the outer one turns its values
        // into strings; both can throw before the request is made.
        Json prompt_args = prompt_arguments(arguments_object(args, "MCP prompt arguments must be a JSON object"));
        Json result = co_await manager.get_prompt(std::move(server), std::move(name), std::move(prompt_args), token);
        co_return json_result(prompt_result_json(result));
    }
    // Reached by any non-empty action that equals none of the names above, including one that
    // differs only in case.
    throw Error(fmt::format("unknown MCP action `{}`", action));
}

// run_action, its failure naming the server the action was about.
Task<ToolResult> run_naming_server(manager::McpManager manager, Json args, ralo_runtime::CancellationToken token) {
    // Has to be read before args is moved into run_action; afterwards the server's name would no
    // longer be available to the handler.
    const auto server = optional_string(args);
    std::optional<Error> failure;
    try {
        // The co_await must stay inside the try: returning the task itself would let its exception
        // surface in the caller, past this handler.
        co_return co_await run_action(std::move(manager), std::move(args), std::move(token));
    } catch (const Error& e) {
        // With no usable server in the arguments there is nothing to add, so the original
        // exception continues unchanged.
        if (!server) throw;
        failure = naming_server(*server, e);
    }
    // Only the handler leads here, and only after it has set failure, so the optional holds a
    // value.
    throw std::move(*failure);
}

}  // namespace tool_detail

Task<ToolResult> McpTool::execute(std::string, Json arguments, ralo_runtime::CancellationToken cancel,
                                  ralo_agent::tool::ToolUpdateFn) const {
    // manager_ is copied into the coroutine's parameters, so the returned task does not refer back
    // to this McpTool.
    return run_naming_server(manager_, std::move(arguments), std::move(cancel));
}

}  // namespace ralo_mcp::tool
