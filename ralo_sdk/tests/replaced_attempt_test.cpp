// A reply that failed and was replaced by its retry stays in the session
// file, and no request after the failure carries anything of it: not the
// retry (also when the model was switched while the cut reply streamed or
// during the retry wait, which makes the turn rebuild its context from the
// session), not the next prompt, a fork, a resume of the file or a
// compaction's summary request; a retry request never ends with an
// assistant message; a session switched to the file its run writes while
// the run waits to retry goes on from what the retry stores. Rows that stay
// out: a failed reply that no retry
// replaced (auto-retry off, no retries left, an error that does not pass)
// and an aborted reply go with the next prompt, as before.

#include "adapter_session.hpp"
#include "cut_reply_adapters.hpp"
#include "sdk_test_support.hpp"

#include "ralo_ai/tests/env_home.hpp"
#include "ralo_ai/tests/stream_events.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_sdk/queries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::replaced_attempt_testing {

using namespace ralo_sdk::cut_reply_testing;
using ralo_ai::types::StopReason;
using ralo_coding::session_runner::AgentMessage;
using ralo_runtime::json::Value;
using test_support::wait_for_event;
using namespace ralo_sdk::session;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The catalog of the mock provider with a second model, "mock-2"; both
// reason, so that a thinking level reaches the request.
std::filesystem::path two_model_catalog(const mock::MockProvider& provider) {
    Value catalog = Value::parse(file_text(provider.catalog_path()));
    Value& models = catalog["providers"]["mock"]["models"];
    Value second = models[0];
    second["id"] = "mock-2";
    second["name"] = "Mock 2";
    models.push_back(std::move(second));
    for (auto& model : models) model["reasoning"] = true;
    const auto path = provider.directory() / "two-models.json";
    std::ofstream(path) << ralo_runtime::json::to_compact(catalog);
    return path;
}

// The role of the last message a request body carries, in the form of its
// API: "assistant" for a reply (Google's "model", a Responses item of a
// reply), else what the body names.
std::string last_role(const std::string& body) {
    const Value v = Value::parse(body);
    const Value* list = nullptr;
    for (const char* key : {"messages", "contents", "input"}) {
        if (v.contains(key) && v[key].is_array()) list = &v[key];
    }
    if (list == nullptr && v.contains("context") && v["context"].contains("messages")) list = &v["context"]["messages"];
    if (list == nullptr || list->empty()) return "(none)";
    const Value& last = list->back();
    if (last.contains("role") && last["role"].is_string()) {
        const auto role = last["role"].get<std::string>();
        return role == "model" ? "assistant" : role;
    }
    const auto type = last.contains("type") ? last["type"].get<std::string>() : std::string();
    if (type == "function_call" || type == "reasoning" || type == "message") return "assistant";
    return type;
}

// What comes between the failure and the retry.
enum class Switch { None, SameApi, OtherApi, Thinking };
enum class When { Streaming, RetryWait };

struct Row {
    const char* name;
    std::string (*body)(const Adapter&);  // the first reply's events
    bool stalls;                          // cut: the reply holds before its end; else an error in the stream
};

const Row kRows[] = {
    {"cut mid-text", [](const Adapter& a) { return a.cut_text(); }, true},
    {"cut mid-thinking", [](const Adapter& a) { return a.cut_thinking(); }, true},
    {"cut mid-call", [](const Adapter& a) { return a.cut_call(); }, true},
};

struct Journey {
    std::string retry;               // the request after the failed one
    std::vector<std::string> later;  // every request after the failed one, of every kind
    std::vector<AgentMessage> messages;  // the session's messages after the retry
    std::string file;                    // its file then
};

Value command(Session& s, const std::string& text) { return test_support::run_command(s, text); }

// A session whose calls go to adapter `a`'s fake, or, for the model
// "mock-2", to `b`'s; each fake answers a call with its whole reply once
// the replies queued on it are used up. A compaction's summary goes to the
// mock provider.
struct Bed {
    ralo_ai::testing::AwsFreeHome home;
    std::optional<mock::MockProvider> provider;
    ralo_test::LoopbackServer server_a;
    ralo_test::LoopbackServer server_b;
    std::shared_ptr<Session> session;

    Bed(const Adapter& a, const Adapter& b, std::uint64_t retry_delay_ms) {
        for (const auto& [name, value] : a.variables) home.home.env().set(name, value);
        for (const auto& [name, value] : b.variables) home.home.env().set(name, value);
        provider.emplace(ralo_runtime::block_on(mock::MockProvider::start(
            home.home.path() / "mock", {{{std::string("Summary.")}, {std::string("Summary.")}}})));
        for (auto* s : {&server_a, &server_b}) {
            const Adapter& answering = s == &server_a ? a : b;
            s->set_handler([&answering](const ralo_test::RecordedRequest&) {
                auto r = head(answering);
                r.chunked().chunk(answering.whole());
                return r;
            });
        }
        const auto model_on = [](const Adapter& adapter, const ralo_test::LoopbackServer& server) {
            auto m = ralo_ai::testing::completions_model(server.url(adapter.path), adapter.provider);
            m.api = adapter.api;
            m.reasoning = true;
            return m;
        };
        const auto model_a = model_on(a, server_a);
        const auto model_b = model_on(b, server_b);

        auto options = test_support::mock_options(*provider);
        options.models_file = two_model_catalog(*provider);
        options.session.value = options::SessionSource::Create{};
        options.session_dir = home.home.path() / "sessions";
        ralo_coding::settings::Settings settings;
        settings.retry.enabled = true;
        settings.retry.max_retries = 3;
        settings.retry.base_delay_ms = retry_delay_ms;
        settings.compaction.keep_recent_tokens = 1;
        options.settings = settings;
        options.stream_fn = stream_to(model_a, model_b);
        session = Session::create(options);
    }
    ~Bed() {
        if (session) session->close();
    }
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    void prompt(const std::string& text) {
        ralo_runtime::block_on(session->prompt_with(PromptArgs{text, {}, std::nullopt}));
    }

    // Every request after the first on the fakes, then the mock provider's.
    std::vector<std::string> later_requests() const {
        std::vector<std::string> out;
        const auto a_requests = server_a.requests();
        for (std::size_t i = 1; i < a_requests.size(); ++i) out.push_back(a_requests[i].body);
        for (const auto& r : server_b.requests()) out.push_back(r.body);
        for (const auto& r : provider->requests()) out.push_back(ralo_runtime::json::to_compact(r));
        return out;
    }
};

// On `a`, a first call answered with `first` (a cut reply held at its
// stall until released, then closed or reset); with `sw`, the model is
// switched to "mock-2" (routed to `b`), or the thinking level raised, at
// `when`. After the retry: the next prompt, a fork at it and a prompt
// there, a resume of the first file and a prompt, and a compaction.
Journey journey(const Adapter& a, const Adapter& b, ralo_test::Reply first, Switch sw, When when) {
    // Long enough for the switch to land in the wait; the assertions hold
    // wherever it lands.
    Bed bed(a, b, when == When::RetryWait ? 200 : 1);
    bed.server_a.enqueue(std::move(first));
    auto& session = bed.session;
    const auto do_switch = [&] {
        if (sw == Switch::SameApi || sw == Switch::OtherApi) session->set_model("mock", "mock-2");
        if (sw == Switch::Thinking) session->set_thinking_level(ralo_ai::types::ThinkingLevel::High);
    };

    auto events = session->events();
    session->prompt_detached(PromptArgs{"Write x.txt", {}, std::nullopt});
    if (when == When::Streaming) {
        EXPECT_TRUE(bed.server_a.wait_until([&] { return bed.server_a.stalls_reached() >= 1; }));
        do_switch();
        bed.server_a.release();
    } else {
        EXPECT_TRUE(wait_for_event(events, "retry"));
        do_switch();
    }
    ralo_runtime::block_on(session->wait_idle());

    Journey out;
    out.messages = session->messages();
    const auto file = session->state().session_file;
    if (file) out.file = file_text(*file);

    bed.prompt("Next.");
    Value forkable = command(*session, R"({"type":"get_fork_messages"})");
    std::string next_entry;
    for (auto& m : forkable["data"]["messages"]) {
        if (m["text"] == "Next.") next_entry = m["entryId"].get<std::string>();
    }
    EXPECT_FALSE(next_entry.empty());
    command(*session, R"({"type":"fork","entryId":")" + next_entry + R"("})");
    bed.prompt("Forked.");
    if (file) {
        Value resume = Value::object();
        resume["type"] = "switch_session";
        resume["sessionPath"] = file->string();
        command(*session, ralo_runtime::json::to_compact(resume));
        bed.prompt("Resumed.");
    }
    Value compacted = command(*session, R"({"type":"compact"})");
    EXPECT_EQ(compacted["success"], true) << ralo_runtime::json::to_compact(compacted);

    const auto a_requests = bed.server_a.requests();
    const auto b_requests = bed.server_b.requests();
    if (a_requests.size() > 1) {
        out.retry = a_requests[1].body;
    } else if (!b_requests.empty()) {
        out.retry = b_requests[0].body;
    }
    out.later = bed.later_requests();
    return out;
}

// A cut reply held at its stall, closed or reset there.
ralo_test::Reply held(const Adapter& a, const std::string& body, bool reset) {
    auto r = head(a);
    if (reset) {
        r.chunked().chunk(body).stall().reset();
    } else {
        r.until_close().chunk(body).stall();
    }
    return r;
}

void expect_nothing_of_it_sent_again(const Journey& j) {
    ASSERT_FALSE(j.retry.empty());
    EXPECT_NE(last_role(j.retry), "assistant") << j.retry;
    EXPECT_GE(j.later.size(), 4u);  // the retry, the next prompt, the fork's and the resume's prompts
    for (const auto& body : j.later) EXPECT_EQ(body.find(kCutText), std::string::npos) << body;
    // The session keeps the failed reply, before the retry's answer.
    std::size_t failed = 0;
    for (const auto& m : j.messages) {
        const auto* reply = m.get_if<AgentMessage::Assistant>();
        if (reply && reply->stop_reason == StopReason::Error) ++failed;
    }
    EXPECT_EQ(failed, 1u);
    const auto* last = j.messages.empty() ? nullptr : j.messages.back().get_if<AgentMessage::Assistant>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text(), "Done.");
    EXPECT_NE(j.file.find(kCutText), std::string::npos);
}

TEST(ReplacedAttempt, NoRequestAfterTheFailureCarriesAnyOfTheReplacedReply) {
    const auto adapters = every_adapter();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const Adapter& a = adapters[i];
        const Adapter& other = adapters[(i + 1) % adapters.size()];
        for (const auto& row : kRows) {
            for (const bool reset : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {} and {}", a.name, row.name, reset ? "reset" : "closed"));
                expect_nothing_of_it_sent_again(journey(a, a, held(a, row.body(a), reset), Switch::None, When::Streaming));
            }
        }
        // The switches, with the cut text: while the cut reply streams and
        // during the retry wait.
        struct Case {
            const char* name;
            Switch sw;
            const Adapter& to;
        };
        const Case switches[] = {
            {"the model switched within the API", Switch::SameApi, a},
            {"the model switched to another API", Switch::OtherApi, other},
            {"the thinking level raised", Switch::Thinking, a},
        };
        for (const auto& c : switches) {
            for (const When when : {When::Streaming, When::RetryWait}) {
                SCOPED_TRACE(fmt::format("{}, {} {}", a.name, c.name,
                                         when == When::Streaming ? "while the cut reply streams" : "during the wait"));
                auto first = when == When::Streaming ? held(a, a.cut_text(), false) : [&] {
                    auto r = head(a);
                    r.until_close().chunk(a.cut_text());
                    return r;
                }();
                expect_nothing_of_it_sent_again(journey(a, c.to, std::move(first), c.sw, when));
            }
        }
        // A 503 and an error in the stream that passes.
        SCOPED_TRACE(fmt::format("{}, refused with 503", a.name));
        auto refused = ralo_test::Reply::json(503, R"({"error":{"message":"not now"}})");
        const auto j = journey(a, a, std::move(refused), Switch::None, When::RetryWait);
        EXPECT_NE(last_role(j.retry), "assistant") << j.retry;
        if (a.server_error != nullptr) {
            SCOPED_TRACE("an error in the stream");
            auto failed = head(a);
            failed.chunked().chunk(a.server_error());
            expect_nothing_of_it_sent_again(journey(a, other, std::move(failed), Switch::OtherApi, When::RetryWait));
        }
    }
}

// A text-only reply cut and retried into a reply with thinking and a call;
// the model is switched within the API while the call's command runs, so
// the next turn rebuilds its context from the session. Its request holds
// the retry's reply and the result, nothing of the cut reply: the API
// would join the two replies into one that does not start with thinking.
TEST(ReplacedAttempt, ASwitchInTheRetrysToolLoopSendsNothingOfTheReplacedReply) {
    const auto adapters = every_adapter();
    const Adapter& messages = adapters[1];
    ASSERT_STREQ(messages.name, "Messages");
    Bed bed(messages, messages, 1);
    const auto gate = bed.home.home.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    {
        auto cut = head(messages);
        cut.until_close().chunk(messages.cut_text());
        bed.server_a.enqueue(std::move(cut));
    }
    const std::string command_json = R"({\"command\":\"read line < )" + gate.string() + R"(\"})";
    auto call = head(messages);
    call.chunked().chunk(
        messages_start() +
        named_sse("content_block_start",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
        named_sse("content_block_delta",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan."}})") +
        named_sse("content_block_delta",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})") +
        named_sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
        named_sse("content_block_start", R"({"type":"content_block_start","index":1,)"
                                         R"("content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})") +
        named_sse("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta",)"
                                         R"("partial_json":")" + command_json + R"("}})") +
        named_sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
        named_sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
        named_sse("message_stop", R"({"type":"message_stop"})"));
    bed.server_a.enqueue(std::move(call));

    auto events = bed.session->events();
    bed.session->set_thinking_level(ralo_ai::types::ThinkingLevel::High);
    bed.session->prompt_detached(PromptArgs{"Look around.", {}, std::nullopt});
    ASSERT_TRUE(wait_for_event(events, "tool_execution_start"));
    bed.session->set_model("mock", "mock-2");
    // Opening for writing waits for the command to open the FIFO.
    std::ofstream(gate) << "go\n";
    ralo_runtime::block_on(bed.session->wait_idle());

    const auto b_requests = bed.server_b.requests();
    ASSERT_EQ(b_requests.size(), 1u);
    const Value body = Value::parse(b_requests[0].body);
    EXPECT_EQ(b_requests[0].body.find(kCutText), std::string::npos) << b_requests[0].body;
    std::vector<std::string> roles;
    for (const auto& m : body["messages"]) roles.push_back(m["role"].get<std::string>());
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user"})) << b_requests[0].body;
    EXPECT_EQ(body["messages"][1]["content"][0]["type"], "thinking") << b_requests[0].body;
    const auto messages_after = bed.session->messages();
    ASSERT_FALSE(messages_after.empty());
    EXPECT_EQ(messages_after.back().get_if<AgentMessage::Assistant>()->text(), "Done.");
}

// How the first reply fails before its retry.
struct Failure {
    const char* name;
    ralo_test::Reply (*reply)(const Adapter&);
};

ralo_test::Reply closed_after(const Adapter& a, const std::string& body) {
    auto r = head(a);
    r.until_close().chunk(body);
    return r;
}

const Failure kFailures[] = {
    {"cut mid-text", [](const Adapter& a) { return closed_after(a, a.cut_text()); }},
    {"cut mid-thinking", [](const Adapter& a) { return closed_after(a, a.cut_thinking()); }},
    {"cut mid-call", [](const Adapter& a) { return closed_after(a, a.cut_call()); }},
    {"an error in the stream",
     [](const Adapter& a) {
         auto r = head(a);
         r.chunked().chunk(a.server_error());
         return r;
     }},
    {"a 503", [](const Adapter&) { return ralo_test::Reply::json(503, R"({"error":{"message":"not now"}})"); }},
};

// What the session is switched to while a failed reply waits for its retry
// (the retry's request held until the switch is done): the file the run
// writes, another file, a new session, or a fork at the prompt. The run
// goes on and stores its retry's answer in its file; the next prompt's
// request carries nothing of the failed reply, and, in the run's own file,
// carries the retry's answer, under which the prompt is stored.
enum class Leave { SameFile, SameFileByLink, SameFileByHardLink, SameFileDotted, OtherFile, NewSession, Fork };

// Sends the command that leaves the run's branch; its answer.
Value leave_branch(Session& session, Leave leave, const std::filesystem::path& run_file,
                   const std::filesystem::path& other_file) {
    if (leave == Leave::NewSession) return command(session, R"({"type":"new_session"})");
    if (leave == Leave::Fork) {
        Value forkable = command(session, R"({"type":"get_fork_messages"})");
        EXPECT_EQ(forkable["data"]["messages"].size(), 1u);
        const auto entry = forkable["data"]["messages"][0]["entryId"].get<std::string>();
        return command(session, R"({"type":"fork","entryId":")" + entry + R"("})");
    }
    std::filesystem::path target = leave == Leave::OtherFile ? other_file : run_file;
    if (leave == Leave::SameFileByLink) {
        target = other_file.parent_path() / "link-to-the-run.jsonl";
        std::filesystem::create_symlink(run_file, target);
    }
    if (leave == Leave::SameFileByHardLink) {
        target = other_file.parent_path() / "hard-link-to-the-run.jsonl";
        std::filesystem::create_hard_link(run_file, target);
    }
    if (leave == Leave::SameFileDotted) {
        target = run_file.parent_path() / "." / ".." / run_file.parent_path().filename() / run_file.filename();
    }
    Value switch_json = Value::object();
    switch_json["type"] = "switch_session";
    switch_json["sessionPath"] = target.string();
    return command(session, ralo_runtime::json::to_compact(switch_json));
}

// The id of the message entry whose content holds `text`, and its parent's.
std::pair<std::string, std::string> entry_holding(Session& session, const std::string& text) {
    Value entries = command(session, R"({"type":"get_entries"})");
    for (auto& e : entries["data"]["entries"]) {
        if (e["type"] != "message") continue;
        if (ralo_runtime::json::to_compact(e["message"]["content"]).find(text) == std::string::npos) continue;
        return {e["id"].get<std::string>(), e["parentId"].is_string() ? e["parentId"].get<std::string>() : ""};
    }
    return {};
}

void expect_the_retry_kept(const Adapter& a, const Failure& failure, Leave leave) {
    Bed bed(a, a, 1);
    auto other = ralo_coding::session::manager::SessionManager::create(bed.home.home.path() / "work",
                                                                      bed.home.home.path() / "sessions");
    other.append_message(AgentMessage::user(std::string("OTHER-FILE"), 0));
    ASSERT_TRUE(other.file_path());

    bed.server_a.enqueue(failure.reply(a));
    std::string recovered = a.whole();
    for (auto at = recovered.find("Done."); at != std::string::npos; at = recovered.find("Done.", at)) {
        recovered.replace(at, 5, "Recovered.");
    }
    auto retry = head(a);
    retry.stall_before_head().chunked().chunk(recovered);
    bed.server_a.enqueue(std::move(retry));

    auto& session = bed.session;
    auto events = session->events();
    session->prompt_detached(PromptArgs{"Write x.txt", {}, std::nullopt});
    ASSERT_TRUE(wait_for_event(events, "retry"));
    const auto run_file = session->state().session_file;
    ASSERT_TRUE(run_file);
    const Value left = leave_branch(*session, leave, *run_file, *other.file_path());
    EXPECT_EQ(left["success"], true) << ralo_runtime::json::to_compact(left);
    bed.server_a.release();
    ralo_runtime::block_on(session->wait_idle());
    bed.prompt("Next.");

    const auto requests = bed.server_a.requests();
    ASSERT_EQ(requests.size(), 3u);  // the failed call, the retry, the next prompt
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body.find(kCutText), std::string::npos) << requests[i].body;
    }
    const std::string& next = requests[2].body;
    EXPECT_NE(next.find("Next."), std::string::npos) << next;
    EXPECT_NE(last_role(next), "assistant") << next;
    // The run's file keeps the failed reply and the retry's answer.
    const std::string stored = file_text(*run_file);
    EXPECT_NE(stored.find(std::string(failure.name) == "a 503" ? "not now" : kCutText), std::string::npos);
    EXPECT_NE(stored.find("Recovered."), std::string::npos) << stored;
    switch (leave) {
        case Leave::SameFile:
        case Leave::SameFileByLink:
        case Leave::SameFileByHardLink:
        case Leave::SameFileDotted: {
            EXPECT_NE(next.find("Recovered."), std::string::npos) << next;
            // The prompt hangs from the retry's answer, not beside it.
            const auto answer = entry_holding(*session, "Recovered.");
            EXPECT_FALSE(answer.first.empty());
            EXPECT_EQ(entry_holding(*session, "Next.").second, answer.first);
            break;
        }
        case Leave::OtherFile:
            EXPECT_NE(next.find("OTHER-FILE"), std::string::npos) << next;
            EXPECT_EQ(next.find("Recovered."), std::string::npos) << next;
            break;
        case Leave::NewSession:
            EXPECT_EQ(next.find("Recovered."), std::string::npos) << next;
            EXPECT_EQ(next.find("Write x.txt"), std::string::npos) << next;
            break;
        case Leave::Fork:
            break;
    }
}

TEST(ReplacedAttempt, ASwitchInTheRetryWaitLosesNothingTheRetryStores) {
    struct Case {
        const char* name;
        Leave leave;
    };
    constexpr Case kCases[] = {
        {"switch_session to the run's file", Leave::SameFile},
        {"switch_session to a link to the run's file", Leave::SameFileByLink},
        {"switch_session to a hard link to the run's file", Leave::SameFileByHardLink},
        {"switch_session to the run's file spelt with . and ..", Leave::SameFileDotted},
        {"switch_session to another file", Leave::OtherFile},
        {"new_session", Leave::NewSession},
        {"fork at the prompt", Leave::Fork},
    };
    const auto adapters = every_adapter();
    for (const Adapter& a : {adapters[1], adapters[4], adapters[0]}) {  // Messages, Responses, chat completions
        for (const auto& failure : kFailures) {
            for (const auto& c : kCases) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", a.name, failure.name, c.name));
                expect_the_retry_kept(a, failure, c.leave);
            }
        }
    }
}

// What stays: a failed reply that no later attempt replaced goes with the
// next prompt, and so does an aborted one (the user's stop).
TEST(ReplacedAttempt, AFailedReplyNoRetryReplacedAndAnAbortedReplyGoWithTheNextPrompt) {
    struct Case {
        const char* name;
        bool retry_enabled;
        std::uint32_t max_retries;
        bool request_error;  // else a cut, held and then closed
        bool abort;          // abort while the cut reply is held
    };
    const Case cases[] = {
        {"auto-retry off", false, 3, false, false},
        {"no retries left", true, 0, false, false},
        {"an error in the stream about the request", true, 3, true, false},
        {"aborted", true, 3, false, true},
    };
    for (const auto& a : every_adapter()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", a.name, c.name));
            Bed bed(a, a, 1);
            bed.session->update_settings([&](ralo_coding::settings::Settings& s) {
                s.retry.enabled = c.retry_enabled;
                s.retry.max_retries = c.max_retries;
            });
            auto first = head(a);
            if (c.request_error) {
                first.chunked().chunk(a.request_error());
            } else {
                first.until_close().chunk(a.cut_text()).stall();
            }
            bed.server_a.enqueue(std::move(first));
            auto events = bed.session->events();
            bed.session->prompt_detached(PromptArgs{"Write x.txt", {}, std::nullopt});
            if (!c.request_error) {
                // The reply's text has reached the session before the stop.
                EXPECT_TRUE(wait_for_event(events, "message_update"));
                if (c.abort) bed.session->abort();
                bed.server_a.release();
            }
            ralo_runtime::block_on(bed.session->wait_idle());
            bed.prompt("Next.");
            const auto requests = bed.server_a.requests();
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_NE(requests[1].body.find(kCutText), std::string::npos) << requests[1].body;
            EXPECT_NE(last_role(requests[1].body), "assistant") << requests[1].body;
        }
    }
}

}  // namespace ralo_sdk::replaced_attempt_testing
