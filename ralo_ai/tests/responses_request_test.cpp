// The Responses endpoint, request body and input items: key order, the
// Azure and ChatGPT endpoint rules and the replay data read back from
// content blocks.

#include "ralo_ai/api/openai_responses.hpp"
#include "env_home.hpp"

#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::openai_responses {
namespace responses_request_test {

using types::ContentBlock;
using types::Json;

// Builds the model the cases start from. Its max_tokens of 4096 turns up as max_output_tokens in a
// body when neither the case nor the endpoint changes it, and its provider and base URL keep it
// clear of the rules for the official OpenAI endpoint, which one case switches on by replacing
// both.
model::Model responses_model(std::string api = "openai-responses", std::string base = "https://acme.test/v1") {
    model::Model m;
    m.id = "m-1";
    m.api = std::move(api);
    m.provider = "acme";
    m.base_url = std::move(base);
    m.max_tokens = 4096;
    return m;
}

// Bodies and items are compared as compact text rather than as Json values, so a key that moves to
// another place fails a test even when the content is equal.
std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

TEST(ResponsesRequest, EndpointTable) {
    struct Case {
        const char* api;
        const char* base;
        std::vector<std::pair<std::string, std::string>> env;  // value "-" unsets
        const char* url;  // nullptr: the Azure error
    };
    // Names all three Azure variables as unset, so that values from the shell running the tests
    // cannot change an expected URL. Each case uses this list or a copy of it.
    const std::vector<std::pair<std::string, std::string>> no_azure = {
        {"AZURE_OPENAI_BASE_URL", "-"}, {"AZURE_OPENAI_RESOURCE_NAME", "-"}, {"AZURE_OPENAI_API_VERSION", "-"}};
    // Copies no_azure and replaces the values of the names it finds there. A name that is not in
    // no_azure is dropped without a word, so a new variable has to be added to that list first.
    auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
        auto env = no_azure;
        for (auto& e : extra) {
            for (auto& n : env) {
                if (n.first == e.first) n.second = e.second;
            }
        }
        return env;
    };
    // The plain endpoint drops trailing slashes and then appends /responses even if the base
    // already ends in it. Codex adds only what is lacking: /backend-api gains /codex/responses,
    // while /codex/responses stays as it is. For Azure, AZURE_OPENAI_BASE_URL wins over the
    // resource name and the model's base; a value of blanks counts as unset, so the model's base
    // is used. An unset API version gives v1, but an empty one is kept and gives "api-version=".
    const Case cases[] = {
        {"openai-responses", "https://a.test/v1//", no_azure, "https://a.test/v1/responses"},
        {"openai-responses", "https://a.test/v1/responses", no_azure, "https://a.test/v1/responses/responses"},
        {"openai-codex-responses", "https://c.test/backend-api/codex/", no_azure,
         "https://c.test/backend-api/codex/responses"},
        {"openai-codex-responses", "https://c.test/backend-api/codex/responses", no_azure,
         "https://c.test/backend-api/codex/responses"},
        {"openai-codex-responses", "https://c.test/backend-api", no_azure, "https://c.test/backend-api/codex/responses"},
        {"azure-openai-responses", "", with({{"AZURE_OPENAI_RESOURCE_NAME", "res"}}),
         "https://res.openai.azure.com/openai/v1/responses?api-version=v1"},
        {"azure-openai-responses", "https://ignored.test", with({{"AZURE_OPENAI_BASE_URL", "https://az.test/x/responses/"},
                                                                 {"AZURE_OPENAI_RESOURCE_NAME", "res"}}),
         "https://az.test/x/responses?api-version=v1"},
        {"azure-openai-responses", "https://m.test/openai/v1/", with({{"AZURE_OPENAI_BASE_URL", "   "},
                                                                      {"AZURE_OPENAI_API_VERSION", ""}}),
         "https://m.test/openai/v1/responses?api-version="},
        {"azure-openai-responses", "", no_azure, nullptr},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            // The dash is kept apart from the empty string because the two lead to different
            // results: an unset API version becomes v1, an empty one is sent empty.
            if (value == "-") {
                env.unset(name);
            } else {
                env.set(name, value);
            }
        }
        // response_url gets only the model and reads the Azure settings from the environment, so
        // the variables must be in place before this call.
        const UrlResult r = response_url(responses_model(c.api, c.base));
        SCOPED_TRACE(std::string(c.api) + " " + c.base);
        if (c.url == nullptr) {
            EXPECT_FALSE(r.url);
            EXPECT_EQ(r.error, "Azure OpenAI needs AZURE_OPENAI_BASE_URL or AZURE_OPENAI_RESOURCE_NAME");
        } else {
            EXPECT_EQ(r.url.value_or("<none>"), c.url);
        }
    }
}

TEST(ResponsesRequest, BodyKeyOrderTable) {
    struct Case {
        const char* name;
        // Changes a freshly made model, context and options in place, so a case states only what
        // differs from the defaults.
        std::function<void(model::Model&, types::Context&, stream::StreamOptions&)> setup;
        const char* body;
    };
    const Case cases[] = {
        {"plain call with temperature, tools, choice and session",
         [](model::Model&, types::Context& ctx, stream::StreamOptions& o) {
             // An empty prompt is still a prompt: the body carries "instructions":"". Where no
             // prompt is set, the plain endpoint leaves the key out and codex fills in a default
             // sentence.
             ctx.system_prompt = "";
             ctx.tools.push_back({"ls", "List", Json::object({{"type", "object"}})});
             o.temperature = 0.5;
             // The body shows 16 for this 5: a limit that is too small is raised to 16 rather than
             // sent as given. It also takes the place of the model's 4096.
             o.max_tokens = 5;
             o.tool_choice = stream::ToolChoice(stream::ToolChoice::Function{"ls"});
             o.session_id = "s1";
         },
         R"({"model":"m-1","input":[],"stream":true,"store":false,"parallel_tool_calls":true,"max_output_tokens":16,)"
         R"("instructions":"","temperature":0.5,"tools":[{"type":"function","name":"ls","description":"List",)"
         R"("parameters":{"type":"object"}}],"tool_choice":{"type":"function","name":"ls"},"prompt_cache_key":"s1"})"},
        {"codex reasoning model: include stays at its codex place, tool choice too",
         [](model::Model& m, types::Context&, stream::StreamOptions& o) {
             // With this api the body has no max_output_tokens, although the model still holds
             // 4096, and it gains the default instructions and the text verbosity.
             m.api = "openai-codex-responses";
             m.reasoning = true;
             // The map replaces the name of the level: High is sent as the effort "max".
             m.thinking_level_map["high"] = "max";
             o.thinking_level = types::ThinkingLevel::High;
             // Set only to show that it is dropped; the expected body has no temperature.
             o.temperature = 0.2;
             o.tool_choice = stream::ToolChoice(stream::ToolChoice::Required{});
         },
         R"({"model":"m-1","input":[],"stream":true,"store":false,"parallel_tool_calls":true,)"
         R"("instructions":"You are a helpful assistant.","text":{"verbosity":"low"},"tool_choice":"required",)"
         R"("include":["reasoning.encrypted_content"],"reasoning":{"effort":"max","summary":"auto"}})"},
        {"reasoning at off: neither reasoning nor temperature; sampling store overrides in place",
         [](model::Model& m, types::Context&, stream::StreamOptions& o) {
             // No thinking level is chosen here, so the model counts as off. That alone leaves out
             // the reasoning and include keys, and the temperature set below is left out as well.
             m.reasoning = true;
             m.compat = model::OpenAICompat{};
             m.compat->supports_max_output_tokens = false;
             // Overwrites a key the body already has, so "store" turns true at its usual place,
             // whereas the unknown key zeta below is appended at the end.
             m.sampling_params["store"] = true;
             o.temperature = 0.3;
             o.extra_params["zeta"] = 1;
         },
         R"({"model":"m-1","input":[],"stream":true,"store":true,"parallel_tool_calls":true,"zeta":1})"},
        {"an off entry in the map gives reasoning even at off",
         [](model::Model& m, types::Context&, stream::StreamOptions&) {
             // Again no level is chosen, but the map has an entry for "off", so reasoning is sent
             // with the effort "none". The include key follows reasoning here, while in the codex
             // body it comes before it.
             m.reasoning = true;
             m.thinking_level_map["off"] = "none";
         },
         R"({"model":"m-1","input":[],"stream":true,"store":false,"parallel_tool_calls":true,"max_output_tokens":4096,)"
         R"("reasoning":{"effort":"none","summary":"auto"},"include":["reasoning.encrypted_content"]})"},
        {"official OpenAI bearer call: no max_output_tokens, no temperature",
         [](model::Model& m, types::Context&, stream::StreamOptions& o) {
             m.provider = "openai";
             m.base_url = "https://api.openai.com/v1";
             o.credential = stream::ResolvedCredential{"tok", true};
             o.temperature = 0.5;
         },
         R"({"model":"m-1","input":[],"stream":true,"store":false,"parallel_tool_calls":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is made anew for each case, since setup changes all three objects.
        auto m = responses_model();
        types::Context ctx;
        stream::StreamOptions o;
        c.setup(m, ctx, o);
        EXPECT_EQ(compact(build_request(m, ctx, o)), c.body);
    }
}

// A conversation holding every kind of replay data, converted to input items.
TEST(ResponsesRequest, InputItemsCarryReplayData) {
    types::Context ctx;
    // These items lead the input and are passed on unchanged, ahead of whatever the messages
    // produce.
    ctx.replacement_history = std::vector<Json>{Json::object({{"type", "compaction"}, {"encrypted_content", "E"}})};
    ctx.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    // The text and the image each become a part, the image as a data URL. The thinking block has
    // no counterpart in a user item and is skipped.
    ctx.messages.push_back(types::UserMessage{
        types::UserContent(std::vector<ContentBlock>{ContentBlock::text("look"), ContentBlock::image("QUJD", "image/png"),
                                                     ContentBlock::Thinking{"x", std::nullopt, false}}),
        2});
    // A message without blocks still yields an item, with an empty content array, so it does not
    // vanish from the conversation.
    ctx.messages.push_back(types::UserMessage{types::UserContent(std::vector<ContentBlock>{}), 3});
    auto a = types::AssistantMessage::empty("openai-responses", "acme", "m-1");
    // The signature decides what becomes of a thinking block; its text "thought" is not sent. A
    // JSON signature is replayed as the item itself, one starting with "enc:" becomes a reasoning
    // item with the rest as encrypted_content, and a bare id yields nothing.
    a.content.push_back(ContentBlock::Thinking{"thought", R"({"type":"reasoning","id":"rs_1","summary":[]})", false});
    a.content.push_back(ContentBlock::Thinking{"thought", "enc:SECRET", false});
    a.content.push_back(ContentBlock::Thinking{"thought", "rs_only_id", false});
    // A text signature is either JSON, from which id and phase are taken, or a bare id such as
    // msg_2 below. The block with empty text between them yields no item despite its id.
    a.content.push_back(ContentBlock::Text{"one", R"({"v":1,"id":"msg_1","phase":"final_answer"})"});
    a.content.push_back(ContentBlock::Text{"", "msg_empty"});
    a.content.push_back(ContentBlock::Text{"two", "msg_2"});
    // Tool call ids are split at the first bar into call_id and id, so "call_c|x|y" gives call_c
    // and "x|y". A bar with nothing after it gives an empty id, and without a bar the id key is
    // left out.
    a.content.push_back(types::ToolCall{"call_a|fc_a", "ls", Json::object({{"p", "."}}), std::nullopt});
    a.content.push_back(types::ToolCall{"call_b|", "ls", Json::object(), std::nullopt});
    a.content.push_back(types::ToolCall{"call_c|x|y", "ls", Json::object(), std::nullopt});
    a.content.push_back(types::ToolCall{"toolu_9", "ls", Json::object(), std::nullopt});
    ctx.messages.push_back(std::move(a));
    types::ToolResultMessage r;
    // Only the part before the bar is sent as call_id, which ties the output to the call above.
    r.tool_call_id = "call_a|fc_a";
    r.tool_name = "ls";
    // The blocks are joined with line feeds and the image is replaced by a fixed note, because the
    // output is one string. Neither is_error nor tool_name leaves a trace in the item.
    r.content = {ContentBlock::text("a"), ContentBlock::image("QUJD", "image/png"), ContentBlock::text("b")};
    r.is_error = true;
    ctx.messages.push_back(std::move(r));

    std::vector<std::string> got;
    for (const auto& item : response_input(ctx)) got.push_back(compact(item));
    const std::vector<std::string> want = {
        R"({"type":"compaction","encrypted_content":"E"})",
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})",
        R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"},)"
        R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"}]})",
        R"({"type":"message","role":"user","content":[]})",
        R"({"type":"reasoning","id":"rs_1","summary":[]})",
        R"({"type":"reasoning","summary":[],"encrypted_content":"SECRET"})",
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"one","annotations":[]}],)"
        R"("status":"completed","id":"msg_1","phase":"final_answer"})",
        R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"two","annotations":[]}],)"
        R"("status":"completed","id":"msg_2"})",
        R"({"type":"function_call","call_id":"call_a","name":"ls","arguments":"{\"p\":\".\"}","id":"fc_a"})",
        R"({"type":"function_call","call_id":"call_b","name":"ls","arguments":"{}","id":""})",
        R"({"type":"function_call","call_id":"call_c","name":"ls","arguments":"{}","id":"x|y"})",
        R"({"type":"function_call","call_id":"toolu_9","name":"ls","arguments":"{}"})",
        R"({"type":"function_call_output","call_id":"call_a","output":"a\n[image attached]\nb"})",
    };
    // Thirteen items are expected: one from the history, three from the user messages, eight from
    // the ten assistant blocks, as two yield nothing, and one tool result.
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ralo_ai::api::openai_responses
