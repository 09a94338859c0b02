// Remote compaction: the model gate, the request body and headers, the
// kept history under its budget, and whole exchanges against the loopback
// server, malformed answers included.

#include "ralo_ai/api/openai_compaction.hpp"
#include "env_home.hpp"
#include "stream_events.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ralo_ai::api::openai_compaction {
namespace compaction_test {

using ralo_test::LoopbackServer;
using ralo_test::Reply;
using types::Json;

// Builds the model under test from a provider, an api and a base URL, and the tests below pass it
// to the gate, the request builder and whole exchanges. Most expectations are exact JSON text or
// exact header lists, so order counts as well as content. Exchanges go through run_compaction,
// which drives compact_at_url on the runtime and hands back a result or an error text in an
// Exchange. Tests that depend on the installation id point CODEX_HOME at a temporary directory
// first, because the id is read from a file there.
model::Model compaction_model(std::string provider, std::string api, std::string base) {
    auto m = testing::completions_model(std::move(base), std::move(provider));
    m.api = std::move(api);
    return m;
}

// Within this namespace the name hides the compact() that starts a remote compaction, so an
// unqualified call here writes JSON text.
std::string compact(const Json& v) { return ralo_runtime::json::to_compact(v); }

TEST(RemoteCompaction, ModelGateAndFeatureHeader) {
    struct Case {
        const char* provider;
        const char* api;
        const char* base;
        bool supported;
    };
    // Host comparison ignores case and accepts the default port, but a subdomain such as eu. does
    // not pass. A base URL of nothing but white space counts as unset, and that includes the
    // ideographic and no-break spaces of the third row, not just ASCII blanks.
    const Case cases[] = {
        {"openai", "openai-responses", "https://API.openai.com:443/v1", true},
        {"openai", "openai-responses", "   ", true},
        {"openai", "openai-responses", "\xE3\x80\x80\xC2\xA0", true},
        {"openai", "openai-responses", "https://eu.api.openai.com/v1", false},
        {"openai", "openai-responses", "not a url", false},
        {"acme", "openai-responses", "https://api.openai.com/v1", false},
        {"openai-codex", "openai-codex-responses", "https://chatgpt.com/backend-api", true},
        {"openai", "azure-openai-responses", "https://api.openai.com/v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.base);
        EXPECT_EQ(supports_remote_compaction(compaction_model(c.provider, c.api, c.base)), c.supported);
    }
    auto m = compaction_model("openai", "openai-responses", "");
    EXPECT_EQ(beta_features(m), "remote_compaction_v2");
    // Entries are trimmed, and one holding only a no-break space is dropped. The match is
    // case-sensitive: REMOTE_COMPACTION_V2 stays as it is and does not stand in for the lower-case
    // name, which is still appended.
    m.headers["X-Codex-Beta-Features"] = " a , \xC2\xA0,b,REMOTE_COMPACTION_V2 ";
    EXPECT_EQ(beta_features(m), "a,b,REMOTE_COMPACTION_V2,remote_compaction_v2");
}

TEST(RemoteCompaction, InstallationIdIsNormalisedOrTheProcessFallback) {
    testing::TempHome home;
    testing::ScopedEnv env;
    env.set("CODEX_HOME", home.path().string());
    // The temporary stream truncates the old file and closes at the end of the statement, so the
    // next read sees only the new text.
    const auto write = [&](const std::string& text) { std::ofstream(home.path() / "installation_id") << text; };
    write(" 0123456789ABCDEF0123456789ABCDEF\n");
    EXPECT_EQ(codex_installation_id(), "01234567-89ab-cdef-0123-456789abcdef");
    write("{01234567-89AB-cdef-0123-456789ABCDEF}");
    EXPECT_EQ(codex_installation_id(), "01234567-89ab-cdef-0123-456789abcdef");
    write("not an id");
    // An unreadable id gives a generated one: 36 characters with hyphens, where index 14 is the
    // UUID version digit. Removing the file must give the same value again, so the fallback is
    // kept for the process and not drawn anew on each call.
    const std::string fallback = codex_installation_id();
    EXPECT_EQ(fallback.size(), 36u);
    EXPECT_EQ(fallback[14], '4');
    std::filesystem::remove(home.path() / "installation_id");
    EXPECT_EQ(codex_installation_id(), fallback);
}

TEST(RemoteCompaction, RequestBodyEndsWithTheTrigger) {
    auto m = compaction_model("openai", "openai-responses", "https://api.openai.com/v1");
    types::Context ctx;
    ctx.system_prompt = "S";
    ctx.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    stream::StreamOptions o;
    // Neither this temperature nor the tool choice below reaches the request: the expected body
    // has no temperature and says "auto".
    o.temperature = 0.5;
    o.tool_choice = stream::ToolChoice(stream::ToolChoice::None{});
    o.session_id = "s";
    EXPECT_EQ(compact(build_remote_request(m, ctx, o)),
              R"({"model":"m-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]},)"
              R"({"type":"compaction_trigger"}],"stream":true,"store":false,"parallel_tool_calls":true,)"
              R"("tools":[],"instructions":"S","include":["reasoning.encrypted_content"],"tool_choice":"auto",)"
              R"("prompt_cache_key":"s"})");
    // An extra parameter named input would replace the list that ends in the trigger, so building
    // the request has to throw.
    o.extra_params["input"] = "replaced";
    EXPECT_THROW(build_remote_request(m, ctx, o), ralo_runtime::Error);
}

TEST(RemoteCompaction, HistoryKeepsTheNewestUserTextWithinItsBudget) {
    const auto user = [](Json parts) {
        return Json::object({{"type", "message"}, {"role", "user"}, {"content", std::move(parts)}});
    };
    const auto text = [](std::string t) { return Json::object({{"type", "input_text"}, {"text", std::move(t)}}); };
    const Json image = Json::object({{"type", "input_image"}, {"image_url", "data:x"}});
    const Json item = Json::object({{"type", "compaction"}, {"encrypted_content", "E"}});

    // The budget is spent from the newest message back. "new" takes one unit of four characters,
    // leaving 19,999 units, or 79,996 characters, for the long text; nothing remains for "old",
    // which is dropped whole. The function output and the trigger are not user messages and are
    // left out, so two messages and the item remain.
    std::vector<Json> input = {user(Json::array({text("old")})),
                               Json::object({{"type", "function_call_output"}, {"output", "x"}}),
                               user(Json::array({image, text(std::string(100000, 'a'))})),
                               user(Json::array({text("new")})),
                               Json::object({{"type", "compaction_trigger"}})};
    auto history = build_replacement_history(input, item);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["content"][0], image);
    EXPECT_EQ(history[0]["content"][1]["text"].get<std::string>().size(), 79996u);  // (20000 - 1) * 4
    EXPECT_EQ(history[1]["content"][0]["text"], "new");
    EXPECT_EQ(history[2], item);

    // With no input the history is the item alone, and an item of any type other than compaction
    // is refused, as the next line checks.
    EXPECT_EQ(build_replacement_history({}, item), std::vector<Json>{item});
    EXPECT_THROW(build_replacement_history({}, Json::object({{"type", "message"}})), ralo_runtime::Error);

    // The part rule: earlier parts use the budget first; characters, not bytes.
    Json message = user(Json::array({text("abcd"), image, text("éééééééééé"), text("xyz"),
                                     Json::object({{"type", "input_text"}})}));
    // Here the budget counts characters: "abcd" takes 4 and leaves 6, so six of the ten two-byte
    // letters fit. The image costs nothing and stays, while "xyz" and the part without text are
    // dropped.
    std::size_t budget = 10;
    EXPECT_TRUE(truncate_message(message, budget));
    EXPECT_EQ(compact(message["content"]),
              R"([{"type":"input_text","text":"abcd"},{"type":"input_image","image_url":"data:x"},)"
              R"({"type":"input_text","text":"éééééé"}])");
    EXPECT_EQ(budget, 0u);
}

std::string data(const std::string& json) { return "data: " + json; }

// One side is filled: result when the call returns, error when it throws.
struct Exchange {
    std::optional<RemoteCompactionResult> result;
    std::string error;
};

// The request URL is passed apart from the model's base URL, which lets a test add a query string.
// Exceptions are caught inside the coroutine, so a failed exchange comes back as data for the
// caller to compare.
Exchange run_compaction(const std::string& url, const model::Model& model, stream::StreamOptions options) {
    types::Context ctx;
    ctx.messages.push_back(types::UserMessage{types::UserContent("hello"), 1});
    return ralo_runtime::block_on(
        [](std::string u, model::Model m, types::Context c, stream::StreamOptions o) -> ralo_runtime::Task<Exchange> {
            Exchange e;
            try {
                e.result = co_await compact_at_url(std::move(u), std::move(m), std::move(c), std::move(o));
            } catch (const std::exception& ex) {
                e.error = ralo_runtime::error_chain(ex);
            }
            co_return e;
        }(url, model, ctx, std::move(options)));
}

TEST(RemoteCompaction, ExchangeOverTheWire) {
    testing::TempHome home;
    testing::ScopedEnv env;
    env.set("CODEX_HOME", home.path().string());
    const std::string item = R"({"type":"compaction","encrypted_content":"E"})";
    const std::string done_item = R"({"type":"response.output_item.done","item":)" + item + "}";
    // More cached tokens than input tokens, 150 against 100, so that a plain subtraction would
    // fall below zero; the usage check further down expects 0.
    const std::string completed =
        R"({"type":"response.completed","response":{"usage":{"input_tokens":100,"output_tokens":10,"input_tokens_details":{"cached_tokens":150}}}})";
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // empty: success
    };
    // Each error is a prefix of the expected text, which lets the "not JSON" row leave out the
    // parser's own wording. The error event carries a number as its message, so the generic text
    // has to take its place. The blank events must be skipped before parsing, or they would fail
    // as bad JSON.
    Case cases[] = {
        {"success after [DONE]", Reply::sse({data(done_item), data(completed), data("[DONE]")}), ""},
        {"blank events between", Reply::sse({data(" \t"), data(done_item), data("\xE3\x80\x80"), data(completed)}), ""},
        {"no completion", Reply::sse({data(done_item)}),
         "OpenAI remote compaction stream ended before response.completed"},
        {"two items", Reply::sse({data(done_item), data(done_item), data(completed)}),
         "OpenAI remote compaction expected exactly one compaction item, got 2"},
        {"no item", Reply::sse({data(completed)}),
         "OpenAI remote compaction expected exactly one compaction item, got 0"},
        {"error event", Reply::sse({data(R"({"type":"error","message":7})")}),
         "OpenAI remote compaction failed: unknown Responses error"},
        {"refused", Reply::text(400, "bad request body"),
         "OpenAI remote compaction failed (400 Bad Request): bad request body"},
        {"not JSON", Reply::sse({data("{oops")}), "parse OpenAI remote compaction SSE event: "},
        // A gateway repeating what it was sent: the key and the base URL's query.
        {"error event repeating the request",
         Reply::sse({data(R"({"type":"error","message":"sk-compact-0123456789 and qtok-0123456789 refused"})")}),
         "OpenAI remote compaction failed: [redacted] and [redacted] refused"},
        {"refusal repeating the request", Reply::text(403, "sk-compact-0123456789 with qtok-0123456789"),
         "OpenAI remote compaction failed (403 Forbidden): [redacted] with [redacted]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps the recorded requests apart, so the first one is always
        // this row's.
        LoopbackServer server;
        server.enqueue(std::move(c.reply));
        auto model = compaction_model("openai", "openai-responses", server.url("/v1"));
        model.headers["x-extra"] = "1";
        stream::StreamOptions options;
        options.credential = stream::ResolvedCredential{"sk-compact-0123456789", false};
        options.session_id = "sess";
        const auto e = run_compaction(server.url("/v1/responses?q=qtok-0123456789"), model, options);
        if (c.error.empty()) {
            // A failed ASSERT leaves the whole test, so the rows after it do not run.
            ASSERT_TRUE(e.result) << e.error;
            EXPECT_EQ(compact(Json(e.result->replacement_history)),
                      R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]},)" + item +
                          "]");
            ASSERT_TRUE(e.result->usage);
            EXPECT_EQ(e.result->usage->input, 0u);
            // Ten output tokens at 15.0 per million come to 0.00015.
            EXPECT_DOUBLE_EQ(e.result->usage->cost.output, 10 * 15.0 / 1e6);
            const Json details = build_remote_compaction_details(model, *e.result);
            // The key joins provider, api and model id with colons.
            EXPECT_EQ(details["remoteCompaction"]["modelKey"], "openai:openai-responses:m-1");
            const auto req = server.requests().at(0);
            std::vector<std::string> names;
            for (const auto& h : req.headers) {
                // Only these headers are compared, so whatever else the HTTP client sends cannot
                // break the test.
                if (h.first.starts_with("x-") || h.first == "authorization" || h.first == "session_id") {
                    names.push_back(h.first);
                }
            }
            // The order is checked too: the model's own x-extra comes after authorization and
            // before the installation id.
            EXPECT_EQ(names, (std::vector<std::string>{"x-codex-beta-features", "authorization", "x-extra",
                                                       "x-codex-installation-id", "session_id", "x-codex-window-id"}));
            // The window id is the session id with ":0" appended.
            EXPECT_EQ(req.header("x-codex-window-id"), "sess:0");
        } else {
            EXPECT_FALSE(e.result);
            EXPECT_TRUE(e.error.starts_with(c.error)) << e.error;
        }
    }
}

}  // namespace
}  // namespace ralo_ai::api::openai_compaction
