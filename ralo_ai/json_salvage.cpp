/*
 * Turns tool-call argument text into a JSON value, first by parsing it as it stands and, if that
 * fails, by repairing it as text that was cut off. The repair copies the text while a stack
 * records the closers still owed, then ends an open string, strips dangling separators, appends
 * the closers and parses again. The same strict parse judges both attempts, so a repair can't get
 * past the grammar or the depth limit.
 */
#include "ralo_ai/json_salvage.hpp"

#include "ralo_ai/unicode.hpp"

#include "ralo_runtime/json/error.hpp"
#include "ralo_runtime/json/parse.hpp"

#include <fmt/format.h>

#include <vector>

namespace ralo_ai::json_salvage {
namespace {

// The length of `text` once trailing white space is cut.
std::size_t trimmed_end(std::string_view text) { return unicode::trim_end(text).size(); }

void trim_trailing_space(std::string& s) { s.resize(trimmed_end(s)); }

std::optional<ralo_runtime::json::Value> strict(std::string_view text) {
    ralo_runtime::json::ParseOptions o;
    o.positions = false;
    o.max_depth = kMaxArgumentDepth;
    // A lone surrogate the model wrote costs that code unit, not the call.
    o.replace_lone_surrogates = true;
    try {
        return ralo_runtime::json::parse_document(text, o).take();
    } catch (const ralo_runtime::json::ReadError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<ralo_runtime::json::Value> parse_salvage(std::string_view text, Reading* reading) {
    Reading ignored;
    if (reading == nullptr) reading = &ignored;
    *reading = Reading{};
    const std::string_view t = unicode::trim(text);
    if (t.empty()) return ralo_runtime::json::Value::object();
    if (auto v = strict(t)) return v;
    reading->whole = false;
    bool* too_deep = &reading->too_deep;

    std::string out;
    out.reserve(t.size() + 8);
    std::vector<char> closers;
    bool in_string = false, escaped = false;
    for (const char c : t) {
        out += c;
        // Brackets inside a string are text, so they must not reach the closer stack.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escaped = true;
            }
            continue;
        }
        switch (c) {
            case '{':
            case '[':
                closers.push_back(c == '{' ? '}' : ']');
                // The strict parse fails without saying why, so depth is counted here: 100 open
                // brackets pass, the 101st sets the flag, which stays set even if the text is
                // rejected later.
                if (closers.size() > static_cast<std::size_t>(kMaxArgumentDepth)) {
                    *too_deep = true;
                }
                break;
            case '}':
            case ']':
                // A wrong closer, as in [1}, is not a cut-off, so no repair is tried.
                if (closers.empty() || closers.back() != c) return std::nullopt;
                closers.pop_back();
                break;
            case '"': in_string = true; break;
            default: break;
        }
    }
    if (in_string) {
        // A trailing backslash would escape the quote added next and leave the string open.
        if (escaped) out.pop_back();
        out += '"';
    }
    // Drop dangling separators: a trailing comma, or a colon with its key.
    while (true) {
        const std::size_t last = trimmed_end(out);
        if (last == 0) break;
        const char c = out[last - 1];
        if (c == ',') {
            out.resize(last - 1);
            continue;
        }
        if (c != ':') break;
        // Traced on {"a":1,"b": the colon goes, then the key "b", then on the next round the
        // comma, leaving {"a":1 for the closers.
        out.resize(last - 1);
        const std::string_view rest(out.data(), trimmed_end(out));
        if (rest.size() >= 2 && rest.back() == '"') {
            // The opening quote of that key: the nearest earlier quote not
            // escaped by an odd run of backslashes.
            for (std::size_t q = rest.size() - 1; q-- > 0;) {
                if (rest[q] != '"') continue;
                std::size_t slashes = 0;
                while (q >= slashes + 1 && rest[q - slashes - 1] == '\\') ++slashes;
                if (slashes % 2 == 0) {
                    out.resize(q);
                    trim_trailing_space(out);
                    break;
                }
            }
        }
    }
    // For {"a":[1 the stack holds } then ], so walking it backwards appends ]}.
    for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
    return strict(out);
}

bool nests_too_deeply(const ralo_runtime::json::Value& arguments) {
    return ralo_runtime::json::nests_deeper_than(arguments, kMaxArgumentDepth);
}

std::string too_deep_reason() {
    return fmt::format("the tool call's arguments are nested too deeply: more than {} levels of objects and arrays",
                       kMaxArgumentDepth);
}

// A repaired value is still not run: a cut-off string or list can parse well and yet lack its end.
std::string broken_reason(bool repaired) {
    if (repaired) {
        return "the tool call's arguments were cut off before their JSON was complete, so the call was not run; "
               "send it again with complete arguments";
    }
    return "the tool call's arguments are not valid JSON, so the call was not run; send it again with its "
           "arguments as one JSON object";
}

}  // namespace ralo_ai::json_salvage
