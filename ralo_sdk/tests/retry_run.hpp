#pragma once

// One prompt through a session whose model calls go to the loopback fake of
// one API, which answers the first call as a test asks and every later one
// with the API's whole reply; what the retry loop asked to wait is recorded
// instead of spent, with the moment it asked.

#include "cut_reply_adapters.hpp"
#include "sdk_test_support.hpp"

#include "ralo_ai/tests/env_home.hpp"
#include "ralo_ai/tests/stream_events.hpp"
#include "ralo_ai/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ralo_sdk::cut_reply_testing {

using ralo_ai::types::StopReason;
using ralo_coding::session_runner::AgentMessage;

struct Outcome {
    std::size_t requests = 0;
    std::vector<std::string> bodies;
    std::vector<AgentMessage> messages;
    bool wrote = false;                // the cut call's file exists
    std::vector<std::uint64_t> waits;  // each retry's wait, in milliseconds
    // When the retry loop asked for each wait, in Unix milliseconds on the
    // clock the adapters read a date's distance on: the wait starts no
    // earlier, so the retry goes out no earlier than this plus the wait.
    std::vector<std::int64_t> asked_at_ms;
};

// The waits a session's retry loop asks for, and when it asked.
class WaitLog {
public:
    void add(std::chrono::milliseconds wait) {
        const std::int64_t now = ralo_ai::types::now_millis();
        std::lock_guard lock(mu_);
        waits_.push_back(static_cast<std::uint64_t>(wait.count()));
        asked_at_.push_back(now);
    }
    std::vector<std::uint64_t> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }
    std::vector<std::int64_t> asked_at() const {
        std::lock_guard lock(mu_);
        return asked_at_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::uint64_t> waits_;
    std::vector<std::int64_t> asked_at_;
};

inline ralo_runtime::Task<bool> waited() { co_return true; }

inline ralo_coding::settings::RetrySettings quick_retries(bool enabled = true) {
    ralo_coding::settings::RetrySettings retry;
    retry.enabled = enabled;
    retry.max_retries = 3;
    retry.base_delay_ms = 1;
    return retry;
}

// A session whose calls go through `adapter` to a fake that answers the
// first with `first` and every later one with the adapter's whole reply.
inline Outcome prompt_through(const Adapter& adapter, ralo_test::Reply first,
                              const ralo_coding::settings::RetrySettings& retry) {
    ralo_ai::testing::AwsFreeHome home;
    for (const auto& [name, value] : adapter.variables) home.home.env().set(name, value);
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.home.path() / "mock", {{{std::string("x")}}}));
    ralo_test::LoopbackServer server;
    server.enqueue(std::move(first));
    server.set_handler([&adapter](const ralo_test::RecordedRequest&) {
        auto r = head(adapter);
        r.chunked().chunk(adapter.whole());
        return r;
    });
    auto model = ralo_ai::testing::completions_model(server.url(adapter.path), adapter.provider);
    model.api = adapter.api;

    auto options = test_support::mock_options(provider);
    ralo_coding::settings::Settings settings;
    settings.retry = retry;
    options.settings = settings;
    options.stream_fn = ralo_ai::stream::StreamFn(
        [model](const ralo_ai::model::Model&, const ralo_ai::types::Context& context,
                const ralo_ai::stream::StreamOptions& given) -> ralo_ai::event::EventStream {
            auto call = given;
            call.credential = ralo_ai::stream::ResolvedCredential{"test-key", false};
            call.transport = ralo_ai::stream::Transport::Sse;
            return ralo_ai::stream::stream_simple(model, context, call);
        });
    auto session = session::Session::create(options);
    auto log = std::make_shared<WaitLog>();
    session->agent()->set_retry_wait([log](std::chrono::milliseconds wait, ralo_runtime::CancellationToken) {
        log->add(wait);
        return waited();
    });
    ralo_runtime::block_on(session->prompt_with(session::PromptArgs{"Write x.txt", {}, std::nullopt}));

    Outcome out;
    for (const auto& r : server.requests()) out.bodies.push_back(r.body);
    out.requests = out.bodies.size();
    out.messages = session->agent()->with_manager([](auto& m) { return m.build_session_context().messages; });
    out.wrote = std::filesystem::exists(options.cwd / "x.txt");
    out.waits = log->waits();
    out.asked_at_ms = log->asked_at();
    session->close();
    return out;
}

inline Outcome prompt_through(const Adapter& adapter, ralo_test::Reply first, bool auto_retry) {
    return prompt_through(adapter, std::move(first), quick_retries(auto_retry));
}

// The turn ended with the whole reply after exactly `requests` calls; no
// call of the cut reply ran, and nothing of it went back to the model.
inline void expect_finished_after(const Outcome& out, std::size_t requests) {
    EXPECT_EQ(out.requests, requests);
    ASSERT_FALSE(out.messages.empty());
    const auto* last = out.messages.back().get_if<AgentMessage::Assistant>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->stop_reason, StopReason::Stop) << last->error_message.value_or("");
    EXPECT_EQ(last->text(), "Done.");
    for (const auto& m : out.messages) EXPECT_EQ(m.get_if<AgentMessage::ToolResult>(), nullptr);
    EXPECT_FALSE(out.wrote);
    for (std::size_t i = 1; i < out.bodies.size(); ++i) EXPECT_EQ(out.bodies[i].find(kCutText), std::string::npos);
}

// The turn ended as an error after one call; its text, when the turn ended
// so.
inline std::string expect_failed_once(const Outcome& out) {
    EXPECT_EQ(out.requests, 1u);
    if (out.messages.empty()) {
        ADD_FAILURE() << "no messages";
        return {};
    }
    const auto* last = out.messages.back().get_if<AgentMessage::Assistant>();
    if (last == nullptr) {
        ADD_FAILURE() << "the last message is not a reply";
        return {};
    }
    EXPECT_EQ(last->stop_reason, StopReason::Error);
    EXPECT_FALSE(out.wrote);
    return last->error_message.value_or("");
}

}  // namespace ralo_sdk::cut_reply_testing
