/*
 * Turns a refusal by Bedrock, an HTTP answer or a message inside the event stream, into one text
 * and a verdict on whether to repeat the call. Both paths look for a name and a message, join them
 * through the mask and judge by the name; only the HTTP path can fall back on a status code. The
 * verdict is taken from the raw name, not from the masked text.
 */
#include "ralo_ai/api/bedrock_errors.hpp"

#include "ralo_ai/api/json_fields.hpp"
#include "ralo_ai/lib.hpp"

#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ralo_ai::api::bedrock {
namespace {

// Entries must be lower case: passing_exception lowers the name before the lookup, so an entry
// with a capital would never match.
constexpr auto kPassing = std::to_array<std::string_view>({
    "throttlingexception", "serviceunavailableexception", "internalserverexception", "modeltimeoutexception",
    "modelnotreadyexception", "modelerrorexception", "modelstreamerrorexception",
});

// The character is taken as unsigned char because std::tolower is undefined for negative values
// other than EOF, which bytes above 127 can be as plain char.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Printable, one line, bounded: what a header or body gives is shown as is
// but cannot break the error text, nor show a secret the request sent.
std::string shown(std::string_view s, const ralo_runtime::SecretMask& hidden) {
    return masked_err(ralo_runtime::json::utf8_lossy(s), hidden);
}

// The colon appears only between two known parts. They are joined before masking, so the bound on
// length holds for the whole line.
std::string joined(std::string_view name, std::string_view message, const ralo_runtime::SecretMask& hidden) {
    if (name.empty()) return shown(message, hidden);
    if (message.empty()) return shown(name, hidden);
    return shown(fmt::format("{}: {}", name, message), hidden);
}

// The message member of a JSON body, if the body is one.
std::optional<std::string> body_message(const std::optional<types::Json>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    // "message" is tried first; a key that yields no text gives way to the next one.
    for (const char* key : {"message", "Message"}) {
        if (const std::string* t = fields::text(fields::member(*body, key))) return *t;
    }
    return std::nullopt;
}

}  // namespace

bool passing_exception(std::string_view name) {
    const std::string l = lower(name);
    return std::find(kPassing.begin(), kPassing.end(), l) != kPassing.end();
}

ServiceError http_service_error(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                                const ralo_runtime::SecretMask& hidden) {
    const fields::EventJson read = fields::parse_event(body);
    std::string name;
    if (const auto type = ralo_runtime::find_header(headers, "x-amzn-errortype")) {
        // Without a colon, find gives npos and substr takes the whole value.
        // "ValidationException:extra" gives "ValidationException".
        name = std::string(type->substr(0, type->find(':')));
    } else if (read.value && read.value->is_object()) {
        if (const std::string* t = fields::text(fields::member(*read.value, "__type"))) {
            const auto hash = t->rfind('#');
            // The last "#" counts: "some.space#ThrottlingException" gives "ThrottlingException".
            name = hash == std::string::npos ? *t : t->substr(hash + 1);
        }
    }
    std::string message = body_message(read.value).value_or(std::string(body));
    ServiceError out;
    out.text = name.empty() && message.empty() ? std::string(ralo_runtime::status_text(status)) : joined(name, message, hidden);
    // A name decides alone, whatever the status: a 503 with a name outside the list does not pass,
    // while a 503 without a name does.
    if (!name.empty()) {
        out.passing = passing_exception(name);
    } else {
        out.passing = status == 408 || status == 424 || status == 429 || (status >= 500 && status <= 599);
    }
    return out;
}

ServiceError stream_service_error(const aws::EventMessage& message, const ralo_runtime::SecretMask& hidden) {
    // Only "error" has its own branch; each other type, a missing one included, is read as an
    // exception.
    const auto kind = message.header(":message-type").value_or("event");
    ServiceError out;
    if (kind == "error") {
        const std::string code(message.header(":error-code").value_or(""));
        out.text = joined(code, message.header(":error-message").value_or(""), hidden);
        out.passing = passing_exception(code);
    } else {
        const std::string name(message.header(":exception-type").value_or(""));
        const fields::EventJson read = fields::parse_event(message.payload);
        out.text = joined(name, body_message(read.value).value_or(std::string()), hidden);
        out.passing = passing_exception(name);
    }
    // With neither name nor message there would be nothing to show as the reason.
    if (out.text.empty()) out.text = "service error";
    return out;
}

}  // namespace ralo_ai::api::bedrock
