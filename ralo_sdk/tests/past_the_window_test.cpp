// A conversation that passes its model's window goes on. On fakes of the
// eight APIs that count every request (its body's bytes / 4, so quotes and
// line feeds, escaped, weigh more than the session's estimate gives them)
// and refuse one over the window in their service's own words, each way
// past the window (growth across prompts, one prompt, one turn's results,
// one argument) leaves no request over the window: a request the engine
// counts past it is not sent, the conversation is compacted and the
// request made again; a prompt larger than the window alone ends its run
// with words that say so; the summary's own request fits, and the next
// prompt is accepted.

#include "adapter_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace ralo_sdk::past_the_window_testing {

using namespace ralo_sdk::cut_reply_testing;
using namespace ralo_sdk::session;
using ralo_agent::message::AgentMessage;
using ralo_runtime::json::Value;

// The mock model's window, which the fakes take as the model's.
constexpr std::uint64_t kWindow = 128000;

std::uint64_t counted(std::size_t bytes) { return bytes / 4; }

// The service's refusal of a request of `tokens`, in its own words.
ralo_test::Reply too_long(const Adapter& a, std::uint64_t tokens) {
    const std::string api = a.api;
    ralo_test::Reply r(400);
    r.header("content-type", "application/json");
    Value body;
    if (api == "anthropic-messages" || api == "vesk-messages") {
        body = {{"type", "error"},
                {"error",
                 {{"type", "invalid_request_error"},
                  {"message", fmt::format("prompt is too long: {} tokens > {} maximum", tokens, kWindow)}}}};
    } else if (api == "google-generative-ai" || api == "google-vertex") {
        body = {{"error",
                 {{"code", 400},
                  {"message", fmt::format("The input token count ({}) exceeds the maximum number of tokens allowed ({}).",
                                          tokens, kWindow)},
                  {"status", "INVALID_ARGUMENT"}}}};
    } else if (api == "bedrock-converse-stream") {
        r.header("x-amzn-errortype", "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/");
        body = {{"message", "Input is too long for requested model."}};
    } else if (api == "openai-completions") {
        body = {{"error",
                 {{"message", fmt::format("This model's maximum context length is {} tokens. However, your messages "
                                          "resulted in {} tokens. Please reduce the length of the messages.",
                                          kWindow, tokens)},
                  {"type", "invalid_request_error"},
                  {"param", "messages"},
                  {"code", "context_length_exceeded"}}}};
    } else {
        body = {{"error",
                 {{"message", "Your input exceeds the context window of this model. Please adjust your input and try "
                              "again."},
                  {"type", "invalid_request_error"},
                  {"param", "input"},
                  {"code", "context_length_exceeded"}}}};
    }
    r.chunk(ralo_runtime::json::to_compact(body));
    return r;
}

// What the fake saw: the size of every request by its count, and each
// request it refused.
struct Seen {
    std::mutex mutex;
    std::vector<std::uint64_t> requests;
    std::vector<std::size_t> refused;  // indexes into `requests`
    std::deque<std::string> queued;
};

void serve(Bed& bed, const Adapter& a, Seen& seen) {
    bed.server.set_handler([&a, &seen](const ralo_test::RecordedRequest& request) {
        const std::uint64_t tokens = counted(request.body.size());
        std::lock_guard lock(seen.mutex);
        seen.requests.push_back(tokens);
        if (tokens > kWindow) {
            seen.refused.push_back(seen.requests.size() - 1);
            return too_long(a, tokens);
        }
        auto r = head(a);
        if (!seen.queued.empty()) {
            r.chunked().chunk(seen.queued.front());
            seen.queued.pop_front();
        } else {
            r.chunked().chunk(a.whole());
        }
        return r;
    });
}

void ask(Bed& bed, std::string text) {
    ralo_runtime::block_on(bed.session->prompt_with(PromptArgs{std::move(text), {}, std::nullopt}));
}

// A way past the window: what is played on the session before "Next.".
struct Way {
    const char* name;
    void (*play)(Bed& bed, const Adapter& a, Seen& seen);
    std::uint64_t keep_recent_tokens;
    // What the user reads when the way ends a run, if it does.
    const char* user_reads;
};

const Way kWays[] = {
    // Two prompts of quotes: estimated at 50k and 75k tokens, counted at
    // twice that; the second passes the window by the service's count only.
    {"growth across prompts",
     [](Bed& bed, const Adapter&, Seen&) {
         ask(bed, std::string(200 * 1024, '"'));
         ask(bed, std::string(100 * 1024, '"'));
     },
     1, nullptr},
    {"one prompt", [](Bed& bed, const Adapter&, Seen&) { ask(bed, std::string(600 * 1024, 'x')); }, 1,
     "The prompt is larger than the model's context window"},
    // Twenty calls whose outputs, each within the tools' own limit, are
    // together more than the window.
    {"one turn's results",
     [](Bed& bed, const Adapter& a, Seen& seen) {
         std::vector<Call> calls;
         for (int i = 0; i < 20; ++i) {
             calls.push_back({fmt::format("call{}", i), "bash",
                              Value{{"command", "head -c 30000 /dev/zero | tr '\\0' x"}}});
         }
         {
             std::lock_guard lock(seen.mutex);
             seen.queued.push_back(call_reply(a, calls));
         }
         ask(bed, "Run them.");
     },
     20000, nullptr},
    {"one argument",
     [](Bed& bed, const Adapter& a, Seen& seen) {
         {
             std::lock_guard lock(seen.mutex);
             seen.queued.push_back(
                 call_reply(a, {{"call0", "write", Value{{"path", "big.txt"}, {"content", std::string(600 * 1024, 'x')}}}}));
         }
         ask(bed, "Write it.");
     },
     20000, nullptr},
};

std::string last_reply_text(const std::vector<AgentMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (const auto* reply = it->get_if<AgentMessage::Assistant>()) {
            return reply->stop_reason == ralo_ai::types::StopReason::Error
                       ? "error: " + reply->error_message.value_or(std::string())
                       : reply->text();
        }
    }
    return {};
}

TEST(PastTheWindow, EveryAdapterEveryWayGoesOn) {
    for (const auto& a : every_adapter()) {
        for (const auto& way : kWays) {
            SCOPED_TRACE(std::string(a.name) + ", " + way.name);
            Seen seen;
            Bed bed(a, BedSetup{ralo_ai::model::default_input(), way.keep_recent_tokens});
            serve(bed, a, seen);
            way.play(bed, a, seen);
            ask(bed, "Next.");

            const auto messages = bed.session->messages();
            EXPECT_EQ(last_reply_text(messages), "Done.");
            std::lock_guard lock(seen.mutex);
            // No request passed the window.
            ASSERT_EQ(seen.refused.size(), 0u);
            if (way.user_reads) {
                // Stored, though a compaction has summarised it since.
                const bool reported = bed.session->agent()->with_manager([&](auto& manager) {
                    for (const auto& e : manager.entries()) {
                        const auto* entry = e.template get_if<ralo_coding::session::entry::SessionEntry::Message>();
                        const auto* reply = entry ? entry->message.template get_if<AgentMessage::Assistant>() : nullptr;
                        if (reply && reply->error_message &&
                            reply->error_message->find(way.user_reads) != std::string::npos) {
                            return true;
                        }
                    }
                    return false;
                });
                EXPECT_TRUE(reported) << "the user reads why the run ended";
            }
            // The summaries' own requests fit too.
            for (const auto& request : bed.provider->requests()) {
                EXPECT_LE(counted(ralo_runtime::json::to_compact(request).size()), kWindow);
            }
            // Compacting now answers what the context holds.
            const Value compacted = test_support::run_command(*bed.session, R"({"type":"compact"})");
            if (compacted["success"].get<bool>()) {
                const auto usage = bed.session->agent()->context_usage();
                EXPECT_GT(compacted["data"]["contextTokens"].get<std::uint64_t>(), 0u);
                EXPECT_EQ(compacted["data"]["contextTokens"].get<std::uint64_t>(), usage.first);
            }
        }
    }
}

}  // namespace ralo_sdk::past_the_window_testing
