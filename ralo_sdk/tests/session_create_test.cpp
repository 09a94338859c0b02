/*
 * Runs sessions against a scripted mock provider and checks what they report to their user. In the
 * first test the subscription comes before the prompt, so the events drained afterwards cover the
 * run from agent_start to agent_settled. The second makes creation itself fail and compares the
 * short and the full text of the error.
 */
#include "sdk_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ralo_sdk::session_create_testing {

using namespace ralo_sdk::session;
using namespace ralo_sdk::test_support;

TEST(SessionCreate, PublishesEveryEventInItsJsonForm) {
    SdkHome home;
    mock::MockScript script{{{std::string("Hello")}}};
    auto provider = ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", script));
    auto session = Session::create(mock_options(provider));
    auto events = session->events();
    ralo_runtime::block_on(session->prompt_with(PromptArgs{"hi", {}, std::nullopt}));

    const auto all = drain_events(events);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front()["type"], "agent_start");
    EXPECT_EQ(all.back()["type"], "agent_settled");
    bool saw_update = false;
    bool saw_reply = false;
    for (const auto& e : all) {
        // The type has to be the first key of the object, not merely present in it.
        EXPECT_EQ(e.begin().key(), "type");
        if (e["type"] == "message_update") {
            saw_update = true;
            // Two keys, type and assistantMessageEvent: an update that also carried the whole
            // message would fail here.
            EXPECT_EQ(e.size(), 2u);
            EXPECT_TRUE(e["assistantMessageEvent"].contains("type"));
        }
        if (e["type"] == "message_end" && e["message"]["role"] == "assistant") {
            saw_reply = true;
            EXPECT_EQ(e["message"]["content"][0]["text"], "Hello");
        }
    }
    EXPECT_TRUE(saw_update);
    EXPECT_TRUE(saw_reply);
}

TEST(SessionCreate, BuildFailureIsAnSdkError) {
    SdkHome home;
    auto options = options::SessionOptions::make_default();
    options.cwd = home.dir.path() / "w";
    // Nothing writes none.json, so reading it gives the ENOENT text that closes the chain below.
    options.models_file = home.dir.path() / "none.json";
    options.model = "no-such-model-anywhere";
    try {
        Session::create(options);
        FAIL() << "created";
    } catch (const SdkError& e) {
        EXPECT_EQ(e.text(), "no model matches pattern 'no-such-model-anywhere'");
        // The models file that was skipped is the cause.
        EXPECT_EQ(e.chain(), "no model matches pattern 'no-such-model-anywhere': read models file " +
                                 options.models_file->string() + ": No such file or directory (os error 2)");
    }
}

}  // namespace ralo_sdk::session_create_testing
