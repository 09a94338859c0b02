// The pure pieces of the Responses WebSocket exchange: URL, handshake
// headers, cache key, request frame, received messages, continuation.

#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/json_fields.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <iterator>

namespace ralo_ai::api::openai_responses {
namespace {

using types::Json;

// HTTP token characters: letters, digits and the listed marks. The ASCII ranges are spelled out so
// that the locale has no say.
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Removes `key` by letting the last entry take its place, without shifting the rest: from the keys
// a, b, c, d, removing b rebuilds the object as a, d, c. An absent key or a non-object changes
// nothing, and a key that is already last is simply erased.
void swap_remove_key(Json& object, std::string_view key) {
    if (!object.is_object()) return;
    const auto it = object.find(key);
    if (it == object.end()) return;
    const std::string last_key = std::prev(object.end()).key();
    if (last_key == key) {
        object.erase(it);
        return;
    }
    Json rebuilt = Json::object();
    // Copied out first because the loop reaches the removed key before the last one, whose own
    // turn is then skipped.
    Json last = object[last_key];
    for (auto& [k, v] : object.items()) {
        if (k == key) {
            rebuilt[last_key] = std::move(last);
        } else if (k != last_key) {
            rebuilt[k] = std::move(v);
        }
    }
    object = std::move(rebuilt);
}

std::variant<std::string, WsError> websocket_url(std::string_view responses_url, const model::Model& model) {
    const auto sep = responses_url.find("://");
    if (sep == std::string_view::npos || sep == 0) return WsError{"relative URL without a base", false};
    const std::string scheme = ascii_lower(responses_url.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }) ||
        !(scheme[0] >= 'a' && scheme[0] <= 'z')) {
        return WsError{"invalid URL scheme", false};
    }
    std::string rest(responses_url.substr(sep + 3));
    const auto host_end = rest.find_first_of("/?#");
    if (rest.substr(0, host_end).empty()) return WsError{"empty host", false};
    std::string ws_scheme;
    if (scheme == "https") {
        ws_scheme = "wss";
    } else if (scheme == "http") {
        ws_scheme = "ws";
    } else {
        return WsError{fmt::format("unsupported Responses WebSocket URL scheme: {}", scheme), false};
    }
    if (model.api == "azure-openai-responses") {
        // For this api the query is cut but a fragment after it is kept: in "h/p?v=1#f" q is 3 and
        // frag is 7, so four characters go and "h/p#f" remains.
        const auto q = rest.find('?');
        if (q != std::string::npos) {
            const auto frag = rest.find('#', q);
            rest.erase(q, frag == std::string::npos ? std::string::npos : frag - q);
        }
    }
    // An empty path is written as "/", as URL serialisers do.
    const auto path_at = rest.find_first_of("/?#");
    if (path_at == std::string::npos) {
        rest += '/';
    } else if (rest[path_at] != '/') {
        // A host followed directly by a query, such as "h?v=1", becomes "h/?v=1".
        rest.insert(path_at, "/");
    }
    return fmt::format("{}://{}", ws_scheme, rest);
}

// Sets one header, replacing any of the same name in whatever letter case and appending the new
// one with its own spelling. Name and value are checked first, so a refused header leaves
// `headers` as it was.
std::optional<WsError> insert_websocket_header(std::vector<std::pair<std::string, std::string>>& headers,
                                               std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        })) {
        return WsError{fmt::format("invalid header name: {}", name), false};
    }
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Rejects control bytes other than tab, and DEL; a carriage return or line feed in a value
        // would otherwise end the header line and start another.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80)) return WsError{"invalid WebSocket header value", false};
    }
    const std::string lower = ascii_lower(name);
    std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == lower; });
    headers.emplace_back(std::string(name), std::string(value));
    return std::nullopt;
}

// Keeps the SHA-256 of the secret and not the secret itself, so keys can sit in long-lived
// containers without it, while a changed credential still gets an entry of its own.
SocketCacheKey socket_cache_key(std::string_view session_id, std::string_view url, std::string_view secret) {
    SocketCacheKey key;
    key.session_id = std::string(session_id);
    key.url = std::string(url);
    unsigned int len = 0;
    EVP_Digest(secret.data(), secret.size(), key.secret_digest.data(), &len, EVP_sha256(), nullptr);
    return key;
}

// Edits a copy, so stream_websocket can still look for previous_response_id in the body it sent.
std::variant<std::string, WsError> websocket_frame(const Json& body) {
    if (!body.is_object()) return WsError{"Responses request body is not an object", false};
    Json frame = body;
    swap_remove_key(frame, "stream");
    swap_remove_key(frame, "background");
    frame["type"] = "response.create";
    return ralo_runtime::json::to_compact(frame);
}

// Gives JSON for text and binary alike, an error for a close or an unreadable payload, and
// monostate for other kinds, after which stream_websocket reads on. Of the errors, only those for
// a close set fallback.
std::variant<std::monostate, Json, WsError> websocket_json(const WsMessage& message) {
    switch (message.kind) {
        case WsMessage::Kind::Text:
        case WsMessage::Kind::Binary:
            if (auto read = fields::parse_event(message.payload); read.value) {
                return std::move(*read.value);
            } else if (read.too_deep) {
                return WsError{fields::too_deep_event_text(), false};
            }
            return WsError{"invalid JSON in Responses WebSocket response", false};
        case WsMessage::Kind::Close:
            if (!message.close_frame) return WsError{"WebSocket closed before response completion", true};
            return WsError{fmt::format("WebSocket closed before response completion: {} {}", message.close_frame->first,
                                       message.close_frame->second),
                           true};
        default:
            return std::monostate{};
    }
}

// Leaves the part that must be equal in two requests for one to continue the other; the input and
// the previous id may differ from turn to turn.
Json request_without_input(const Json& body) {
    Json copy = body;
    if (copy.is_object()) {
        copy.erase("input");
        copy.erase("previous_response_id");
    }
    return copy;
}

// Turns the full body into a continuation when its input starts with the previous input followed
// by the response's output. With 3 earlier items, 2 output items and 6 items now, prefix is 5:
// items 0 to 2 are matched against the old input, 3 and 4 against the output, and item 5 alone is
// sent. A nullopt means the whole body has to go.
std::optional<Json> cached_request_body(const Json& body, const Continuation& continuation) {
    if (!ralo_runtime::json::equal(request_without_input(body), request_without_input(continuation.request))) {
        return std::nullopt;
    }
    if (!body.is_object() || !continuation.request.is_object()) return std::nullopt;
    const auto input = body.find("input");
    const auto previous = continuation.request.find("input");
    if (input == body.end() || previous == continuation.request.end() || !input->is_array() || !previous->is_array()) {
        return std::nullopt;
    }
    const std::size_t prefix = previous->size() + continuation.output.size();
    // An equal size is allowed: with nothing new to add, `input` becomes an empty array.
    if (input->size() < prefix) return std::nullopt;
    for (std::size_t i = 0; i < prefix; ++i) {
        const Json& expected = i < previous->size() ? (*previous)[i] : continuation.output[i - previous->size()];
        if (!ralo_runtime::json::equal((*input)[i], expected)) return std::nullopt;
    }
    Json out = body;
    out["previous_response_id"] = continuation.response_id;
    Json rest = Json::array();
    for (std::size_t i = prefix; i < input->size(); ++i) rest.push_back((*input)[i]);
    out["input"] = std::move(rest);
    return out;
}

namespace {

bool same_items(const std::vector<Json>& a, const std::vector<Json>& b) {
    // The sizes are compared first, as this form of std::equal would read past the end of a
    // shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Json& x, const Json& y) {
               return ralo_runtime::json::equal(x, y);
           });
}

// Treats a missing history as an empty one. `none` is static because it is returned by reference
// and must outlive the call.
const std::vector<Json>& replacement_of(const types::Context& context) {
    static const std::vector<Json> none;
    return context.replacement_history ? *context.replacement_history : none;
}

// The continuation body read from the origin: the messages up to the
// origin's count are the ones the last request was made from (the builder
// vouches for them), so their items are too, and only the response's output
// is compared, against the items of the messages that came since.
std::optional<Json> continued_from_origin(SocketRequest& request, const Continuation& continuation) {
    const InputOrigin& origin = *continuation.origin;
    const types::MessageLedger* ledger = request.ledger();
    // A lineage of 0 never matches. A count below the origin's means the ledger no longer covers
    // the messages the last request was made from, so they cannot be skipped.
    if (ledger == nullptr || ledger->lineage == 0 || ledger->lineage != origin.lineage ||
        ledger->count < origin.messages) {
        return std::nullopt;
    }
    if (!ralo_runtime::json::equal(request.frame(), continuation.frame)) return std::nullopt;
    if (!same_items(replacement_of(request.context()), origin.replacement)) return std::nullopt;
    std::vector<Json> items = request.items_from(origin.messages);
    const auto& output = continuation.output;
    // Say the origin had 4 messages, the response gave 2 items and the messages since then yield
    // 3: the first 2 must equal the output, and the third is sent.
    if (items.size() < output.size()) return std::nullopt;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (!ralo_runtime::json::equal(items[i], output[i])) return std::nullopt;
    }
    Json rest = Json::array();
    for (std::size_t i = output.size(); i < items.size(); ++i) rest.push_back(std::move(items[i]));
    Json out = request.with_input(std::move(rest));
    out["previous_response_id"] = continuation.response_id;
    return out;
}

}  // namespace

// Uses the origin's shortcut when the continuation has one and compares full bodies otherwise. On
// nullopt, stream_websocket drops the continuation and sends the whole request.
std::optional<Json> continued_request(SocketRequest& request, const Continuation& continuation) {
    if (!continuation.origin) return cached_request_body(request.whole(), continuation);
    auto out = continued_from_origin(request, continuation);
#ifndef NDEBUG
    // The shortcut's rule: within a lineage it answers as the whole
    // comparison does.
    if (const auto* l = request.ledger(); l != nullptr && l->lineage == continuation.origin->lineage &&
                                          l->count >= continuation.origin->messages &&
                                          same_items(replacement_of(request.context()), continuation.origin->replacement)) {
        // Reads continuation.request, which next_continuation fills in for a continuation with an
        // origin only in debug builds.
        const auto whole = cached_request_body(request.whole(), continuation);
        assert(out.has_value() == whole.has_value());
        assert(!out || ralo_runtime::json::equal(*out, *whole));
    }
#endif
    return out;
}

// Records what a later call needs to continue this response. With a known lineage it keeps a
// ledger position in place of the whole body; without one it keeps the body, and continued_request
// then makes the full comparison.
Continuation next_continuation(SocketRequest& request, std::string response_id, std::vector<Json> output) {
    Continuation next;
    next.response_id = std::move(response_id);
    next.output = std::move(output);
    next.frame = request.frame();
    if (const auto* l = request.ledger(); l != nullptr && l->lineage != 0) {
        next.origin = InputOrigin{l->lineage, l->count, replacement_of(request.context())};
#ifndef NDEBUG
        next.request = request.whole();
#endif
    } else {
        next.request = request.whole();
    }
    return next;
}

}  // namespace ralo_ai::api::openai_responses
