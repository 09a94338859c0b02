#include "ralo_mcp/reply.hpp"

#include <string>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_mcp::client {

namespace reply_detail {

namespace rj = ralo_runtime::json;
using ralo_runtime::Error;

constexpr const char* kNotUtf8 = "MCP server sent a message that is not valid UTF-8";
constexpr const char* kTooDeep = "MCP server sent a message nested too deeply";
constexpr const char* kBatch = "MCP server sent a JSON-RPC batch, which this client does not accept";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether a message the client cannot use is the waiting request's: it
// carries the request's id, or nothing that names another addressee (no id,
// no method), so it cannot be anyone else's.
bool claims_pending(const Json& message, std::int64_t pending) {
    if (!message.is_object()) return true;
    if (id_matches(message, pending)) return true;
    const auto id = message.find("id");
    if (id != message.end() && !id->is_null()) return false;
    return !message.contains("method");
}

bool batch_claims_pending(const Json& batch, std::int64_t pending) {
    if (batch.empty()) return true;
    for (const auto& item : batch) {
        if (claims_pending(item, pending)) return true;
    }
    return false;
}

// The end of the string token that starts at `at` (a quote), past its
// closing quote; the text's end when it is unterminated.
std::size_t string_end(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    return std::min(i + 1, s.size());
}

// claims_pending for text the parser refused (nested too deeply): the
// top-level members "id" and "method" found by a scan that keeps only a
// depth count, so any nesting costs nothing.
bool text_claims_pending(std::string_view s, std::int64_t pending) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i == s.size() || s[i] != '{') return true;
    std::optional<std::string_view> id;
    bool method = false;
    std::size_t depth = 0;
    bool key_next = false;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            const std::size_t end = string_end(s, i);
            const std::string_view text = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
            i = end;
            if (depth != 1 || !key_next) continue;
            key_next = false;
            while (i < s.size() && is_blank(s[i])) ++i;
            if (i == s.size() || s[i] != ':') continue;
            ++i;
            while (i < s.size() && is_blank(s[i])) ++i;
            if (text == "method") method = true;
            if (text != "id" || id) continue;
            std::size_t value_end = i;
            if (value_end < s.size() && s[value_end] == '"') {
                value_end = string_end(s, value_end);
            } else {
                while (value_end < s.size() && std::string_view(",}] \t\r\n").find(s[value_end]) == std::string_view::npos)
                    ++value_end;
            }
            id = s.substr(i, value_end - i);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
            key_next = depth == 1;
        } else if (c == '}' || c == ']') {
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 1) {
            key_next = true;
        }
        ++i;
    }
    if (id && *id != "null") return *id == std::to_string(pending);
    return !method;
}

// A message the parser refused: JSON that is not UTF-8 or nests too deeply
// fails the waiting request when it is that request's; anything else that
// does not parse is not JSON at all.
std::optional<Json> unreadable(std::string_view text, std::int64_t pending, Source source, const rj::ReadError& e) {
    bool deep = e.too_deep();
    const bool utf8 = rj::is_valid_utf8(text);
    const auto not_json = [&]() -> std::optional<Json> {
        if (source == Source::http_body) throw Error("invalid message from MCP server", e);
        return std::nullopt;
    };
    if (!deep && utf8) return not_json();
    if (!deep) {
        std::optional<Json> lossy;
        try {
            lossy = rj::parse(rj::utf8_lossy(text));
        } catch (const rj::ReadError& again) {
            if (!again.too_deep()) return not_json();
            deep = true;
        }
        if (lossy) {
            const bool claimed =
                lossy->is_array() ? batch_claims_pending(*lossy, pending) : claims_pending(*lossy, pending);
            if (claimed) throw Error(kNotUtf8);
            return std::nullopt;
        }
    }
    if (text_claims_pending(text, pending)) throw Error(utf8 ? kTooDeep : kNotUtf8);
    return std::nullopt;
}

}  // namespace reply_detail

using namespace reply_detail;

bool id_matches(const Json& message, std::int64_t id) {
    const auto it = message.find("id");
    if (it == message.end() || !it->is_number_integer()) return false;
    return it->is_number_unsigned() ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(id)
                                    : it->get<std::int64_t>() == id;
}

bool is_response(const Json& message) {
    return message.is_object() && !message.contains("method") &&
           (message.contains("result") || message.contains("error"));
}

bool is_server_request(const Json& message) {
    return message.is_object() && message.contains("method") && message.contains("id");
}

std::optional<Json> read_message(std::string_view text, std::int64_t pending, Source source) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
    Json message;
    try {
        message = rj::parse(text);
    } catch (const rj::ReadError& e) {
        return unreadable(text, pending, source, e);
    }
    if (message.is_array() && source == Source::stdio_line) {
        if (batch_claims_pending(message, pending)) throw Error(kBatch);
        return std::nullopt;
    }
    return message;
}

std::optional<Json> find_reply(std::string_view text, std::int64_t id, Source source) {
    auto parsed = read_message(text, id, source);
    if (!parsed) return std::nullopt;
    if (parsed->is_array()) {
        for (auto& item : *parsed) {
            if (is_response(item) && id_matches(item, id)) return std::move(item);
        }
        return std::nullopt;
    }
    if (is_response(*parsed) && id_matches(*parsed, id)) return parsed;
    return std::nullopt;
}

}  // namespace ralo_mcp::client
