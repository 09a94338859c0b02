// A tool call whose arguments are not a whole JSON object, on the loopback
// fake of every API, called directly or made on chat completions before the
// model is switched to another API: the call is never run, its result tells
// the model what was wrong with its arguments, the session keeps what the
// model sent, and every later request carries an object wherever its
// service takes only one, so the conversation goes on.

#include "adapter_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ralo_sdk::tool_call_arguments_testing {

using namespace ralo_sdk::cut_reply_testing;
using ralo_runtime::json::Value;

// The first place in a request body where an API that takes only an
// object for a call's arguments gets something else; none when it has
// none.
// The list under `key`, or an empty one.
const Value& list(const Value& holder, const char* key) {
    static const Value none = Value::array();
    return holder.is_object() && holder.contains(key) && holder[key].is_array() ? holder[key] : none;
}

std::optional<std::string> non_object_arguments(const std::string& api, const std::string& body) {
    const Value v = Value::parse(body);
    const auto check = [](const Value& holder, const char* key, const char* what) -> std::optional<std::string> {
        if (!holder.contains(key)) return std::nullopt;
        if (holder[key].is_object()) return std::nullopt;
        return fmt::format("{} is {}", what, ralo_runtime::json::to_compact(holder[key]));
    };
    if (api == "anthropic-messages") {
        for (const auto& m : list(v, "messages")) {
            for (const auto& b : list(m, "content")) {
                if (b.value("type", "") != "tool_use") continue;
                if (auto bad = check(b, "input", "tool_use.input")) return bad;
                if (!b.contains("input")) return "tool_use without input";
            }
        }
    } else if (api == "google-generative-ai" || api == "google-vertex") {
        for (const auto& c : list(v, "contents")) {
            for (const auto& p : list(c, "parts")) {
                if (!p.contains("functionCall")) continue;
                if (auto bad = check(p["functionCall"], "args", "functionCall.args")) return bad;
            }
        }
    } else if (api == "bedrock-converse-stream") {
        for (const auto& m : list(v, "messages")) {
            for (const auto& b : list(m, "content")) {
                if (!b.contains("toolUse")) continue;
                if (auto bad = check(b["toolUse"], "input", "toolUse.input")) return bad;
                if (!b["toolUse"].contains("input")) return "toolUse without input";
            }
        }
    }
    return std::nullopt;
}

// Arguments a model may send for `write`.
struct Arguments {
    const char* name;
    Value value;                      // as the session keeps it
    std::optional<std::string> text;  // the text sent, when not the value's own
    const char* told;                 // what the call's result says
};

const std::string kCut = R"({"path":"x.txt","content":"line1\nline2\nline3 partial)";

std::vector<Arguments> argument_rows() {
    return {
        {"an object", Value{{"path", "x.txt"}, {"content", "whole\n"}}, std::nullopt, "Successfully wrote"},
        {"null", Value(nullptr), std::nullopt, "arguments are null, not a JSON object"},
        {"an array", Value::array({1, 2}), std::nullopt, "arguments are an array, not a JSON object"},
        {"a string", Value("x"), std::nullopt, "arguments are a string, not a JSON object"},
        {"a number", Value(5), std::nullopt, "arguments are a number, not a JSON object"},
        // A relay that reads the text repairs it as far as it arrived.
        {"cut off", Value{{"path", "x.txt"}, {"content", "line1\nline2\nline3 partial"}}, kCut,
         "arguments were cut off before their JSON was complete"},
        {"not JSON", Value::object(), std::string(R"({"path":"x.txt" "content":"a"})"),
         "arguments are not valid JSON"},
    };
}

bool sends_text(const Adapter& a) {
    const std::string api = a.api;
    return api != "google-generative-ai" && api != "google-vertex";
}

const Adapter& completions() { return kAdapters[0]; }

// Asks for the call, then for one more reply; checks the call's result,
// the stored call and the file, and that the last reply came.
void play(Bed& bed, const Adapter& first, const Arguments& row) {
    bed.server.enqueue(std::move(head(first).chunked().chunk(call_reply(first, {{"c1", "write", row.value, row.text}}))));
    ralo_runtime::block_on(bed.session->prompt_with(session::PromptArgs{"Write it.", {}, std::nullopt}));
}

void check(Bed& bed, const Arguments& row) {
    const bool runs = std::string(row.name) == "an object";
    std::optional<Value> stored, result;
    std::string last_text;
    for (const auto& m : bed.session->messages()) {
        const Value j = m.to_json();
        // Call ids are the API's own (Google makes its own): the reply holds one call.
        if (j.value("role", "") == "toolResult" && !result) result = j;
        if (j.value("role", "") != "assistant") continue;
        last_text.clear();
        for (const auto& b : list(j, "content")) {
            if (b.value("type", "") == "toolCall" && !stored) stored = b["arguments"];
            if (b.value("type", "") == "text") last_text += b.value("text", "");
        }
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["isError"], !runs) << ralo_runtime::json::to_compact(*result);
    const std::string said = list(*result, "content").empty() ? "" : list(*result, "content")[0].value("text", "");
    EXPECT_NE(said.find(row.told), std::string::npos) << said;
    EXPECT_EQ(said.find("required property"), std::string::npos) << said;
    // The session keeps what the model sent (a cut text as far as it reads).
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, row.value);
    EXPECT_EQ(std::filesystem::exists(bed.cwd() / "x.txt"), runs);
    // The conversation went on.
    EXPECT_EQ(last_text, "Done.");
}

TEST(ToolCallArguments, ACallWithoutWholeObjectArgumentsIsAnsweredAndTheConversationGoesOn) {
    for (const auto& adapter : every_adapter()) {
        for (const auto& row : argument_rows()) {
            if (row.text && !sends_text(adapter)) continue;
            SCOPED_TRACE(fmt::format("{}, arguments {}", adapter.name, row.name));
            Bed bed(adapter);
            play(bed, adapter, row);
            ralo_runtime::block_on(bed.session->prompt_with(session::PromptArgs{"Again.", {}, std::nullopt}));
            check(bed, row);
            const auto requests = bed.server.requests();
            EXPECT_GE(requests.size(), 3u);
            for (const auto& r : requests) {
                EXPECT_EQ(non_object_arguments(adapter.api, r.body), std::nullopt) << r.body;
            }
        }
    }
}

TEST(ToolCallArguments, ArgumentsFromChatCompletionsReachAnotherApiAsAnObject) {
    for (const auto& target : every_adapter()) {
        if (std::string(target.api) == "openai-completions") continue;
        for (const auto& row : argument_rows()) {
            SCOPED_TRACE(fmt::format("chat completions, then {}, arguments {}", target.name, row.name));
            BedSetup setup;
            setup.second = target;
            Bed bed(completions(), setup);
            play(bed, completions(), row);
            bed.session->set_model("mock", "mock-2");
            ralo_runtime::block_on(bed.session->prompt_with(session::PromptArgs{"Again.", {}, std::nullopt}));
            check(bed, row);
            const auto requests = bed.second_server.requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(non_object_arguments(target.api, requests[0].body), std::nullopt) << requests[0].body;
        }
    }
}

}  // namespace ralo_sdk::tool_call_arguments_testing
