/*
 * Lets a test script what a model answers and run a whole session over it. `call_reply` encodes a
 * list of calls as the wire text of the API that an Adapter names, ready to be queued on a server
 * of `Bed`. `Bed` sets the environment, starts the mock provider, gives the loopback servers their
 * fallback replies, builds models that point at them and creates the session last, since the
 * session needs what the earlier steps made. The session's model calls pass through the function
 * from `stream_to`, which picks the fake by model id.
 */
#pragma once

// A session whose model calls go to the loopback fake of one API, and the
// whole replies of each API that hold tool calls.

#include "cut_reply_adapters.hpp"
#include "sdk_test_support.hpp"

#include "ralo_ai/tests/env_home.hpp"
#include "ralo_ai/tests/stream_events.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <map>
#include <vector>

namespace ralo_sdk::cut_reply_testing {

// The stream function of a test session: every call goes to `model`, or to
// `other` when it names "mock-2", with a test key, over SSE.
inline ralo_ai::stream::StreamFn stream_to(ralo_ai::model::Model model,
                                           std::optional<ralo_ai::model::Model> other = std::nullopt) {
    // The closure owns both models, so the function may outlive the arguments it was made from. Of
    // `given` it reads just the id: url, API and headers come from the captured model.
    return ralo_ai::stream::StreamFn(
        [model = std::move(model), other = std::move(other)](
            const ralo_ai::model::Model& given, const ralo_ai::types::Context& context,
            const ralo_ai::stream::StreamOptions& stream_options) -> ralo_ai::event::EventStream {
            // The options arrive const, so a copy is changed. Credential and transport are
            // replaced whatever the caller resolved; the other options pass through.
            auto call = stream_options;
            call.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
            call.transport = ralo_ai::stream::Transport::Sse;
            // Without `other`, a call that names "mock-2" goes to `model` like the rest.
            return ralo_ai::stream::stream_simple(other && given.id == "mock-2" ? *other : model, context, call);
        });
}

// One tool call to encode. Its position in the vector given to `call_reply` becomes its index on
// the wire, for the APIs that send one.
struct Call {
    std::string id;
    std::string name;
    // Sent as a JSON object by vesk-messages and Google; the other APIs send it as text, and then
    // `text` takes its place when set.
    ralo_runtime::json::Value arguments;
    // The argument text as the model sent it, where it is not the compact
    // text of `arguments` (cut off, or not JSON): sent by the APIs that
    // stream the text, with `arguments` as a relay's repair of it.
    std::optional<std::string> text = std::nullopt;
};

// A `text` that is set wins even when it is empty. With arguments {"path":"a"} and text {"pa the
// result is {"pa, and without text it is {"path":"a"}.
inline std::string argument_text(const Call& call) {
    return call.text ? *call.text : ralo_runtime::json::to_compact(call.arguments);
}

// A whole reply of `a`'s API holding `calls`.
inline std::string call_reply(const Adapter& a, const std::vector<Call>& calls) {
    using ralo_runtime::json::Value;
    const auto compact = [](const Value& v) { return ralo_runtime::json::to_compact(v); };
    // A std::string, so the comparisons below compare characters whatever type the field has.
    const std::string api = a.api;
    std::string out;
    if (api == "openai-completions") {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Value call = {{"index", i},
                          {"id", calls[i].id},
                          {"type", "function"},
                          {"function", {{"name", calls[i].name}, {"arguments", argument_text(calls[i])}}}};
            // A delta of its own per call: two calls give two deltas, with index 0 and 1, and the
            // finish reason follows after both.
            out += completions_delta(compact(Value{{"tool_calls", Value::array({call})}}));
        }
        return out + sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
               "data: [DONE]\n\n";
    }
    // A call is a start, delta and stop event that share one index. The start has an empty input
    // object; the arguments travel as text in the delta, which is what lets a cut-off text be
    // sent.
    if (api == "anthropic-messages") {
        out = messages_start();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            Value start = {{"type", "content_block_start"},
                           {"index", i},
                           {"content_block",
                            {{"type", "tool_use"}, {"id", calls[i].id}, {"name", calls[i].name}, {"input", Value::object()}}}};
            Value delta = {{"type", "content_block_delta"},
                           {"index", i},
                           {"delta", {{"type", "input_json_delta"}, {"partial_json", argument_text(calls[i])}}}};
            out += named_sse("content_block_start", compact(start)) + named_sse("content_block_delta", compact(delta)) +
                   named_sse("content_block_stop", compact(Value{{"type", "content_block_stop"}, {"index", i}}));
        }
        return out + named_sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
               named_sse("message_stop", R"({"type":"message_stop"})");
    }
    if (api == "openai-responses" || api == "azure-openai-responses") {
        out = sse(R"({"type":"response.created","response":{"id":"r1"}})");
        for (std::size_t i = 0; i < calls.size(); ++i) {
            // The item has two ids: for a call "c1" its own id is "fc_c1" and its call_id is "c1".
            Value item = {{"type", "function_call"},
                          {"id", "fc_" + calls[i].id},
                          {"call_id", calls[i].id},
                          {"name", calls[i].name},
                          {"arguments", ""}};
            out += sse(compact(Value{{"type", "response.output_item.added"}, {"output_index", i}, {"item", item}}));
            // The added event is already text by now, so the same item can be filled in for the
            // done event, and its ids agree in both. No argument deltas are sent between them.
            item["arguments"] = argument_text(calls[i]);
            out += sse(compact(Value{{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}}));
        }
        return out + sse(R"({"type":"response.completed","response":{"id":"r1","status":"completed"}})");
    }
    if (api == "vesk-messages") {
        out = sse(R"({"type":"start","partial":{}})");
        for (std::size_t i = 0; i < calls.size(); ++i) {
            out += sse(compact(Value{{"type", "toolcall_start"}, {"contentIndex", i}, {"id", calls[i].id},
                                     {"toolName", calls[i].name}}));
            // The end event carries the whole arguments object, so the delta is needed just for a
            // `text` that differs from it: a cut text streams first, then the repaired object ends
            // the call.
            if (calls[i].text) {
                out += sse(compact(Value{{"type", "toolcall_delta"}, {"contentIndex", i}, {"delta", *calls[i].text}}));
            }
            out += sse(compact(Value{{"type", "toolcall_end"}, {"contentIndex", i},
                                     {"toolCall", {{"id", calls[i].id}, {"name", calls[i].name},
                                                   {"arguments", calls[i].arguments}}}}));
        }
        return out + sse(R"({"type":"done","reason":"toolUse"})");
    }
    if (api == "bedrock-converse-stream") {
        out = bedrock_event("messageStart", R"({"role":"assistant"})");
        for (std::size_t i = 0; i < calls.size(); ++i) {
            out += bedrock_event("contentBlockStart",
                                 compact(Value{{"contentBlockIndex", i},
                                               {"start", {{"toolUse", {{"toolUseId", calls[i].id}, {"name", calls[i].name}}}}}}));
            out += bedrock_event("contentBlockDelta",
                                 compact(Value{{"contentBlockIndex", i},
                                               {"delta", {{"toolUse", {{"input", argument_text(calls[i])}}}}}}));
            out += bedrock_event("contentBlockStop", compact(Value{{"contentBlockIndex", i}}));
        }
        return out + bedrock_event("messageStop", R"({"stopReason":"tool_use"})") +
               bedrock_event("metadata", R"({"usage":{"inputTokens":1,"outputTokens":2}})");
    }
    // Google's stream, at either endpoint.
    Value parts = Value::array();
    // An api that matched none of the names above also ends up here. The calls share one event,
    // and neither `id` nor `text` is sent.
    for (const auto& call : calls) {
        Value function = Value::object();
        function["name"] = call.name;
        function["args"] = call.arguments;
        Value part = Value::object();
        part["functionCall"] = std::move(function);
        parts.push_back(std::move(part));
    }
    Value candidate = Value::object();
    candidate["content"] = Value{{"role", "model"}, {"parts", parts}};
    // The reason is STOP although tools are called, so the functionCall parts alone show that the
    // reply asks for them.
    candidate["finishReason"] = "STOP";
    Value body = Value::object();
    body["candidates"] = Value::array();
    body["candidates"].push_back(std::move(candidate));
    return sse(compact(body));
}

// How the session around the fake is set up.
struct BedSetup {
    // The input kinds of the model the fake serves.
    std::vector<std::string> input = ralo_ai::model::default_input();
    std::uint64_t keep_recent_tokens = 1;
    // The API of the mock provider's second model, "mock-2", whose calls go
    // to a fake of their own (Bed::second_server).
    std::optional<Adapter> second = std::nullopt;
    // Headers the model sends (and its calls hide).
    std::map<std::string, std::string> headers = {};
};

// The mock provider's catalog with a second model, "mock-2".
inline std::filesystem::path catalog_with_second_model(const mock::MockProvider& provider) {
    std::ifstream in(provider.catalog_path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto catalog = ralo_runtime::json::Value::parse(text.str());
    auto& models = catalog["providers"]["mock"]["models"];
    // Starts from the first model's entry, so "mock-2" differs from it in id and name and in
    // nothing else.
    auto second = models[0];
    second["id"] = "mock-2";
    second["name"] = "Mock 2";
    models.push_back(std::move(second));
    const auto path = provider.directory() / "second-model.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed out to be read.
    std::ofstream(path) << ralo_runtime::json::to_compact(catalog);
    return path;
}

// A session whose model calls go to `a`'s fake, which answers a call with
// its whole reply ("Done.") once the replies queued on it are used up;
// child agents on. Summaries go to the mock provider.
struct Bed {
    // Members are destroyed in reverse order: the session goes first, then the servers and the
    // provider, and last this home, whose directory holds their files.
    ralo_ai::testing::AwsFreeHome home;
    // Optional so that the constructor body can start it after the environment variables are set.
    std::optional<mock::MockProvider> provider;
    ralo_test::LoopbackServer server;
    ralo_test::LoopbackServer second_server;
    std::shared_ptr<session::Session> session;

    explicit Bed(const Adapter& a, const BedSetup& setup = {}) {
        for (const auto& [name, value] : a.variables) home.home.env().set(name, value);
        if (setup.second) {
            // Set after those of `a`, so a variable that both adapters name ends up with the
            // second one's value.
            for (const auto& [name, value] : setup.second->variables) home.home.env().set(name, value);
        }
        provider.emplace(ralo_runtime::block_on(mock::MockProvider::start(
            dir() / "mock", {{{std::string("Summary.")}, {std::string("Summary.")}}})));
        // Holds `a` by reference: the Adapter must outlive the Bed, as the handler runs at request
        // time.
        server.set_handler([&a](const ralo_test::RecordedRequest&) {
            auto r = head(a);
            r.chunked().chunk(a.whole());
            return r;
        });
        // May refer to `setup`, since it is used within the constructor alone. Both models get the
        // same input kinds and headers.
        const auto model_on = [&setup](const Adapter& adapter, const ralo_test::LoopbackServer& fake) {
            auto m = ralo_ai::testing::completions_model(fake.url(adapter.path), adapter.provider);
            m.api = adapter.api;
            m.reasoning = true;
            m.input = setup.input;
            m.headers = setup.headers;
            return m;
        };
        const auto model = model_on(a, server);
        std::optional<ralo_ai::model::Model> second_model;
        if (setup.second) {
            // Copied into the handler, because `setup` may be a temporary that is gone when the
            // first request comes.
            second_server.set_handler([b = *setup.second](const ralo_test::RecordedRequest&) {
                auto r = head(b);
                r.chunked().chunk(b.whole());
                return r;
            });
            second_model = model_on(*setup.second, second_server);
        }

        auto options = test_support::mock_options(*provider);
        std::filesystem::create_directories(options.cwd);
        options.session.value = options::SessionSource::Create{};
        options.session_dir = dir() / "sessions";
        ralo_coding::settings::Settings settings;
        settings.retry.enabled = true;
        settings.retry.max_retries = 3;
        // A delay base of 1 ms keeps tests that go through the three retries fast.
        settings.retry.base_delay_ms = 1;
        settings.compaction.keep_recent_tokens = setup.keep_recent_tokens;
        settings.subagents.enabled = true;
        options.settings = settings;
        if (setup.second) options.models_file = catalog_with_second_model(*provider);
        options.stream_fn = stream_to(model, second_model);
        session = session::Session::create(options);
    }
    // Runs before the members are destroyed, so the session closes while its servers still answer.
    // The check allows for a test that has reset `session`.
    ~Bed() {
        if (session) session->close();
    }
    // Declaring these also leaves the class without a move, so a Bed stays where it was built and
    // its session is closed by one destructor.
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    const std::filesystem::path& dir() const { return home.home.path(); }
    std::filesystem::path cwd() const { return session->cwd(); }
};

}  // namespace ralo_sdk::cut_reply_testing
