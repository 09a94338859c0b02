// The checks of the remote compaction entry point that come before any
// request: eligibility first, then the credential, then the account id a
// ChatGPT token must carry.

#include "ralo_ai/api/openai_compaction.hpp"
#include "env_home.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace ralo_ai::api::openai_compaction::compaction_entry_testing {

// Runs compact() on a one-message conversation and returns the outcome as a string, so the table
// test can compare refusals as plain text. The model and the optional secret come from a table
// row; without a secret the options carry no credential at all. Arguments go to the coroutine as
// parameters, not captures, because its frame then owns them. A thrown exception becomes its
// error_chain text, and a normal end gives "no failure", which no row expects.
std::string compaction_entry_failure(model::Model model, std::optional<std::string> secret) {
    stream::StreamOptions options;
    if (secret) options.credential = stream::ResolvedCredential{*secret, false};
    types::Context context;
    context.messages.push_back(types::UserMessage{types::UserContent("hi"), 1});
    return ralo_runtime::block_on([](model::Model m, types::Context c, stream::StreamOptions o) -> ralo_runtime::Task<std::string> {
        try {
            auto run = compact(std::move(m), std::move(c), std::move(o));
            co_await std::move(run);
        } catch (const std::exception& e) {
            co_return ralo_runtime::error_chain(e);
        }
        co_return std::string("no failure");
    }(std::move(model), std::move(context), std::move(options)));
}

TEST(RemoteCompactionEntry, RefusalsBeforeAnyRequest) {
    ralo_ai::testing::TempHome home;
    // Keeps a CODEX_HOME set in the developer's shell from reaching the code under test.
    home.env().unset("CODEX_HOME");
    struct Case {
        const char* name;
        const char* provider;
        const char* api;
        const char* base_url;
        std::optional<std::string> secret;
        const char* error;
    };
    // The first row breaks two rules at once, an unsupported host and no key; expecting the
    // support error pins the order of the checks. In the third, the capitals in the host must not
    // fail the gate, or the key error would never appear.
    const Case cases[] = {
        {"codex provider on another host, no key", "openai-codex", "openai-codex-responses",
         "http://127.0.0.1:9/backend-api", std::nullopt, "remote compaction is not supported for this model"},
        {"completions api", "openai", "openai-completions", "https://api.openai.com/v1", std::string("sk"),
         "remote compaction is not supported for this model"},
        {"official host without a key", "openai", "openai-responses", "https://API.openai.com/v1", std::nullopt,
         "OpenAI remote compaction needs an API key"},
        {"empty base URL counts as official", "openai", "openai-responses", "  ", std::nullopt,
         "OpenAI remote compaction needs an API key"},
        {"ChatGPT token without an account id", "openai-codex", "openai-codex-responses",
         "https://chatgpt.com/backend-api", std::string("not-a-jwt"), "OpenAI Codex access token has no account ID"},
    };
    for (const auto& c : cases) {
        model::Model m;
        m.id = "m";
        m.provider = c.provider;
        m.api = c.api;
        m.base_url = c.base_url;
        EXPECT_EQ(compaction_entry_failure(m, c.secret), c.error) << c.name;
    }
}

}  // namespace ralo_ai::api::openai_compaction::compaction_entry_testing
