#include "ralo_coding/turn/account_failover.hpp"

#include "session_test_env.hpp"

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace ralo_coding::account_failover_testing {

using namespace ralo_ai::auth;
using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventStream;
using ralo_ai::types::AssistantMessage;

// A provider call that fails with a rate limit before any content while it
// holds the secret "k0", and answers with a reply otherwise.
struct FailoverFake {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> secrets = std::make_shared<std::vector<std::string>>();

    ralo_ai::stream::StreamFn fn() const {
        return [mu = mu, secrets = secrets](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                                            const ralo_ai::stream::StreamOptions& options) {
            const std::string secret = options.credential ? options.credential->secret : "";
            {
                std::lock_guard lock(*mu);
                secrets->push_back(secret);
            }
            auto [sink, stream] = EventStream::channel();
            sink.send(AssistantEvent::Start{AssistantMessage::empty("api", "pooled", "m")});
            auto message = AssistantMessage::empty("api", "pooled", "m");
            if (secret == "k0") {
                message.stop_reason = ralo_ai::types::StopReason::Error;
                message.error_message = "HTTP 429 Too Many Requests";
                sink.send(AssistantEvent::Error{ralo_ai::types::StopReason::Error, message});
            } else {
                message.stop_reason = ralo_ai::types::StopReason::Stop;
                sink.send(AssistantEvent::Done{ralo_ai::types::StopReason::Stop, message});
            }
            return std::move(stream);
        };
    }
};

ralo_ai::types::StopReason failover_outcome(const ralo_ai::stream::StreamFn& fn,
                                            std::optional<ResolvedCredential> credential) {
    ralo_ai::model::Model model;
    model.provider = "pooled";
    ralo_ai::stream::StreamOptions options;
    options.credential = std::move(credential);
    return ralo_runtime::block_on(fn(model, ralo_ai::types::Context{}, options).result()).stop_reason;
}

TEST(AccountFailover, SwitchesOnceInAPoolOfTwoAndNeverWithoutAPool) {
    session_testing::TempHome home;
    FailoverFake fake;
    auto switches = std::make_shared<std::vector<accounts::AccountSwitch>>();
    auto wrapped = account_failover::wrap(nullptr, fake.fn(), [switches](accounts::AccountSwitch change) {
        switches->push_back(std::move(change));
    });

    // No pool: the rate limit reaches the caller unchanged.
    EXPECT_EQ(failover_outcome(wrapped, ResolvedCredential{"k0", false}), ralo_ai::types::StopReason::Error);
    EXPECT_TRUE(switches->empty());

    const auto agent_dir = home.path() / ".ralo" / "agent";
    std::filesystem::create_directories(agent_dir);
    write_auth_file_at(agent_dir / "auth.json", AuthFile{{"pooled", AuthEntry{AuthEntry::ApiKey{"k0"}}}});
    accounts::AccountsFile pools;
    for (int i = 0; i < 2; ++i) {
        pools["pooled"].accounts.push_back(accounts::Account{
            "a" + std::to_string(i), AuthEntry{AuthEntry::ApiKey{"k" + std::to_string(i)}}, std::nullopt, 0});
    }
    accounts::write_accounts_at(agent_dir / "accounts.json", pools);

    // Without a credential the pool is not used.
    EXPECT_EQ(failover_outcome(wrapped, std::nullopt), ralo_ai::types::StopReason::Stop);
    EXPECT_TRUE(switches->empty());

    fake.secrets->clear();
    EXPECT_EQ(failover_outcome(wrapped, ResolvedCredential{"k0", false}), ralo_ai::types::StopReason::Stop);
    EXPECT_EQ(*fake.secrets, (std::vector<std::string>{"k0", "k1"}));
    ASSERT_EQ(switches->size(), 1u);
    EXPECT_EQ(switches->front().to, "a1");
}

}  // namespace ralo_coding::account_failover_testing
