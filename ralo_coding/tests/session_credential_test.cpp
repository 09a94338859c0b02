/*
 * Resolves credentials by provider name through a session built with both an explicit provider and
 * key pair and a registry loaded from a models file. The pair answers for its own provider, the
 * file's key for the provider it configures, and an unknown name gives no credential. Resolution
 * is asynchronous, so block_on runs each request to its end.
 */
#include "ralo_coding/session_runner.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"

#include "session_test_env.hpp"

#include <gtest/gtest.h>

namespace ralo_coding::session_credential_testing {

using namespace ralo_coding::session_runner;
using session::manager::SessionManager;
using Credential = std::optional<ralo_ai::stream::ResolvedCredential>;

TEST(SessionCredential, OverrideThenStoreAndConfiguredKeys) {
    session_testing::TempHome home;
    session_testing::write_text(
        home.path() / "models.json",
        R"({"providers":{"scripted":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions","apiKey":"k-file",)"
        R"("models":[{"id":"s-1"}]}}})");
    auto registry = std::make_shared<ralo_ai::registry::Registry>(
        ralo_ai::registry::Registry::load(home.path() / "models.json"));
    auto session = AgentSession::create(AgentSession::Parts{
        SessionManager::in_memory("/w"), registry, {}, {}, "", {}, ThinkingLevel::Off,
        std::make_pair(std::string("given"), std::string("k-option")), [](SessionEvent) {}, false});

    const auto given = ralo_runtime::block_on(session->resolve_credential("given"));
    EXPECT_EQ(given, Credential(ralo_ai::stream::ResolvedCredential{"k-option", false}));
    const auto from_file = ralo_runtime::block_on(session->resolve_credential("scripted"));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->secret, "k-file");
    // An empty optional is expected here, which differs from a credential whose secret is empty.
    EXPECT_EQ(ralo_runtime::block_on(session->resolve_credential("nothing-configured-here")), Credential());
}

}  // namespace ralo_coding::session_credential_testing
