/*
 * Pieces a request builder puts together: where the call goes, which headers it carries, and how
 * ids, arguments, tool results and thinking settings are put into a form the service takes. The
 * URL starts from provider_base_url, which may read the host out of the token, and api_url then
 * joins a path to such a base while keeping its query. The header functions only append to the
 * caller's list and replace nothing in it. For thinking, sends_thinking_budget tells whether a
 * budget applies, thinking_budget sizes it against the reply limit, and thinking_allowed reads the
 * messages already built. Nothing is kept between calls.
 */
#include "ralo_ai/api/request.hpp"

#include "ralo_ai/api/google_signatures.hpp"
#include "ralo_ai/hosts.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

namespace ralo_ai::api {
namespace {

// The registered domain that marks an OpenRouter base URL.
constexpr std::string_view kOpenRouterDomain = "openrouter.ai";

bool is_host_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A host name, optionally with a port: nothing that could carry a path,
// credentials or a second URL into the request.
bool is_plain_host(std::string_view host) noexcept {
    // Without a colon, substr up to npos takes the whole text as the name. With one, the port must
    // hold one to five digits, so "h:" is refused and "h:8443" passes. A second colon lands in the
    // port part and fails the digit check.
    const std::size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
        if (!is_host_char(c)) return false;
    }
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

void add(ralo_runtime::Headers& headers, std::string_view name, const std::string& value) {
    headers.push_back({std::string(name), value});
}

bool has_image(const std::vector<types::ContentBlock>& blocks) {
    for (const auto& b : blocks) {
        if (b.is<types::ContentBlock::Image>()) return true;
    }
    return false;
}

}  // namespace

std::string_view trim_trailing_slashes(std::string_view url) noexcept {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

std::string_view base_url_path(std::string_view base) noexcept {
    return trim_trailing_slashes(base.substr(0, base.find_first_of("?#")));
}

std::string api_url(std::string_view base, std::string_view path) {
    std::string url(base_url_path(base));
    url += path;
    const auto q = base.find('?');
    if (q == std::string_view::npos) return url;
    std::string_view query = base.substr(q + 1);
    // The base's own fragment would otherwise travel inside the query. For the base "h/v1/?k=1#x"
    // and the path "/m" the result is "h/v1/m?k=1"; with the path "/m?a=2" it is "h/v1/m?a=2&k=1".
    query = query.substr(0, query.find('#'));
    if (query.empty()) return url;
    url += path.find('?') == std::string_view::npos ? '?' : '&';
    url += query;
    return url;
}

std::string provider_base_url(const model::Model& model, std::string_view secret) {
    if (model.provider != "github-copilot") return model.base_url;
    std::size_t start = 0;
    // Walks the fields between semicolons. The last field ends at the size of the secret, which
    // puts start one past it and ends the loop; an empty secret gives one empty field and falls
    // through to the model's URL.
    while (start <= secret.size()) {
        const std::size_t end = std::min(secret.find(';', start), secret.size());
        const std::string_view field = secret.substr(start, end - start);
        // The size test comes first because field[8] is read after it. Requiring "=" right behind
        // the eight letters keeps a longer field name with the same beginning from matching.
        if (field.size() > 8 && field.substr(0, 8) == "proxy-ep" && field[8] == '=') {
            std::string host(field.substr(9));
            // Only the first "proxy." is replaced, wherever it stands in the host. The check below
            // runs on the changed text, and an empty host fails it. The first matching field
            // decides: later ones are not looked at, whether or not its host is accepted.
            if (const std::size_t p = host.find("proxy."); p != std::string::npos) host.replace(p, 6, "api.");
            // A token's host is trusted only as a plain host name.
            if (!is_plain_host(host)) return model.base_url;
            return "https://" + host;
        }
        start = end + 1;
    }
    return model.base_url;
}

// Stops at the first header that fails, and the ones before it are already in the list by then, so
// a caller given a text must not send the list as if it were complete.
std::optional<std::string> append_model_headers(ralo_runtime::Headers& headers, const model::Model& model) {
    for (const auto& [name, value] : model.headers) {
        ralo_runtime::Header h{name, value};
        try {
            ralo_runtime::validate_header(h);
        } catch (const ralo_runtime::Error&) {
            // The first check does not tell which half failed, so the name is checked again with
            // an empty value: if that passes, the value was at fault.
            bool name_ok = !name.empty();
            try {
                ralo_runtime::validate_header({name, ""});
            } catch (const ralo_runtime::Error&) {
                name_ok = false;
            }
            const std::string quoted = ralo_runtime::json::quoted(ralo_runtime::json::utf8_lossy(name));
            if (!name_ok) return fmt::format("model header {} has an invalid name", quoted);
            return fmt::format("model header {} has an invalid value", quoted);
        }
        headers.push_back(std::move(h));
    }
    return std::nullopt;
}

void apply_provider_headers(ralo_runtime::Headers& headers, const model::Model& model,
                            const types::Context& context, const stream::StreamOptions& options) {
    if (options.session_id) {
        const std::string& sid = *options.session_id;
        if (model.provider == "opencode" || model.provider == "opencode-go") add(headers, "x-opencode-session", sid);
        const bool openrouter =
            model.provider == "openrouter" || model.base_url.find(kOpenRouterDomain) != std::string::npos;
        // A format set in compat wins over the one derived from the provider or URL. Left unset,
        // it compares unequal to each name below, so the last branch of either chain is taken.
        std::optional<std::string> format;
        if (model.compat && model.compat->session_affinity_format) {
            format = *model.compat->session_affinity_format;
        } else if (openrouter) {
            format = "openrouter";
        }
        // With these two apis a session id is sent whatever send_session_affinity_headers says;
        // the format only picks the header names. "openai-nosession" has no branch of its own here
        // and gets the client request id alone, as an unset format does.
        if (model.api == "openai-responses" || model.api == "azure-openai-responses") {
            if (format == "openai") {
                add(headers, "session_id", sid);
                add(headers, "x-client-request-id", sid);
            } else if (format == "openrouter") {
                add(headers, "x-session-id", sid);
            } else {
                add(headers, "x-client-request-id", sid);
            }
        } else {
            // For the other apis the session id is held back unless the target is OpenRouter, and
            // a compat setting overrides that in both directions.
            bool send = openrouter;
            if (model.compat && model.compat->send_session_affinity_headers) {
                send = *model.compat->send_session_affinity_headers;
            }
            if (send) {
                if (format == "openai") {
                    add(headers, "session_id", sid);
                    add(headers, "x-client-request-id", sid);
                    add(headers, "x-session-affinity", sid);
                } else if (format == "openai-nosession") {
                    add(headers, "x-client-request-id", sid);
                    add(headers, "x-session-affinity", sid);
                } else if (format == "openrouter") {
                    add(headers, "x-session-id", sid);
                } else {
                    add(headers, "x-session-affinity", sid);
                }
            }
        }
    }
    if (model.provider == "github-copilot") {
        // An empty conversation counts as "agent", and so does one that ends in a tool result.
        const bool user_last =
            !context.messages.empty() && context.messages.back().get_if<types::UserMessage>() != nullptr;
        add(headers, "x-initiator", user_last ? "user" : "agent");
        add(headers, "openai-intent", "conversation-edits");
        bool image = false;
        // Each message with blocks overwrites the flag, so the break after a hit is needed:
        // without it a later message with no image would clear it. User content held as plain text
        // has no blocks and leaves the flag alone.
        for (const auto& m : context.messages) {
            if (const auto* u = m.get_if<types::UserMessage>()) {
                if (const auto* blocks = u->content.blocks_if()) image = has_image(*blocks);
            } else if (const auto* r = m.get_if<types::ToolResultMessage>()) {
                image = has_image(r->content);
            }
            if (image) break;
        }
        if (image) add(headers, "copilot-vision-request", "true");
    }
}

// Returns a reference into `call` when its arguments are an object, so the result must not outlive
// the call. The fallback is static for the same reason: a local object would be gone on return.
const types::Json& object_arguments(const types::ToolCall& call) {
    static const types::Json empty = types::Json::object();
    return call.arguments.is_object() ? call.arguments : empty;
}

std::string anthropic_tool_id(std::string_view id) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    // The limit counts characters of the input, and each adds exactly one byte to the output, so
    // the result is at most 64 bytes too. A two-byte letter gives one "_", not two.
    while (i < id.size() && chars < 64) {
        const auto c = static_cast<unsigned char>(id[i]);
        std::size_t len = 1;
        if (c >= 0x80) {
            len = ralo_runtime::json::utf8_sequence_length(id, i);
            // A byte that starts no valid sequence is stepped over alone; a length of 0 would keep
            // the loop on the same byte forever.
            if (len == 0) len = 1;
            out += '_';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
        i += len;
        ++chars;
    }
    return out;
}

std::optional<std::uint64_t> thinking_budget(types::ThinkingLevel level, std::uint64_t reply_limit) {
    std::uint64_t base = 0;
    switch (level) {
        case types::ThinkingLevel::Off: return std::nullopt;
        case types::ThinkingLevel::Minimal: base = 1024; break;
        case types::ThinkingLevel::Low: base = 4096; break;
        case types::ThinkingLevel::Medium: base = 10240; break;
        case types::ThinkingLevel::High: base = 32768; break;
        case types::ThinkingLevel::XHigh: base = 65536; break;
        default: base = 131072; break;
    }
    // Must come before the subtraction below, which is unsigned and would wrap for a limit under
    // 1,024.
    if (reply_limit < kLeastThinkingReply) return std::nullopt;
    // High with a limit of 8,192 gives min(32768, 7168) = 7,168, while Low keeps its 4,096. At the
    // smallest limit let through, 2,048, every level gets 1,024.
    const std::uint64_t budget = std::max(std::min(base, reply_limit - kLeastThinkingBudget), kLeastThinkingBudget);
    assert(budget >= kLeastThinkingBudget && budget < reply_limit);
    return budget;
}

bool sends_thinking_budget(const model::Model& model, types::ThinkingLevel level) {
    // Answered before the `reasoning` flag is read, so for Converse the level alone decides.
    if (model.api == "bedrock-converse-stream") return level != types::ThinkingLevel::Off;
    if (!model.reasoning) return false;
    if (model.api == "anthropic-messages") {
        const auto* compat = model.compat ? &*model.compat : nullptr;
        const bool adaptive = compat && (compat->force_adaptive_thinking.value_or(false) ||
                                         compat->supports_mid_convo_effort.value_or(false));
        return level != types::ThinkingLevel::Off && !adaptive;
    }
    if (model.api == "google-generative-ai" || model.api == "google-vertex") {
        // The level is judged after the model's own mapping, so one that the model maps to off
        // sends no budget.
        return model.map_thinking_level(level) != types::ThinkingLevel::Off && !takes_named_level(model.id);
    }
    return false;
}

std::optional<std::string> reasoning_effort(const model::Model& model, types::ThinkingLevel level) {
    // The map is asked first, for Off as well: an entry there can name an effort for it, and a
    // null entry suppresses the effort of any level.
    if (const auto it = model.thinking_level_map.find(std::string(level.name()));
        it != model.thinking_level_map.end()) {
        return it->second;
    }
    switch (level) {
        case types::ThinkingLevel::Off:
            return std::nullopt;
        case types::ThinkingLevel::Minimal:
            return "minimal";
        case types::ThinkingLevel::Low:
            return "low";
        case types::ThinkingLevel::Medium:
            return "medium";
        default:
            return "high";
    }
}

// Only the last assistant message counts. Content of [thinking, text, call] allows thinking,
// [text, call] does not, and [text] does because no call is open. No assistant message, or content
// that is empty or not an array, allows it too.
bool thinking_allowed(const types::Json& messages, std::optional<ItemKind> (*kind_of)(const types::Json& block)) {
    const auto reply = std::find_if(messages.rbegin(), messages.rend(), [](const types::Json& m) {
        const auto role = m.find("role");
        return role != m.end() && *role == "assistant";
    });
    if (reply == messages.rend()) return true;
    const auto content = reply->find("content");
    if (content == reply->end() || !content->is_array() || content->empty()) return true;
    const bool calls = std::any_of(content->begin(), content->end(),
                                   [&](const types::Json& b) { return kind_of(b) == ItemKind::ToolCall; });
    return !calls || kind_of(content->front()) == ItemKind::Thinking;
}

std::string tool_result_text(const types::ToolResultMessage& m) {
    using types::ContentBlock;
    std::string text;
    bool first = true;
    for (const auto& b : m.content) {
        std::string_view piece;
        if (const auto* t = b.get_if<ContentBlock::Text>()) {
            piece = t->text;
        } else if (b.is<ContentBlock::Image>()) {
            piece = "[image attached]";
        } else {
            continue;
        }
        // The flag, not an empty `text`, decides on the separator, so an empty first block still
        // gets its line feed: "" and "a" give "\na". Skipped kinds of block leave no blank line.
        if (!first) text += '\n';
        text += piece;
        first = false;
    }
    return text;
}

}  // namespace ralo_ai::api
