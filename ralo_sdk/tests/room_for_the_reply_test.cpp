// A conversation leaves its model room for the reply, in every window. The
// fakes count a request's input as services do (its body's bytes / 4) and,
// as Anthropic and vLLM do, refuse a request whose input and reply limit
// together exceed the window; others count the input only. Across windows
// and reply limits (a 200k window with 32k and 64k replies, 128k/16k, 8k/4k,
// 4k/4k, 4k with `maxTokens` left out) a long conversation is never refused,
// never compacted for nothing, goes on, and goes on once resumed; a switch
// to a small model goes on without a compaction; refusals for length that
// keep coming in one run are compacted as often as they come; and the
// latest prompt reaches the model whole, or the user reads why not.

#include "adapter_session.hpp"

#include "ralo_ai/api/image_tokens.hpp"
#include "ralo_runtime/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ralo_sdk::room_for_the_reply_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_agent::message::AgentMessage;
using ralo_runtime::json::Value;

// How the fake counts and refuses.
struct Service {
    std::uint64_t window = 0;  // the window the service holds to
    bool counts_reply = false;
    bool refuses_everything = false;
};

// What the fake saw.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::size_t refused = 0;
    std::deque<std::string> queued;  // replies to send before "Done."
};

std::uint64_t reply_limit_of(const Value& body) {
    if (body.contains("max_tokens")) return body["max_tokens"].get<std::uint64_t>();
    if (body.contains("max_completion_tokens")) return body["max_completion_tokens"].get<std::uint64_t>();
    return 0;
}

// "Done." with the usage the service counted.
std::string done_with_usage(const Adapter& a, std::uint64_t input) {
    if (std::string(a.api) == "anthropic-messages") {
        return named_sse("message_start",
                         fmt::format(R"({{"type":"message_start","message":{{"id":"m","usage":{{"input_tokens":{}}}}}}})", input)) +
               named_sse("content_block_start",
                         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
               named_sse("content_block_delta",
                         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})") +
               named_sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
               named_sse("message_delta",
                         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})") +
               named_sse("message_stop", R"({"type":"message_stop"})");
    }
    return completions_delta(R"({"content":"Done."})") +
           sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
           sse(fmt::format(R"({{"id":"r","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":2,"total_tokens":{}}}}})",
                           input, input + 2)) +
           "data: [DONE]\n\n";
}

// The service's refusal in its own words.
ralo_test::Reply refusal(const Adapter& a, std::uint64_t input, std::uint64_t reply, std::uint64_t window) {
    ralo_test::Reply r(400);
    r.header("content-type", "application/json");
    Value body;
    if (std::string(a.api) == "anthropic-messages") {
        body = {{"type", "error"},
                {"error",
                 {{"type", "invalid_request_error"},
                  {"message", fmt::format("input length and `max_tokens` exceed context limit: {} + {} > {}, decrease "
                                          "input length or `max_tokens` and try again",
                                          input, reply, window)}}}};
    } else {
        body = {{"object", "error"},
                {"message", fmt::format("This model's maximum context length is {} tokens. However, you requested {} "
                                        "tokens ({} in the messages, {} in the completion). Please reduce the length "
                                        "of the messages or completion.",
                                        window, input + reply, input, reply)},
                {"type", "BadRequestError"},
                {"code", 400}};
    }
    r.chunk(ralo_runtime::json::to_compact(body));
    return r;
}

void serve(ralo_test::LoopbackServer& server, const Adapter& a, const Service& service, Seen& seen) {
    server.set_handler([&a, service, &seen](const ralo_test::RecordedRequest& request) {
        const std::uint64_t input = request.body.size() / 4;
        const std::uint64_t reply = reply_limit_of(Value::parse(request.body));
        std::lock_guard lock(seen.mutex);
        seen.bodies.push_back(request.body);
        if (service.refuses_everything || input + (service.counts_reply ? reply : 0) > service.window) {
            ++seen.refused;
            return refusal(a, input, reply, service.window);
        }
        auto r = head(a);
        if (!seen.queued.empty()) {
            r.chunked().chunk(seen.queued.front());
            seen.queued.pop_front();
        } else {
            r.chunked().chunk(done_with_usage(a, input));
        }
        return r;
    });
}

// A model of the mock catalog: its window and reply limit (none: left out).
struct Sizes {
    std::uint64_t window;
    std::optional<std::uint64_t> max_tokens;
};
void PrintTo(const Sizes& s, std::ostream* os) {
    *os << s.window << "/" << (s.max_tokens ? std::to_string(*s.max_tokens) : std::string("left out"));
}

// A session on the mock catalog's model "mock-1" of `sizes` (and "small",
// 8k/8k, to switch to) whose calls go to the fake; summaries come from the
// mock provider.
struct Room {
    ralo_ai::testing::AwsFreeHome home;
    std::optional<mock::MockProvider> provider;
    ralo_test::LoopbackServer server;
    options::SessionOptions options;
    std::shared_ptr<Session> session;

    // With `as_adapter` the model is of the adapter's API and takes images,
    // its summaries going to the fake too.
    Room(const Adapter& a, Sizes sizes, ralo_coding::settings::Settings settings = {}, bool as_adapter = false) {
        provider.emplace(ralo_runtime::block_on(
            mock::MockProvider::start(home.home.path() / "mock", {{{std::string("Summary of the work so far.")}}})));
        std::ifstream in(provider->catalog_path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto catalog = Value::parse(text.str());
        auto& models = catalog["providers"]["mock"]["models"];
        auto small = models[0];
        models[0]["contextWindow"] = sizes.window;
        if (sizes.max_tokens) {
            models[0]["maxTokens"] = *sizes.max_tokens;
        } else {
            models[0].erase("maxTokens");
        }
        small["id"] = "small";
        small["name"] = "Small";
        small["contextWindow"] = 8192;
        small["maxTokens"] = 8192;
        models.push_back(std::move(small));
        if (as_adapter) {
            models[0]["api"] = a.api;
            models[0]["baseUrl"] = server.url(a.path);
            models[0]["input"] = Value::array({"text", "image"});
        }
        const auto path = provider->directory() / "sized-models.json";
        std::ofstream(path) << ralo_runtime::json::to_compact(catalog);

        options = test_support::mock_options(*provider);
        options.models_file = path;
        std::filesystem::create_directories(options.cwd);
        options.session.value = options::SessionSource::Create{};
        options.session_dir = home.home.path() / "sessions";
        options.system_prompt = "You are a careful coding agent.";
        options.tools = std::vector<std::string>{"bash"};
        settings.retry.enabled = true;
        settings.retry.base_delay_ms = 1;
        options.settings = settings;
        // The fake serves whichever model the session is on, at its sizes.
        const std::string url = server.url(a.path);
        options.stream_fn = ralo_ai::stream::StreamFn(
            [url, api = std::string(a.api), provider_name = std::string(a.provider)](
                const ralo_ai::model::Model& given, const ralo_ai::types::Context& context,
                const ralo_ai::stream::StreamOptions& stream_options) -> ralo_ai::event::EventStream {
                auto m = ralo_ai::testing::completions_model(url, provider_name);
                m.api = api;
                m.id = given.id;
                m.context_window = given.context_window;
                m.max_tokens = given.max_tokens;
                m.input = given.input;
                auto call = stream_options;
                call.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
                call.transport = ralo_ai::stream::Transport::Sse;
                return ralo_ai::stream::stream_simple(m, context, call);
            });
        session = Session::create(options);
    }
    ~Room() {
        if (session) session->close();
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    void reopen() {
        session->close();
        options.session.value = options::SessionSource::Continue{};
        session = Session::create(options);
    }
    void ask(std::string text) const {
        ralo_runtime::block_on(session->prompt_with(PromptArgs{std::move(text), {}, std::nullopt}));
    }
    // The last reply's text, or its error.
    std::string last_reply() const {
        const auto messages = session->messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (const auto* reply = it->get_if<AgentMessage::Assistant>()) {
                return reply->stop_reason == ralo_ai::types::StopReason::Error
                           ? "error: " + reply->error_message.value_or(std::string())
                           : reply->text();
            }
        }
        return {};
    }
};

// A text of `tokens` as the session counts it, full of what JSON escapes.
std::string text_of(std::uint64_t tokens, char tag) {
    std::string out;
    while (out.size() < tokens * 4) out += std::string("say \"") + tag + "\"\n";
    out.resize(tokens * 4);
    return out;
}

// Compactions seen through the session's events: each with its error.
struct Compactions {
    std::size_t done = 0;
    std::vector<std::uint64_t> tokens_before;  // of each done
    std::vector<std::string> errors;
};
Compactions compactions_of(const EventStream& events) {
    Compactions out;
    while (auto next = events.try_next()) {
        if (next->index() != 0) continue;
        const Value& e = std::get<0>(*next);
        if (e["type"] != "compaction_end") continue;
        if (e["error"].is_null()) {
            ++out.done;
            out.tokens_before.push_back(e["tokensBefore"].get<std::uint64_t>());
        } else {
            out.errors.push_back(e["error"].get<std::string>());
        }
    }
    return out;
}

const Adapter& adapter_named(const char* api) {
    static const auto all = every_adapter();
    return *std::find_if(all.begin(), all.end(), [&](const Adapter& a) { return std::string(a.api) == api; });
}

const Sizes kSizes[] = {{200000, 32000}, {200000, 64000}, {128000, 16384}, {8192, 4096}, {4096, 4096}, {4096, std::nullopt}};

// One window a test, so that each stays short under a sanitizer.
class ALongConversation : public ::testing::TestWithParam<Sizes> {};

TEST_P(ALongConversation, InEveryWindowIsNeverRefused) {
    const Sizes& sizes = GetParam();
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        const Adapter& a = adapter_named(api);
        {
            for (const bool counts_reply : {true, false}) {
                SCOPED_TRACE(fmt::format("{} {}/{} {}", api, sizes.window,
                                         sizes.max_tokens ? std::to_string(*sizes.max_tokens) : "left out",
                                         counts_reply ? "counts the reply" : "counts the input"));
                Room room(a, sizes);
                Seen seen;
                serve(room.server, a, Service{sizes.window, counts_reply}, seen);
                auto events = room.session->events();
                // Prompts of a fifth of the window each: the context passes
                // the window every few prompts.
                constexpr int kPrompts = 8;
                for (int i = 0; i < kPrompts; ++i) {
                    room.ask(text_of(sizes.window / 5, static_cast<char>('a' + i)));
                    ASSERT_EQ(room.last_reply(), "Done.") << "prompt " << i;
                }
                const auto compactions = compactions_of(events);
                room.reopen();
                room.ask("Next.");
                EXPECT_EQ(room.last_reply(), "Done.");
                std::lock_guard lock(seen.mutex);
                EXPECT_EQ(seen.refused, 0u);
                // Compacted only when the context nears the window, never
                // for nothing.
                EXPECT_GE(compactions.done, 1u);
                for (const auto tokens : compactions.tokens_before) EXPECT_GT(tokens, sizes.window / 2);
                EXPECT_TRUE(compactions.errors.empty()) << compactions.errors.front();
                // Each request left the model a useful reply.
                const std::uint64_t model_max = sizes.max_tokens.value_or(16384);
                const std::uint64_t useful = std::min<std::uint64_t>({model_max, 4096, sizes.window / 8});
                for (const auto& body : seen.bodies) {
                    const auto limit = reply_limit_of(Value::parse(body));
                    EXPECT_GE(limit, useful);
                    EXPECT_LE(limit, model_max);
                    EXPECT_LE(body.size() / 4 + limit, sizes.window);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RoomForTheReply, ALongConversation, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<Sizes>& info) {
                             return fmt::format("Window{}Reply{}", info.param.window,
                                                info.param.max_tokens ? std::to_string(*info.param.max_tokens)
                                                                      : std::string("LeftOut"));
                         });

TEST(RoomForTheReply, ASwitchToASmallModelGoesOnWithoutACompaction) {
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        SCOPED_TRACE(api);
        const Adapter& a = adapter_named(api);
        Room room(a, Sizes{200000, 64000});
        Seen seen;
        serve(room.server, a, Service{200000, true}, seen);
        room.ask(std::string(5000 * 4, 'a'));
        ASSERT_EQ(room.last_reply(), "Done.");
        room.session->set_model("mock", "small");
        serve(room.server, a, Service{8192, true}, seen);
        auto events = room.session->events();
        room.ask("Next.");
        EXPECT_EQ(room.last_reply(), "Done.");
        EXPECT_EQ(compactions_of(events).done, 0u);
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.refused, 0u);
    }
}

// A service that holds to a smaller window than the catalog says refuses
// once as a long tool run grows: the window it states holds from then on,
// what the run grows to is compacted to fit it, every call runs once and
// the run ends with its answer. A
// service that refuses everything ends the run with its words, after a
// bounded number of requests.
TEST(RoomForTheReply, RefusalsForLengthInOneRunAreCompactedAsOftenAsTheyCome) {
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        SCOPED_TRACE(api);
        const Adapter& a = adapter_named(api);
        Room room(a, Sizes{32768, 4096});
        Seen seen;
        serve(room.server, a, Service{16000, false}, seen);
        constexpr int kTurns = 12;
        {
            std::lock_guard lock(seen.mutex);
            for (int i = 0; i < kTurns; ++i) {
                seen.queued.push_back(call_reply(
                    a, {{fmt::format("call{}", i), "bash", Value{{"command", fmt::format("echo run{}; head -c 16000 /dev/zero | tr '\\0' x", i)}}}}));
            }
        }
        room.ask("Run them all.");
        EXPECT_EQ(room.last_reply(), "Done.");
        std::size_t results = 0;
        room.session->agent()->with_manager([&](auto& manager) {
            for (const auto& e : manager.entries()) {
                const auto* entry = e.template get_if<ralo_coding::session::entry::SessionEntry::Message>();
                if (entry && entry->message.template is<AgentMessage::ToolResult>()) ++results;
            }
        });
        EXPECT_EQ(results, static_cast<std::size_t>(kTurns)) << "each call ran once";
        std::lock_guard lock(seen.mutex);
        // The window the first refusal states is the window from then on:
        // what follows is compacted to fit it before it is sent.
        EXPECT_EQ(seen.refused, 1u);
    }
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        SCOPED_TRACE(std::string(api) + ", refusing everything");
        const Adapter& a = adapter_named(api);
        Room room(a, Sizes{32768, 4096});
        Seen seen;
        serve(room.server, a, Service{32768, false, true}, seen);
        room.ask(text_of(3000, 'a'));
        room.ask("Next.");
        const std::string words = std::string(api) == "anthropic-messages" ? "exceed context limit" : "maximum context length";
        EXPECT_NE(room.last_reply().find(words), std::string::npos) << room.last_reply();
        std::lock_guard lock(seen.mutex);
        EXPECT_LE(seen.bodies.size(), 12u);
    }
}

// After a conversation, a prompt that fits the window with room for a reply
// reaches the model whole; one larger than the window ends its run with
// words the user reads, is never sent, and the conversation goes on.
TEST(RoomForTheReply, TheLatestPromptReachesTheModelOrTheUserReadsWhyNot) {
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        for (const bool counts_reply : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", api, counts_reply));
            const Adapter& a = adapter_named(api);
            Room room(a, Sizes{32768, 16384});
            Seen seen;
            serve(room.server, a, Service{32768, counts_reply}, seen);
            for (int i = 0; i < 3; ++i) room.ask(text_of(2500, static_cast<char>('a' + i)));
            // 90 KB: about 22.5k tokens.
            std::string big(90 * 1024, 'p');
            big.replace(0, 9, "BEGINNING");
            big.replace(big.size() - 3, 3, "END");
            room.ask(big);
            ASSERT_EQ(room.last_reply(), "Done.");
            {
                std::lock_guard lock(seen.mutex);
                EXPECT_NE(seen.bodies.back().find(big), std::string::npos) << "the whole prompt is sent";
            }
            std::size_t sent_before = 0;
            {
                std::lock_guard lock(seen.mutex);
                sent_before = seen.bodies.size();
            }
            room.ask(std::string(200 * 1024, 'q'));
            EXPECT_NE(room.last_reply().find("The prompt is larger than the model's context window"), std::string::npos)
                << room.last_reply();
            {
                std::lock_guard lock(seen.mutex);
                EXPECT_EQ(seen.bodies.size(), sent_before) << "nothing of it is sent";
            }
            auto events = room.session->events();
            room.ask("Next.");
            EXPECT_EQ(room.last_reply(), "Done.");
            // The refused prompt weighs nothing on the next: no compaction
            // is needed for it, and no request carries it.
            const auto compactions = compactions_of(events);
            EXPECT_EQ(compactions.done + compactions.errors.size(), 0u);
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(seen.refused, 0u);
            EXPECT_EQ(seen.bodies.back().find("qqqqqqqqqqqqqqqq"), std::string::npos);
        }
    }
}


// ---------------------------------------------------------------- the service's own count

// How a service of the table below counts: `per_byte` tokens for each byte
// of a request's body (dense text counts up to three times bytes / 4), the
// reply limit against the window or not, and what usage its replies report.
enum class Usage { Reported, Absent, Zero };
struct Counting {
    double per_byte = 0.25;
    bool counts_reply = true;
    Usage usage = Usage::Reported;
};

// What a counting fake saw: each request's body, and which were refused.
struct Counted {
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::vector<bool> refused;
    std::deque<std::string> queued;
};

std::string done_reporting(const Adapter& a, std::uint64_t input, Usage usage) {
    if (usage == Usage::Reported) return done_with_usage(a, input);
    if (usage == Usage::Zero) return done_with_usage(a, 0);
    if (std::string(a.api) == "anthropic-messages") return a.whole();
    return completions_delta(R"({"content":"Done."})") +
           sse(R"({"id":"r","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n";
}

void serve_counting(ralo_test::LoopbackServer& server, const Adapter& a, std::uint64_t window, Counting how,
                    Counted& seen) {
    server.set_handler([&a, window, how, &seen](const ralo_test::RecordedRequest& request) {
        const auto input = static_cast<std::uint64_t>(static_cast<double>(request.body.size()) * how.per_byte);
        const std::uint64_t reply = reply_limit_of(Value::parse(request.body));
        std::lock_guard lock(seen.mutex);
        seen.bodies.push_back(request.body);
        const bool refuse = input + (how.counts_reply ? reply : 0) > window;
        seen.refused.push_back(refuse);
        if (refuse) return refusal(a, input, reply, window);
        auto r = head(a);
        if (!seen.queued.empty()) {
            r.chunked().chunk(seen.queued.front());
            seen.queued.pop_front();
        } else {
            r.chunked().chunk(done_reporting(a, input, how.usage));
        }
        return r;
    });
}

// What must hold of a conversation whatever its service counts: no request
// is sent again after it was refused, and at most `most` are refused.
void expect_no_request_twice(Counted& seen, std::size_t most = 1) {
    std::lock_guard lock(seen.mutex);
    std::size_t refusals = 0;
    for (std::size_t i = 0; i < seen.bodies.size(); ++i) {
        if (!seen.refused[i]) continue;
        ++refusals;
        for (std::size_t j = i + 1; j < seen.bodies.size(); ++j) {
            EXPECT_NE(seen.bodies[j], seen.bodies[i]) << "request " << i << " refused and sent again as " << j;
        }
    }
    EXPECT_LE(refusals, most);
}

struct Kind {
    const char* name;
    double per_byte;  // as a real tokenizer counts this kind of text, about
    const char* command;  // a tool's output of it
};
const Kind kKinds[] = {
    {"English", 0.22, "yes 'the quick brown fox jumps over the lazy dog' | head -c {}"},
    {"minified JSON", 0.42, "yes '{{\"id\":17,\"ok\":true,\"v\":[1,2]}}' | tr -d '\\n' | head -c {}"},
    {"base64", 0.70, "head -c {} /dev/urandom | base64 -w0 | head -c {}"},
    {"dense code", 0.79, "yes 'a[i]=b[j]^(c<<2)|~d;' | tr -d '\\n' | head -c {}"},
};

// One tool result as large as a fifth to three fifths of the window by
// the service's count, in a small window with a large reply limit and in
// larger ones: a refusal that states its counts is used at once (the next
// request asks for no more reply than the stated count leaves), nothing is
// sent twice, at most one request is refused, and the conversation and the
// next prompt go on.
class ADenseToolResult : public ::testing::TestWithParam<Sizes> {};

TEST_P(ADenseToolResult, IsCountedAsTheServiceCountsIt) {
    const Sizes& sizes = GetParam();
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        const Adapter& a = adapter_named(api);
        for (const auto& kind : kKinds) {
            for (const bool counts_reply : {true, false}) {
                for (const Usage usage : {Usage::Reported, Usage::Absent, Usage::Zero}) {
                    for (const double share : {0.2, 0.6}) {
                        SCOPED_TRACE(fmt::format("{} {} {}/{} {} usage {} share {}", api, kind.name, sizes.window,
                                                 sizes.max_tokens.value_or(0), counts_reply ? "counts the reply" : "input only",
                                                 static_cast<int>(usage), share));
                        Room room(a, sizes);
                        Counted seen;
                        serve_counting(room.server, a, sizes.window, Counting{kind.per_byte, counts_reply, usage}, seen);
                        const auto bytes = static_cast<std::uint64_t>(static_cast<double>(sizes.window) * share / kind.per_byte);
                        {
                            std::lock_guard lock(seen.mutex);
                            seen.queued.push_back(call_reply(
                                a, {{"call0", "bash", Value{{"command", fmt::format(fmt::runtime(kind.command), bytes, bytes)}}}}));
                        }
                        room.ask("Look at it.");
                        EXPECT_EQ(room.last_reply(), "Done.");
                        room.ask("Next.");
                        EXPECT_EQ(room.last_reply(), "Done.");
                        expect_no_request_twice(seen);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RoomForTheReply, ADenseToolResult,
                         ::testing::Values(Sizes{8192, 4096}, Sizes{32768, 8192}, Sizes{128000, 16384}),
                         [](const ::testing::TestParamInfo<Sizes>& info) {
                             return fmt::format("Window{}Reply{}", info.param.window, info.param.max_tokens.value_or(0));
                         });

// A long conversation of dense tool results: each prompt's call brings
// output of a tenth of the window by the service's count, which bytes / 4
// would put at a third to a tenth of that. Whatever usage the service
// reports, and whether it counts the reply, at most one request is
// refused in the conversation, none is sent twice, it is compacted only
// as its service's count nears the window, and it and the next prompt go
// on. With usage reported, none is refused.
// One window and one way of counting a test, so that each stays short
// under a sanitizer.
struct DenseCase {
    Sizes sizes;
    bool counts_reply;
};
void PrintTo(const DenseCase& c, std::ostream* os) {
    PrintTo(c.sizes, os);
    *os << (c.counts_reply ? ", counting the reply" : ", counting the input");
}
class ADenseConversation : public ::testing::TestWithParam<DenseCase> {};

TEST_P(ADenseConversation, IsRefusedAtMostOnce) {
    const Sizes& sizes = GetParam().sizes;
    const Adapter& a = adapter_named("openai-completions");
    for (const auto& kind : kKinds) {
        for (const bool counts_reply : {GetParam().counts_reply}) {
            for (const Usage usage : {Usage::Reported, Usage::Absent, Usage::Zero}) {
                SCOPED_TRACE(fmt::format("{} {}/{} {} usage {}", kind.name, sizes.window, sizes.max_tokens.value_or(0),
                                         counts_reply ? "counts the reply" : "input only", static_cast<int>(usage)));
                Room room(a, sizes);
                Counted seen;
                serve_counting(room.server, a, sizes.window, Counting{kind.per_byte, counts_reply, usage}, seen);
                auto events = room.session->events();
                const auto bytes = static_cast<std::uint64_t>(static_cast<double>(sizes.window) * 0.1 / kind.per_byte);
                constexpr int kPrompts = 12;
                for (int i = 0; i < kPrompts; ++i) {
                    {
                        std::lock_guard lock(seen.mutex);
                        seen.queued.push_back(call_reply(
                            a, {{fmt::format("call{}", i), "bash",
                                 Value{{"command", fmt::format(fmt::runtime(kind.command), bytes, bytes)}}}}));
                    }
                    room.ask(fmt::format("Look at part {}.", i));
                    ASSERT_EQ(room.last_reply(), "Done.") << "prompt " << i;
                }
                room.ask("Next.");
                EXPECT_EQ(room.last_reply(), "Done.");
                // The first guess of dense text is about the service's count
                // (which here weighs the body's fields as dense too), and
                // reported usage corrects it: nothing is refused then.
                expect_no_request_twice(seen, usage == Usage::Reported ? 0 : 1);
                // About 1.2 windows were added: compacted once or twice,
                // not at every prompt.
                const auto compactions = compactions_of(events);
                EXPECT_GE(compactions.done, 1u);
                EXPECT_LE(compactions.done, 4u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RoomForTheReply, ADenseConversation,
                         ::testing::Values(DenseCase{{32768, 8192}, true}, DenseCase{{32768, 8192}, false},
                                           DenseCase{{128000, 16384}, true}, DenseCase{{128000, 16384}, false}),
                         [](const ::testing::TestParamInfo<DenseCase>& info) {
                             return fmt::format("Window{}Reply{}{}", info.param.sizes.window,
                                                info.param.sizes.max_tokens.value_or(0),
                                                info.param.counts_reply ? "CountingTheReply" : "CountingTheInput");
                         });


// A pasted prompt of dense text, from a third of the window to half as
// much again as the window by the service's count: whole when it fits with
// room for a reply, else cut with a note saying how much, or refused in
// the engine's words and never sent; no request is sent twice, at most one
// is refused, the refused prompt weighs on no later request, and the next
// prompt goes on.
TEST(RoomForTheReply, ADensePromptIsJudgedByTheServicesCount) {
    const Adapter& a = adapter_named("anthropic-messages");
    const Sizes sizes{32768, 8192};
    for (const auto& kind : {kKinds[0], kKinds[2]}) {
        for (const double share : {0.3, 0.6, 0.9, 1.2, 1.5}) {
            SCOPED_TRACE(fmt::format("{} {} window", kind.name, share));
            Room room(a, sizes);
            Counted seen;
            serve_counting(room.server, a, sizes.window, Counting{kind.per_byte, true, Usage::Reported}, seen);
            room.ask(text_of(1500, 'a'));
            ASSERT_EQ(room.last_reply(), "Done.");
            std::string prompt;
            const auto bytes = static_cast<std::size_t>(static_cast<double>(sizes.window) * share / kind.per_byte);
            if (std::string(kind.name) == "base64") {
                const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                for (std::uint32_t x = 7; prompt.size() < bytes; x = x * 1103515245u + 12345u) prompt += alphabet[(x >> 16) % 64];
            } else {
                while (prompt.size() < bytes) prompt += "the quick brown fox jumps over the lazy dog ";
                prompt.resize(bytes);
            }
            const std::string mark = prompt.substr(0, 64);
            std::size_t before = 0;
            {
                std::lock_guard lock(seen.mutex);
                before = seen.bodies.size();
            }
            room.ask(prompt);
            const std::string reply = room.last_reply();
            bool sent_whole = false;
            bool sent_cut = false;
            {
                std::lock_guard lock(seen.mutex);
                for (std::size_t i = before; i < seen.bodies.size(); ++i) {
                    sent_whole = sent_whole || seen.bodies[i].find(prompt) != std::string::npos;
                    sent_cut = sent_cut || (seen.bodies[i].find(mark) != std::string::npos &&
                                            seen.bodies[i].find("was cut") != std::string::npos);
                }
            }
            if (share <= 0.6) {
                EXPECT_TRUE(sent_whole) << "a prompt that fits goes whole";
                EXPECT_EQ(reply, "Done.");
            } else if (reply == "Done.") {
                EXPECT_TRUE(sent_whole || sent_cut);
            } else {
                EXPECT_NE(reply.find("The prompt is larger than the model's context window"), std::string::npos) << reply;
            }
            auto events = room.session->events();
            room.ask("Next.");
            EXPECT_EQ(room.last_reply(), "Done.");
            expect_no_request_twice(seen);
            if (reply != "Done.") {
                // Refused, it weighs nothing: no compaction for it, and no
                // request carries it.
                const auto compactions = compactions_of(events);
                EXPECT_EQ(compactions.done + compactions.errors.size(), 0u);
                std::lock_guard lock(seen.mutex);
                EXPECT_EQ(seen.bodies.back().find(mark), std::string::npos) << "the refused prompt stays out";
            }
        }
    }
}

}  // namespace ralo_sdk::room_for_the_reply_testing

namespace ralo_sdk::room_for_the_reply_testing {

// ---------------------------------------------------------------- images

// A PNG of `side` × `side` pixels, its tail told apart by `tag`.
std::string screenshot(std::uint32_t width, std::uint32_t height, char tag) {
    const auto be32 = [](std::uint32_t v) {
        std::string out;
        for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    return ralo_runtime::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(width) +
                                       be32(height) + std::string(3000, tag));
}

// Eight screenshots read into a 32k window with a 4k reply, one a prompt or
// all in one, and then prompts of 8 kB text files: the fake counts each
// image as the adapter's service does (Anthropic by pixels, OpenAI by
// tiles) and the rest of the body as bytes / 4. Nothing is refused, by the
// service or by the engine itself, every prompt is answered, and the
// conversation is compacted only as the service's count nears the window.
TEST(RoomForTheReply, ImagesAreCountedAsTheServiceCountsThemAndTeachNothingAboutText) {
    struct Shot {
        std::uint32_t width, height;
    };
    constexpr Shot kShots[] = {{1568, 1568}, {3000, 1800}, {800, 600}};
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        const Adapter& a = adapter_named(api);
        const auto rule = ralo_ai::api::image_rule(api);
        for (const auto& shot : kShots) {
            for (const bool one_per_turn : {true, false}) {
                SCOPED_TRACE(fmt::format("{} {}x{} {}", api, shot.width, shot.height,
                                         one_per_turn ? "one a prompt" : "all in one prompt"));
                Room room(a, Sizes{32768, 4096}, {}, true);
                std::vector<std::string> images;
                for (int i = 0; i < 8; ++i) images.push_back(screenshot(shot.width, shot.height, static_cast<char>('a' + i)));
                const std::uint64_t each = ralo_ai::api::image_tokens(rule, ralo_ai::api::ImageSize{shot.width, shot.height});
                Seen seen;
                std::size_t refused = 0;
                room.server.set_handler([&](const ralo_test::RecordedRequest& request) {
                    std::uint64_t bytes = request.body.size();
                    std::uint64_t input = 0;
                    for (const auto& image : images) {
                        for (auto at = request.body.find(image); at != std::string::npos;
                             at = request.body.find(image, at + image.size())) {
                            bytes -= image.size();
                            input += each;
                        }
                    }
                    input += bytes / 4;
                    const std::uint64_t reply = reply_limit_of(Value::parse(request.body));
                    std::lock_guard lock(seen.mutex);
                    seen.bodies.push_back(request.body);
                    if (input + reply > 32768) {
                        ++refused;
                        return refusal(a, input, reply, 32768);
                    }
                    auto r = head(a);
                    r.chunked().chunk(done_with_usage(a, input));
                    return r;
                });
                auto events = room.session->events();
                std::size_t engine_refused = 0;
                const auto ask_with = [&](std::string text, std::vector<ImageInput> with) {
                    ralo_runtime::block_on(room.session->prompt_with(PromptArgs{std::move(text), std::move(with), std::nullopt}));
                    EXPECT_EQ(room.last_reply(), "Done.");
                };
                if (one_per_turn) {
                    for (int i = 0; i < 8; ++i) ask_with(fmt::format("Look at shot {}.", i), {{"image", images[i], "image/png"}});
                } else {
                    std::vector<ImageInput> all;
                    for (const auto& image : images) all.push_back({"image", image, "image/png"});
                    ask_with("Look at these.", std::move(all));
                }
                for (int i = 0; i < 4; ++i) ask_with(std::string(8 * 1024, static_cast<char>('k' + i)), {});
                // The engine's own refusals, compacted away or not, stay in
                // the session's entries.
                room.session->agent()->with_manager([&](auto& manager) {
                    for (const auto& e : manager.entries()) {
                        const auto* entry = e.template get_if<ralo_coding::session::entry::SessionEntry::Message>();
                        const auto* reply = entry ? entry->message.template get_if<AgentMessage::Assistant>() : nullptr;
                        if (reply && reply->error_message &&
                            reply->error_message->find("larger than the model's context window") != std::string::npos) {
                            ++engine_refused;
                        }
                    }
                });
                std::lock_guard lock(seen.mutex);
                EXPECT_EQ(refused, 0u) << "refused by the service";
                EXPECT_EQ(engine_refused, 0u) << "refused by the engine";
                EXPECT_LE(compactions_of(events).done, 3u);
            }
        }
    }
}

}  // namespace ralo_sdk::room_for_the_reply_testing

namespace ralo_sdk::room_for_the_reply_testing {

// A dense paste of half the window to the whole of it by the service's
// count, as the conversation's first request: nothing confirms the
// estimate (deliberately high for such text) yet, so the engine does not
// refuse what the service would take. A paste that fits beside the least
// reply goes whole with a smaller reply and none is refused, by the
// service or by the engine; a larger one is refused once at most, then cut
// with a note or refused in the engine's words, and the next prompt goes on.
TEST(RoomForTheReply, AFirstDensePasteIsRefusedOnlyWhenTheServiceWouldRefuseIt) {
    struct Dense {
        const char* name;
        double per_byte;  // the service's count
        const char* unit;
    };
    constexpr Dense kDense[] = {{"CJK", 1.0 / 3, "\u6f22"}, {"base64", 0.70, nullptr}};
    const Sizes sizes{32768, 8192};
    for (const char* api : {"anthropic-messages", "openai-completions"}) {
        const Adapter& a = adapter_named(api);
        for (const auto& dense : kDense) {
            for (const double share : {0.5, 0.7, 0.9, 1.0}) {
                SCOPED_TRACE(fmt::format("{} {} {} window", api, dense.name, share));
                Room room(a, sizes);
                Counted seen;
                serve_counting(room.server, a, sizes.window, Counting{dense.per_byte, true, Usage::Reported}, seen);
                const auto bytes = static_cast<std::size_t>(static_cast<double>(sizes.window) * share / dense.per_byte);
                std::string prompt;
                if (dense.unit) {
                    while (prompt.size() < bytes) prompt += dense.unit;
                } else {
                    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                    for (std::uint32_t x = 7; prompt.size() < bytes; x = x * 1103515245u + 12345u) prompt += alphabet[(x >> 16) % 64];
                }
                room.ask(prompt);
                const std::string reply = room.last_reply();
                std::size_t refused = 0;
                bool whole = false;
                {
                    std::lock_guard lock(seen.mutex);
                    for (std::size_t i = 0; i < seen.bodies.size(); ++i) {
                        refused += seen.refused[i];
                        whole = whole || (!seen.refused[i] && seen.bodies[i].find(prompt) != std::string::npos);
                    }
                }
                const bool engine_refused = reply.find("larger than the model's context window") != std::string::npos;
                // The service's count of the request: the paste and a little.
                if (share <= 0.9) {
                    EXPECT_TRUE(whole) << "sent whole beside a smaller reply";
                    EXPECT_EQ(reply, "Done.");
                    EXPECT_EQ(refused, 0u) << "refused by the service";
                    EXPECT_FALSE(engine_refused) << reply;
                } else {
                    EXPECT_LE(refused, 1u);
                    EXPECT_TRUE(reply == "Done." || engine_refused) << reply;
                }
                room.ask("Next.");
                EXPECT_EQ(room.last_reply(), "Done.");
                expect_no_request_twice(seen);
            }
        }
    }
}

}  // namespace ralo_sdk::room_for_the_reply_testing
