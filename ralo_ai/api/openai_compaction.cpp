/*
 * Asks OpenAI to compact a conversation and turns the answer into a shorter history.
 * compact_at_url drives the work: build_remote_request makes a Responses body that ends in a
 * compaction trigger, the streamed answer goes event by event through parse_remote_event, and
 * build_replacement_history joins the newest user messages of that body to the compaction item
 * returned. A failure event, a stream without its completion or a count of items other than one
 * ends the call with an error, not a partial history. compact_at_url does not itself ask
 * supports_remote_compaction.
 */
#include "ralo_ai/api/openai_compaction.hpp"

#include "ralo_ai/api/cost.hpp"
#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/openai_codex.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/lib.hpp"
#include "ralo_ai/sse.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <mutex>

namespace ralo_ai::api::openai_compaction {
namespace {

using types::Json;

constexpr std::string_view kFeature = "remote_compaction_v2";
constexpr std::string_view kFeatureHeader = "x-codex-beta-features";
constexpr std::uint64_t kHistoryTokenBudget = 20000;

// Texts the protocol reads "trimmed" lose Unicode white space at both ends.
using unicode::trim;

// Changes ASCII letters only, whatever the locale, which suits header names and host names; other
// bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strips the scheme and nothing more. official_host compares the result whole, so a root with a
// path or port after its host would match no URL.
std::string_view host_of(std::string_view root) {
    if (const auto p = root.find("://"); p != std::string_view::npos) root.remove_prefix(p + 3);
    return root;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string uuid_text(const std::array<unsigned char, 16>& b) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

// A UUID as 32 hex digits, hyphenated, in braces or after "urn:uuid:".
std::optional<std::string> parse_uuid(std::string_view s) {
    // The prefix has nine characters and may be in either case. What is left after it, or inside
    // braces, may have the hyphens or not.
    if (s.size() > 9 && ascii_lower(s.substr(0, 9)) == "urn:uuid:") {
        s.remove_prefix(9);
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, s.size() - 2);
    }
    std::string digits;
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool dash_at = i == 8 || i == 13 || i == 18 || i == 23;
            // Hyphens must stand at exactly these four places and nowhere else, which leaves 32
            // digits, the same as the plain form gives.
            if (dash_at != (s[i] == '-')) return std::nullopt;
            if (!dash_at) digits += s[i];
        }
    } else if (s.size() == 32) {
        digits = s;
    } else {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        // The only check that the characters are hex digits, for both forms.
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    // Written anew, so each accepted form comes out alike: lower case, with hyphens and without
    // braces or prefix.
    return uuid_text(bytes);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é"
        // counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The first `chars` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stops at the first byte of the character after the last one wanted, so a character
            // is never split: two characters of "aéb" are the three bytes of "aé".
            if (seen == chars) break;
            ++seen;
        }
        ++i;
    }
    return std::string(s.substr(0, i));
}

std::uint64_t text_tokens(const Json& message) {
    std::uint64_t bytes = 0;
    for (const auto& part : fields::member_or_null(message, "content")) {
        const Json& text = fields::member_or_null(part, "text");
        if (text.is_string()) bytes += text.get_ref<const std::string&>().size();
    }
    // Estimates a token for every four bytes of text, rounded up: 9 bytes give 3. Images add
    // nothing, so a message of images alone gives 0.
    return (bytes + 3) / 4;
}

[[noreturn]] void fail(std::string text) { throw ralo_runtime::Error(std::move(text)); }

}  // namespace

bool official_host(std::string_view base_url, std::string_view host) {
    std::string_view url = trim(base_url);
    // A blank base URL counts as official, while one without a scheme does not.
    if (url.empty()) return true;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string_view authority = url.substr(sep + 3);
    // The authority has to be cut off first: an "@" or ":" in the path or query would otherwise
    // mislead the steps below. A backslash ends it too, as for URL readers that take it for a
    // slash.
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    // User information goes before the port is looked for, since it may hold a colon:
    // "u:p@Host:443" becomes "Host:443", then "Host". The last "@" counts, as the one that borders
    // the host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view name = authority;
    if (!name.empty() && name.front() == '[') {
        // An IPv6 address has colons of its own, so it is cut at its bracket. Without a closing
        // one, npos + 1 wraps to 0 and the empty name is refused below.
        name = name.substr(0, name.find(']') + 1);
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    if (name.empty()) return false;
    // Only the URL's name is lowered, so `host` must be given in lower case.
    return ascii_lower(name) == host;
}

// API and provider must both match before the host is looked at, so another provider that speaks
// the same API is not taken for OpenAI.
bool supports_remote_compaction(const model::Model& model) {
    if (model.api == "openai-codex-responses" && model.provider == "openai-codex") {
        return official_host(model.base_url, host_of(hosts::CHATGPT_BACKEND));
    }
    if (model.api == "openai-responses" && model.provider == "openai") {
        return official_host(model.base_url, host_of(hosts::OPENAI_API));
    }
    return false;
}

std::string beta_features(const model::Model& model) {
    std::string configured;
    for (const auto& [name, value] : model.headers) {
        // The first header with this name counts, in whatever case it is written; later ones are
        // not read.
        if (ascii_lower(name) == kFeatureHeader) {
            configured = value;
            break;
        }
    }
    std::vector<std::string> pieces;
    std::string_view rest = configured;
    while (true) {
        const auto comma = rest.find(',');
        // On the last piece `comma` is npos, and substr then takes all that is left. A configured
        // "a, ,b" gives "a,b,remote_compaction_v2"; with no header the result is the feature
        // alone.
        const std::string_view piece = trim(rest.substr(0, comma));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (std::find(pieces.begin(), pieces.end(), kFeature) == pieces.end()) pieces.emplace_back(kFeature);
    return fmt::format("{}", fmt::join(pieces, ","));
}

const std::string& fallback_installation_id() {
    // Lives to the end of the process: calls on the pool may still read it
    // while static objects are destroyed at exit.
    static const std::string* id = [] {
        std::array<unsigned char, 16> b{};
        std::size_t got = 0;
        while (got < b.size()) {
            const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
            // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on
            // until all 16 are there.
            if (n > 0) got += static_cast<std::size_t>(n);
        }
        // Sets the version (4) and variant bits that mark a random UUID: a byte 0xAB here becomes
        // 0x4B, and 0xFF in byte 8 becomes 0xBF.
        b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
        b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
        return new std::string(uuid_text(b));
    }();
    return *id;
}

std::string codex_installation_id() {
    std::optional<std::filesystem::path> dir;
    // A CODEX_HOME that is set and not empty decides the directory alone: the home directory is
    // not tried when no ID is found there.
    if (auto home = auth::env_var("CODEX_HOME"); home && !home->empty()) {
        dir = std::filesystem::path(*home);
    } else if (auto user = ralo_runtime::home_dir()) {
        dir = *user / ".codex";
    }
    if (dir) {
        if (const auto text = read_file_text(*dir / "installation_id", kMaxInstallationIdBytes)) {
            // Text that is not a UUID is passed over like a missing file. The fallback is not
            // written back, so it holds for this process only.
            if (auto id = parse_uuid(trim(*text))) return *id;
        }
    }
    return fallback_installation_id();
}

Json build_remote_request(const model::Model& model, const types::Context& context,
                          const stream::StreamOptions& options) {
    const auto sent = request_context(context, model);
    Json body = openai_responses::build_request(model, sent ? *sent : context, options);
    auto input = body.find("input");
    // Parameters may have replaced the body's own fields, so the list is checked before the
    // trigger is added to it.
    if (input == body.end() || !input->is_array()) {
        fail("OpenAI remote compaction needs the request input as an array; a request parameter replaced it");
    }
    // The trigger goes last, after the whole conversation. It is no user message, so
    // build_replacement_history later leaves it out.
    input->push_back(Json::object({{"type", "compaction_trigger"}}));
    // Set after build_request so that these values win over whatever the options or the model's
    // parameters put there; only "tools" keeps a value it already has.
    body["stream"] = true;
    body["store"] = false;
    body["parallel_tool_calls"] = true;
    body["tool_choice"] = "auto";
    body["include"] = Json::array({"reasoning.encrypted_content"});
    if (!body.contains("tools")) body["tools"] = Json::array();
    openai_responses::swap_remove_key(body, "max_output_tokens");
    openai_responses::swap_remove_key(body, "temperature");
    return body;
}

void parse_remote_event(std::string_view data, std::vector<Json>& items, std::optional<Json>& usage,
                        bool& completed) {
    if (data == "[DONE]" || trim(data).empty()) return;
    Json event;
    try {
        // Unlike fields::parse_event, an event that does not read as JSON ends the call: passed
        // over, it might have been the compaction item itself.
        event = ralo_runtime::json::parse(data);
    } catch (const std::exception& e) {
        throw ralo_runtime::Error("parse OpenAI remote compaction SSE event", ralo_runtime::Error(e.what()));
    }
    const Json& type = fields::member_or_null(event, "type");
    if (!type.is_string()) return;
    const auto& t = type.get_ref<const std::string&>();
    if (t == "error") {
        // An "error" event has its message at the top level, a "response.failed" one under
        // response.error; each has its own text for when there is none.
        const Json& m = fields::member_or_null(event, "message");
        fail(fmt::format("OpenAI remote compaction failed: {}",
                         m.is_string() ? m.get<std::string>() : std::string("unknown Responses error")));
    }
    if (t == "response.failed") {
        const Json& m = fields::member_or_null(fields::member_or_null(fields::member_or_null(event, "response"), "error"), "message");
        fail(fmt::format("OpenAI remote compaction failed: {}",
                         m.is_string() ? m.get<std::string>() : std::string("Responses request failed")));
    }
    if (t == "response.completed") {
        completed = true;
        const Json& u = fields::member_or_null(fields::member_or_null(event, "response"), "usage");
        // A completion without usage leaves `usage` as it was, so the result can go without one.
        if (!u.is_null()) usage = u;
    } else if (t == "response.output_item.done") {
        const Json& item = fields::member_or_null(event, "item");
        // Other finished items are ignored, so only compaction items count towards the one that
        // compact_at_url expects.
        if (fields::member_or_null(item, "type") != "compaction") return;
        // Taken, it would be kept where it could not be read back: the
        // compaction would vanish from the session when it is opened again.
        if (ralo_runtime::json::nests_deeper_than(item, kMaxCompactionItemDepth)) {
            fail(fmt::format("OpenAI remote compaction returned an item nested too deeply to keep: more than {} "
                             "levels of objects and arrays",
                             kMaxCompactionItemDepth));
        }
        items.push_back(item);
    }
}

bool keep_part(std::size_t& budget, Json& part) {
    // Images stay whatever the budget and use none of it, even after the text has run out.
    if (fields::member_or_null(part, "type") == "input_image") return true;
    const Json& text = fields::member_or_null(part, "text");
    if (!text.is_string() || budget == 0) return false;
    const std::string& s = text.get_ref<const std::string&>();
    // The budget here is in characters. With 10 left, "hello world" is cut to "hello worl" and the
    // budget falls to 0, so later text parts are dropped.
    const std::size_t keep = std::min(budget, char_count(s));
    std::string cut = first_chars(s, keep);
    budget -= keep;
    const bool non_empty = !cut.empty();
    part["text"] = std::move(cut);
    return non_empty;
}

bool truncate_message(Json& message, std::size_t& budget) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    Json kept = Json::array();
    for (auto& part : *content) {
        // Parts are taken in order, so the start of the message survives and its end is lost. Each
        // part is trimmed in place before it is moved.
        if (keep_part(budget, part)) kept.push_back(std::move(part));
    }
    const bool any = !kept.empty();
    *content = std::move(kept);
    return any;
}

std::vector<Json> build_replacement_history(const std::vector<Json>& input_items, Json compaction_item) {
    if (fields::member_or_null(compaction_item, "type") != "compaction") {
        fail("OpenAI remote compaction did not return a compaction item");
    }
    // Points into `input_items`, which must stay unchanged until the copies are made below.
    // Assistant messages, tool calls and their results are not carried over.
    std::vector<const Json*> candidates;
    for (const auto& item : input_items) {
        const Json& content = fields::member_or_null(item, "content");
        if (fields::member_or_null(item, "type") == "message" && fields::member_or_null(item, "role") == "user" && content.is_array() &&
            !content.empty()) {
            candidates.push_back(&item);
        }
    }
    std::vector<Json> kept;  // newest first
    std::uint64_t budget = kHistoryTokenBudget;
    // Goes from the newest message back, so the oldest are the ones lost when the budget runs out.
    for (auto it = candidates.rbegin(); it != candidates.rend() && budget > 0; ++it) {
        const std::uint64_t tokens = text_tokens(**it);
        if (tokens <= budget) {
            kept.push_back(**it);
            // A message of images alone estimates to 0 tokens but still costs 1, which bounds how
            // many such messages are kept.
            budget -= tokens == 0 ? 1 : tokens;
            continue;
        }
        Json cut = **it;
        // Four characters to a token: with 100 tokens left, an ASCII message of 1000 bytes (250
        // tokens) is cut to its first 400 characters, and the budget of 0 then ends the walk.
        std::size_t allowance = static_cast<std::size_t>(budget * 4);
        if (truncate_message(cut, allowance)) {
            kept.push_back(std::move(cut));
            budget = 0;
        }
    }
    // Turns the newest-first list back into the order of the conversation; the compaction item
    // follows as the last entry.
    std::vector<Json> history(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
    history.push_back(std::move(compaction_item));
    return history;
}

types::Usage parse_usage(const model::Model& model, const Json& usage) {
    types::Usage u = openai_responses::responses_usage(usage);
    // Costs are worked out from the token counts, so these have to be read first.
    finalize_cost(u, model);
    return u;
}

Json build_remote_compaction_details(const model::Model& model, const RemoteCompactionResult& result) {
    Json inner = Json::object();
    inner["version"] = 2;
    inner["provider"] = "openai-responses-compaction";
    inner["implementation"] = "responses_compaction_v2";
    inner["modelKey"] = fmt::format("{}:{}:{}", model.provider, model.api, model.id);
    Json history = Json::array();
    for (const auto& item : result.replacement_history) history.push_back(item);
    inner["replacementHistory"] = std::move(history);
    // The key is left out when the service reported no usage, rather than written as null.
    if (result.usage) inner["usage"] = result.usage->to_json();
    return Json::object({{"remoteCompaction", std::move(inner)}});
}

// The parameters are taken by value because the coroutine goes on using them after it suspends,
// when a caller's own objects may be gone.
ralo_runtime::Task<RemoteCompactionResult> compact_at_url(std::string url, model::Model model, types::Context context,
                                                          stream::StreamOptions options) {
    const std::optional<std::string> secret = stream::call_secret(options);
    if (!secret) fail("OpenAI remote compaction needs an API key");
    const Json body = build_remote_request(model, context, options);
    const bool codex = model.api == "openai-codex-responses";

    ralo_runtime::Request request;
    request.method = "POST";
    request.url = std::move(url);
    auto& h = request.headers;
    h.push_back({"content-type", "application/json"});
    h.push_back({"accept", "text/event-stream"});
    h.push_back({std::string(kFeatureHeader), beta_features(model)});
    h.push_back({"authorization", "Bearer " + *secret});
    for (const auto& [name, value] : model.headers) {
        // The model's value for this header is already merged in by beta_features; sent again
        // here, the header would appear twice.
        if (ascii_lower(name) != kFeatureHeader) h.push_back({name, value});
    }
    h.push_back({"x-codex-installation-id", codex_installation_id()});
    if (options.session_id) {
        h.push_back({"session_id", *options.session_id});
        h.push_back({"x-codex-window-id", fmt::format("{}:0", *options.session_id)});
    }
    if (codex) {
        // The account ID is read out of the token itself, so a token that does not carry one fails
        // before anything is sent.
        const auto account = auth::openai_codex::decode_jwt_account_id(*secret);
        if (!account) fail("OpenAI Codex access token has no account ID");
        h.push_back({"chatgpt-account-id", *account});
        h.push_back({"originator", "ralo"});
        h.push_back({"user-agent", "ralo/0.0.35"});
        h.push_back({"OpenAI-Beta", "responses=experimental"});
        if (options.session_id) {
            h.push_back({"session-id", *options.session_id});
            h.push_back({"x-client-request-id", *options.session_id});
        }
    }
    request.body = ralo_runtime::json::to_compact(body);

    const ralo_runtime::CancellationToken token = options.cancel_token;
    constexpr std::string_view kCancelled = "OpenAI remote compaction was cancelled";
    // Gathered before the request is moved into send, since its URL and headers are read here.
    // Error texts below go through this mask because a server may echo what it was sent.
    ralo_runtime::SecretMask hidden = stream::call_secrets(model, options);
    hidden.add_all(ralo_runtime::sent_secrets(request.url, request.headers));
    auto response = co_await stream::http_client().send(std::move(request), token);
    if (!response) fail(std::string(kCancelled));
    if (response->status() < 200 || response->status() > 299) {
        std::string text;
        try {
            auto read = co_await response->read_all(token, kErrorBodyLimit);
            if (!read) fail(std::string(kCancelled));
            text = std::move(*read);
        } catch (const ralo_runtime::Error& e) {
            // The cancellation thrown just above lands in this handler too and must go on as it
            // is. Another read error only costs the body's text: the status is still reported.
            if (e.message() == kCancelled) throw;
            text.clear();
        }
        fail(hidden.apply(fmt::format("OpenAI remote compaction failed ({} {}): {}", response->status(),
                                      response->reason(), masked_err(text, hidden))));
    }

    std::vector<Json> input_items;
    // Taken from the body, not the context, so the kept messages have the very form in which they
    // were sent.
    if (const auto in = body.find("input"); in != body.end() && in->is_array()) {
        input_items.assign(in->begin(), in->end());
    }
    std::vector<Json> items;
    std::optional<Json> usage;
    bool completed = false;
    sse::SseParser parser;
    std::vector<sse::SseEvent> events;
    while (true) {
        auto chunk = co_await response->next_chunk(token);
        if (!chunk) fail(std::string(kCancelled));
        events.clear();
        if (chunk->end) {
            // The end of the stream may still yield events, so they are parsed below before the
            // loop stops.
            parser.finish(events);
        } else {
            parser.feed(chunk->data, events);
        }
        try {
            for (const auto& e : events) parse_remote_event(e.data, items, usage, completed);
        } catch (const ralo_runtime::Error& e) {
            // The server's own words of a failed compaction, without what
            // the request sent.
            std::string shown = hidden.apply(e.chain());
            // When the mask changes nothing the original error goes on with its cause intact;
            // otherwise a new one carries the whole chain as masked text.
            if (shown == e.chain()) throw;
            throw ralo_runtime::Error(std::move(shown));
        }
        if (chunk->end) break;
    }
    // An item alone is not enough: without the completion event the stream may have been cut
    // short.
    if (!completed) fail("OpenAI remote compaction stream ended before response.completed");
    if (items.size() != 1) {
        fail(fmt::format("OpenAI remote compaction expected exactly one compaction item, got {}", items.size()));
    }
    RemoteCompactionResult result;
    result.replacement_history = build_replacement_history(input_items, std::move(items.front()));
    if (usage) result.usage = parse_usage(model, *usage);
    co_return result;
}

}  // namespace ralo_ai::api::openai_compaction
