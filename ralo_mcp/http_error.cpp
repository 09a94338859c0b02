/*
 * Turns the body of a failed HTTP answer into one short line for an error message.
 * `read_error_text` collects the start of the body, `error_body_text` picks the server's own error
 * text or falls back to the whole body, and `plain_text` flattens and cuts the result. Masking
 * runs between the last two steps, on text that is not yet shortened. `http_failure` then joins
 * that line to the status.
 */
#include "ralo_mcp/http_error.hpp"

#include <fmt/format.h>

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_status.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_mcp::client {

namespace http_error_detail {

namespace rj = ralo_runtime::json;

std::string string_or_empty(const rj::Value& v, const char* key) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error a JSON body names, if it is one of the two usual shapes.
std::string json_error_text(std::string_view body) {
    rj::Value doc;
    try {
        doc = rj::parse(body);
    } catch (const std::exception&) {
        // A body that is not JSON is no failure here: the empty result makes `error_body_text` use
        // the raw body.
        return {};
    }
    if (!doc.is_object()) return {};
    const auto error = doc.find("error");
    if (error == doc.end()) return {};
    if (error->is_object()) return string_or_empty(*error, "message");
    if (!error->is_string()) return {};
    std::string text = error->get<std::string>();
    const std::string description = string_or_empty(doc, "error_description");
    // "invalid_grant" with the description "expired" gives "invalid_grant: expired"; an empty code
    // leaves the description alone, without the separator.
    if (!description.empty()) text += (text.empty() ? "" : ": ") + description;
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// One line of at most kMaxErrorTextBytes: white space and control
// characters become single spaces, invalid UTF-8 its replacement.
std::string plain_text(std::string_view body) {
    const std::string text = rj::utf8_lossy(body);
    std::string out;
    bool gap = false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (is_space(c) || b < 0x20 || b == 0x7F) {
            // A gap is only noted here and written before the next visible character, so leading
            // and trailing white space never reach `out`: " a\n\n b " gives "a b".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
        // Exactly 300 bytes pass uncut; the byte that goes beyond them triggers the cut. The mark
        // is added after it, so the result may be longer than the limit by the mark's own bytes.
        if (out.size() > kMaxErrorTextBytes) {
            out.resize(rj::utf8_lossy_cut(out, kMaxErrorTextBytes));
            out += "…";
            break;
        }
    }
    return out;
}

}  // namespace http_error_detail

std::string error_body_text(std::string_view body, const manager::AsWritten& shown) {
    std::string text = http_error_detail::json_error_text(body);
    if (!text.empty()) return http_error_detail::plain_text(shown.text(text));
    return http_error_detail::plain_text(shown.text(body));
}

ralo_runtime::Task<std::string> read_error_text(
    const std::function<ralo_runtime::Task<std::optional<ralo_runtime::BodyChunk>>()>& next_chunk,
    manager::AsWritten shown) {
    std::string body;
    try {
        while (body.size() < kMaxErrorBodyBytes) {
            auto chunk = co_await next_chunk();
            // A cancelled read ends the loop just like the end of the body, and the text collected
            // so far is used.
            if (!chunk || chunk->end) break;
            body += chunk->data;
        }
    } catch (const std::exception&) {
        // What arrived before the failure is still worth showing.
    }
    // The loop checks the size before it reads, so the last chunk may carry the body past the
    // limit.
    if (body.size() > kMaxErrorBodyBytes) body.resize(kMaxErrorBodyBytes);
    co_return error_body_text(body, shown);
}

ralo_runtime::Task<std::string> read_error_text(ralo_runtime::Response& response, manager::AsWritten shown) {
    // Captures `response` by reference, and the other overload takes the function by reference;
    // both hold because this coroutine stays suspended, with its frame alive, until the read ends.
    const std::function<ralo_runtime::Task<std::optional<ralo_runtime::BodyChunk>>()> next_chunk = [&response] {
        return response.next_chunk();
    };
    co_return co_await read_error_text(next_chunk, std::move(shown));
}

std::string http_failure(std::string_view what, std::uint16_t status, std::string_view text) {
    std::string out = fmt::format("{} HTTP {} {}", what, status, ralo_runtime::reason_phrase(status));
    if (!text.empty()) fmt::format_to(std::back_inserter(out), ": {}", text);
    return out;
}

}  // namespace ralo_mcp::client
