/*
 * Checks a scripted mock provider from the engine's side, by sending it real requests and
 * comparing what the engine understood with what the script said. The model is found through the
 * catalog the mock provides, two requests are streamed one after the other, and the requests the
 * mock recorded are then used to check the token counts.
 */
#include "ralo_sdk/mock.hpp"

#include "ralo_ai/registry.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ralo_sdk::mock_adapter_testing {

using namespace ralo_sdk::mock;
using ralo_ai::types::ContentBlock;

using MockAdapterHome = ralo_runtime::testing::ScopedHome;

// The engine's own chat-completions adapter reads the mock's replies: text
// chunks joined, tool calls with parsed arguments, the usage counted.
TEST(MockWithAdapter, RepliesReadByTheEngine) {
    MockAdapterHome home;
    // Each inner list is one reply, handed out in request order: the first holds a text and a tool
    // call, the second only a text.
    MockScript script{{{std::string("Hello there"), MockToolCall{"call-1", "read", Json::object({{"path", "a.txt"}})}},
                       {std::string("done")}}};
    auto provider = ralo_runtime::block_on(MockProvider::start(home.dir.path() / "mock", script));
    const auto registry = ralo_ai::registry::Registry::load(provider.catalog_path());
    const auto resolved = registry.resolve("mock-1", std::string_view("mock"));
    // Must stop the test here on failure, since the next line reads the result; model then refers
    // into resolved, which has to outlive both requests.
    ASSERT_TRUE(resolved);
    const ralo_ai::model::Model& model = resolved->first;
    EXPECT_EQ(model.base_url, provider.base_url());

    ralo_ai::types::Context context;
    context.system_prompt = "be brief";
    context.messages.push_back(ralo_ai::types::UserMessage{ralo_ai::types::UserContent("hi"), 0});
    ralo_ai::stream::StreamOptions options;
    options.credential = ralo_ai::stream::ResolvedCredential{"stub-val", true};

    auto first = ralo_runtime::block_on(ralo_ai::stream::stream_simple(model, context, options).result());
    ASSERT_EQ(first.stop_reason, ralo_ai::types::StopReason::ToolUse) << first.error_message.value_or("");
    EXPECT_EQ(first.text(), "Hello there");
    ASSERT_EQ(first.content.size(), 2u);
    // The call follows the joined text, so it is block 1. A block of another kind gives null,
    // hence the check before the fields are read.
    const auto* call = first.content[1].get_if<ContentBlock::ToolCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, "call-1");
    EXPECT_EQ(call->name, "read");
    EXPECT_EQ(ralo_runtime::json::to_compact(call->arguments), R"({"path":"a.txt"})");
    // The bytes add up as 11 for the text, 4 for the name and 16 for the compact arguments.
    EXPECT_EQ(first.usage.output, 8u);  // "Hello there", read and {"path":"a.txt"}: 31 bytes
    EXPECT_EQ(first.usage.cache_read, 0u);  // the script asks for no cache fields
    EXPECT_FALSE(first.usage.cache_read_available);

    // The same context is sent again, so the different reply comes from the script moving on to
    // its next turn.
    auto second = ralo_runtime::block_on(ralo_ai::stream::stream_simple(model, context, options).result());
    EXPECT_EQ(second.stop_reason, ralo_ai::types::StopReason::Stop);
    EXPECT_EQ(second.text(), "done");

    const auto recorded = provider.requests();
    // One record for each stream call, so neither was sent twice.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["model"], "mock-1");
    // The prompt counted is what the request held: "be brief", "hi" and their roles at least.
    EXPECT_EQ(first.usage.input, tokens_of_bytes(request_text_bytes(ralo_runtime::json::to_compact(recorded[0]))));
    // A lower bound that does not rest on request_text_bytes: 8 + 6 + 2 + 4 = 20 bytes.
    EXPECT_GE(first.usage.input, tokens_of_bytes(std::string_view("be briefsystemhiuser").size()));
}

}  // namespace ralo_sdk::mock_adapter_testing
