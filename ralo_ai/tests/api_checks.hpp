#pragma once

// What each provider's API refuses in a request body, as loopback tests
// check the requests the adapters sent: every check gives the faults it
// found, none for a request the API accepts. Calls and results go only in
// pairs, no content is empty or blank where it is refused, reasoning goes
// back only as it can be read, ids follow each API's rule, and while a
// tool loop lasts what thinking or reasoning being on asks of it holds.

#include "ralo_ai/types.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_ai::testing::api_checks {

using types::Json;
using Faults = std::vector<std::string>;

// ------------------------------------------------------------ pairing

// The conversation of a request as the pairing sees it: calls, results
// (by id, or by tool name where the API sends no id) and the user's turns;
// with a call its tool name, with a result its text.
struct Token {
    enum Kind { Call, Result, User } kind;
    std::string id;
    std::string said = {};
};
using Tokens = std::vector<Token>;

// A result whose text begins so names the tool of the call it answers.
constexpr std::string_view kAnswerTo = "answer to ";

// Every call has an id of its own and is answered before the next user
// turn, and every result answers a call made since the last one (the one
// it names, if it names one).
inline void check_pairs(const Tokens& tokens, Faults& faults) {
    std::vector<std::string> open;
    std::vector<std::string> called;
    std::vector<std::string> names;  // of the calls, by index in `called`
    const auto close_turn = [&] {
        for (const auto& id : open) faults.push_back("call " + id + " has no result");
        open.clear();
    };
    for (const auto& t : tokens) {
        if (t.kind == Token::Call) {
            if (t.id.empty()) faults.emplace_back("a call without an id");
            if (std::find(called.begin(), called.end(), t.id) != called.end()) faults.push_back("call id " + t.id + " repeated");
            called.push_back(t.id);
            names.push_back(t.said);
            open.push_back(t.id);
        } else if (t.kind == Token::Result) {
            const auto it = std::find(open.begin(), open.end(), t.id);
            if (it == open.end()) {
                faults.push_back("result " + t.id + " has no call");
            } else {
                open.erase(it);
                const auto call = std::find(called.rbegin(), called.rend(), t.id);
                const std::string& name = names[static_cast<std::size_t>(called.rend() - call) - 1];
                if (std::string_view(t.said).starts_with(kAnswerTo) && t.said.substr(kAnswerTo.size()) != name) {
                    faults.push_back(fmt::format("result {} ({}) goes with the call of {}", t.id, t.said, name));
                }
            }
        } else {
            close_turn();
        }
    }
    close_turn();
}

inline const Json& at(const Json& v, const char* key) {
    static const Json null;
    const auto it = v.find(key);
    return it == v.end() ? null : *it;
}

inline std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

inline std::size_t count_in(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

inline bool blank(const Json& text) {
    const std::string s = text_of(text);
    return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The text of a string, or of the text members of an array's elements.
inline std::string all_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string out;
    for (const auto& part : v) out += text_of(at(part, "text"));
    return out;
}

inline std::size_t chars(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The tool-call ids an API takes.
inline void check_id_length(const Tokens& tokens, std::size_t most, Faults& faults) {
    for (const auto& t : tokens) {
        if (t.kind != Token::User && chars(t.id) > most) faults.push_back(fmt::format("id {} longer than {}", t.id, most));
    }
}

inline void check_word_ids(const Tokens& tokens, Faults& faults) {
    check_id_length(tokens, 64, faults);
    for (const auto& t : tokens) {
        const bool word = std::all_of(t.id.begin(), t.id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        if (t.kind != Token::User && !word) faults.push_back("id " + t.id + " outside [A-Za-z0-9_-]");
    }
}

// ------------------------------------------------------------ what each API accepts

inline Faults chat_completions(const Json& body) {
    Faults faults;
    Tokens tokens;
    for (const auto& m : at(body, "messages")) {
        const std::string role = text_of(at(m, "role"));
        if (role == "assistant") {
            const Json& calls = at(m, "tool_calls");
            if (text_of(at(m, "content")).empty() && calls.empty()) faults.emplace_back("an assistant message says nothing");
            for (const auto& c : calls) {
                tokens.push_back({Token::Call, text_of(at(c, "id")), text_of(at(at(c, "function"), "name"))});
            }
        } else if (role == "tool") {
            tokens.push_back({Token::Result, text_of(at(m, "tool_call_id")), all_text(at(m, "content"))});
        } else if (role == "user") {
            tokens.push_back({Token::User, {}});
        }
    }
    check_pairs(tokens, faults);
    check_id_length(tokens, 40, faults);
    return faults;
}

// With reasoning on, a function call item sent with its item id is one of
// a reply that reasoned, and the API wants that reasoning item before it
// (in the items of its reply, since the last user message or call output).
inline Faults responses(const Json& body) {
    Faults faults;
    Tokens tokens;
    std::vector<std::string> items;  // ids of function call items
    const bool reasoning = body.contains("reasoning");
    bool reasoned = false;  // a reasoning item among the items of this reply
    const Json& input = at(body, "input");
    for (std::size_t i = 0; i < input.size(); ++i) {
        const Json& item = input[i];
        const std::string type = text_of(at(item, "type"));
        if (type == "reasoning") {
            reasoned = true;
            const bool followed = i + 1 < input.size() && (text_of(at(input[i + 1], "type")) == "function_call" ||
                                                           text_of(at(input[i + 1], "role")) == "assistant");
            if (!followed) faults.emplace_back("a reasoning item without its following item");
        } else if (type == "function_call") {
            tokens.push_back({Token::Call, text_of(at(item, "call_id")), text_of(at(item, "name"))});
            if (item.contains("id")) {
                const std::string id = text_of(at(item, "id"));
                if (!id.starts_with("fc") || chars(id) > 64) faults.push_back("function call item id " + id);
                if (std::find(items.begin(), items.end(), id) != items.end()) faults.push_back("item id " + id + " repeated");
                if (reasoning && !reasoned) faults.push_back("function call item " + id + " without its reasoning item");
                items.push_back(id);
            }
        } else if (type == "function_call_output") {
            reasoned = false;
            tokens.push_back({Token::Result, text_of(at(item, "call_id")), text_of(at(item, "output"))});
        } else if (text_of(at(item, "role")) == "user") {
            reasoned = false;
            tokens.push_back({Token::User, {}});
        } else if (at(item, "content").empty()) {
            faults.emplace_back("an assistant message item without content");
        }
    }
    check_pairs(tokens, faults);
    check_id_length(tokens, 64, faults);
    return faults;
}

// The Messages API and Bedrock's Converse: thinking goes back signed and
// never last in a message, no text is blank, and results answer the calls
// of the message right before theirs. With thinking on, the last assistant
// message, when it holds a call (a tool loop goes on), starts with
// thinking.
inline bool claude_thinking(const Json& block, bool bedrock) {
    if (bedrock) return block.contains("reasoningContent");
    const std::string type = text_of(at(block, "type"));
    return type == "thinking" || type == "redacted_thinking";
}

inline void claude_assistant(const Json& content, Tokens& tokens, Faults& faults, bool bedrock) {
    if (content.empty()) faults.emplace_back("an assistant message with no content");
    if (!content.empty() && claude_thinking(content.back(), bedrock)) {
        faults.emplace_back("an assistant message ending in thinking");
    }
    for (const auto& b : content) {
        if (bedrock && claude_thinking(b, bedrock) && at(b, "reasoningContent").contains("reasoningText") &&
            text_of(at(at(at(b, "reasoningContent"), "reasoningText"), "signature")).empty()) {
            faults.emplace_back("unsigned reasoning");
        }
        if (!bedrock && text_of(at(b, "type")) == "thinking" && text_of(at(b, "signature")).empty()) {
            faults.emplace_back("unsigned thinking");
        }
        if ((bedrock ? b.contains("text") : text_of(at(b, "type")) == "text") && blank(at(b, "text"))) {
            faults.emplace_back("a blank text block");
        }
        if (bedrock && b.contains("toolUse")) {
            const Json& use = at(b, "toolUse");
            tokens.push_back({Token::Call, text_of(at(use, "toolUseId")), text_of(at(use, "name"))});
        }
        if (!bedrock && text_of(at(b, "type")) == "tool_use") {
            tokens.push_back({Token::Call, text_of(at(b, "id")), text_of(at(b, "name"))});
        }
    }
}

inline void claude_user(const Json& content, Tokens& tokens, bool bedrock) {
    bool said = false;
    for (const auto& b : content) {
        if (bedrock && b.contains("toolResult")) {
            const Json& result = at(b, "toolResult");
            tokens.push_back({Token::Result, text_of(at(result, "toolUseId")), all_text(at(result, "content"))});
        } else if (!bedrock && text_of(at(b, "type")) == "tool_result") {
            tokens.push_back({Token::Result, text_of(at(b, "tool_use_id")), all_text(at(b, "content"))});
        } else {
            said = true;
        }
    }
    if (said || content.empty()) tokens.push_back({Token::User, {}});
}

inline Faults claude_messages(const Json& messages, bool bedrock, bool thinking) {
    Faults faults;
    Tokens tokens;
    std::string last_role;
    const Json* last_reply = nullptr;
    for (const auto& m : messages) {
        const std::string role = text_of(at(m, "role"));
        if (bedrock && role == last_role) faults.emplace_back("two " + role + " messages in a row");
        last_role = role;
        if (role == "assistant") {
            claude_assistant(at(m, "content"), tokens, faults, bedrock);
            last_reply = &at(m, "content");
        } else {
            claude_user(at(m, "content"), tokens, bedrock);
        }
    }
    if (thinking && last_reply != nullptr && !last_reply->empty()) {
        const bool calls = std::any_of(last_reply->begin(), last_reply->end(), [&](const Json& b) {
            return bedrock ? b.contains("toolUse") : text_of(at(b, "type")) == "tool_use";
        });
        if (calls && !claude_thinking(last_reply->front(), bedrock)) {
            faults.emplace_back("thinking on, and the last assistant message holds a call but does not start with thinking");
        }
    }
    check_pairs(tokens, faults);
    check_word_ids(tokens, faults);
    return faults;
}

inline Faults anthropic_messages(const Json& body) {
    return claude_messages(at(body, "messages"), false, body.contains("thinking"));
}
inline Faults bedrock_converse(const Json& body) {
    return claude_messages(at(body, "messages"), true, !at(at(body, "additionalModelRequestFields"), "thinking").is_null());
}

// Google and Vertex: no ids; a model content's function calls are matched
// with the function responses of the content right after it, by count and
// position (and name), so that content holds all of them, in call order,
// and nothing else.
inline std::vector<std::string> part_names(const Json& content, const char* kind) {
    std::vector<std::string> names;
    for (const auto& p : at(content, "parts")) {
        if (p.contains(kind)) names.push_back(text_of(at(at(p, kind), "name")));
    }
    return names;
}

inline Faults google(const Json& body) {
    Faults faults;
    const Json& contents = at(body, "contents");
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const Json& c = contents[i];
        if (at(c, "parts").empty()) faults.emplace_back("a content without parts");
        const auto calls = part_names(c, "functionCall");
        const auto responses = part_names(c, "functionResponse");
        if (!responses.empty()) {
            const auto asked = i > 0 ? part_names(contents[i - 1], "functionCall") : std::vector<std::string>{};
            if (text_of(at(c, "role")) != "user" || responses.size() != at(c, "parts").size() || responses != asked) {
                faults.push_back(fmt::format("the function responses of content {} ({}) do not answer the calls of the "
                                             "content before it ({}), in order",
                                             i, fmt::join(responses, ", "), fmt::join(asked, ", ")));
            }
        }
        if (!calls.empty()) {
            const auto answered = i + 1 < contents.size() ? part_names(contents[i + 1], "functionResponse")
                                                          : std::vector<std::string>{};
            if (answered != calls) {
                faults.push_back(fmt::format("the calls of content {} ({}) are not answered by the content after it",
                                             i, fmt::join(calls, ", ")));
            }
        }
    }
    return faults;
}

// Gemini 3 also checks the thought signatures of the current turn (the
// contents after the last user content that is not only function
// responses): the first function call of each model content in it carries
// one.
inline Faults gemini_3(const Json& body) {
    Faults faults = google(body);
    const Json& contents = at(body, "contents");
    std::size_t turn = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const Json& parts = at(contents[i], "parts");
        const bool prompt = text_of(at(contents[i], "role")) == "user" &&
                            std::any_of(parts.begin(), parts.end(), [](const Json& p) { return !p.contains("functionResponse"); });
        if (prompt) turn = i + 1;
    }
    for (std::size_t i = turn; i < contents.size(); ++i) {
        const Json& parts = at(contents[i], "parts");
        const auto call = std::find_if(parts.begin(), parts.end(), [](const Json& p) { return p.contains("functionCall"); });
        if (call != parts.end() && text_of(at(*call, "thoughtSignature")).empty()) {
            faults.push_back(fmt::format("the first function call of content {} has no thought signature", i));
        }
    }
    return faults;
}

inline Faults vesk_gateway(const Json& body) {
    Faults faults;
    Tokens tokens;
    for (const auto& m : at(at(body, "context"), "messages")) {
        const std::string role = text_of(at(m, "role"));
        if (role == "assistant") {
            const Json& content = at(m, "content");
            if (content.empty()) faults.emplace_back("an assistant message with content []");
            for (const auto& b : content) {
                const std::string type = text_of(at(b, "type"));
                if (type == "text" && blank(at(b, "text"))) faults.emplace_back("a blank text block");
                if (type == "toolCall") tokens.push_back({Token::Call, text_of(at(b, "id")), text_of(at(b, "name"))});
            }
        } else if (role == "toolResult") {
            tokens.push_back({Token::Result, text_of(at(m, "toolCallId")), all_text(at(m, "content"))});
        } else {
            tokens.push_back({Token::User, {}});
        }
    }
    check_pairs(tokens, faults);
    check_word_ids(tokens, faults);
    return faults;
}

}  // namespace ralo_ai::testing::api_checks
