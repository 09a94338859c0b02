// Local credential resolution and the questions about stored credentials:
// the order of the sources, bearer marking, the Azure resolver and the
// Google application-default check.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/auth/azure.hpp"
#include "ralo_ai/auth/queries.hpp"

namespace auth_local_test {
namespace {

using namespace ralo_ai::auth;
using ralo_ai::testing::TempHome;

// Starts each test without the variables that could supply a credential, so that a result comes
// from what the test itself stores, sets or configures.
class LocalResolution : public ::testing::Test {
protected:
    LocalResolution() {
        for (const char* name : {"OPENAI_API_KEY", "SNOWFLAKE_PAT", "SNOWFLAKE_TOKEN", "GOOGLE_CLOUD_API_KEY",
                                 "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT", "GOOGLE_APPLICATION_CREDENTIALS",
                                 "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_AUTH_TOKEN", "ANTHROPIC_AUTH_TOKEN",
                                 "ANTHROPIC_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "CURSOR_ACCESS_TOKEN", "MY_KEY"}) {
            home.env().unset(name);
        }
    }
    // Replaces the whole credential file, so entries of an earlier call do not linger.
    void store(const std::string& json) { home.write(".ralo/agent/auth.json", json); }
    TempHome home;
};

// Returns an optional so that it compares directly with the resolver's result, in which an empty
// secret and no credential at all are different answers.
std::optional<ResolvedCredential> cred(std::string secret, bool bearer) {
    return ResolvedCredential{std::move(secret), bearer};
}

TEST_F(LocalResolution, SourcesInOrder) {
    struct Case {
        std::string name;
        std::string stored;                                    // auth.json text
        std::vector<std::pair<std::string, std::string>> env;  // variables set
        // Last source in the order; a text that starts with "$" names an environment variable.
        ConfiguredKeys configured;
        std::string provider;
        std::optional<ResolvedCredential> want;
    };
    // The rows show that a stored entry wins even when its key is empty, while an empty
    // environment variable is passed over: SNOWFLAKE_PAT set to "" gives way to SNOWFLAKE_TOKEN.
    // The bearer mark follows from a stored OAuth entry or from the provider, as with
    // snowflake-cortex. Local resolution does not refresh, so the token with expiry 1 is returned
    // as it is.
    const std::vector<Case> cases = {
        {"stored empty key beats env", R"({"openai": ""})", {{"OPENAI_API_KEY", "env"}}, {}, "openai", cred("", false)},
        {"stored detailed key", R"({"openai": {"key": "k", "env": {"A": "b"}}})", {}, {}, "openai", cred("k", false)},
        {"stored expired oauth is bearer",
         R"({"openai": {"type": "oauth", "access": "tok", "refresh": "r", "expires": 1}})",
         {{"OPENAI_API_KEY", "env"}}, {}, "openai", cred("tok", true)},
        {"bearer provider key", R"({"snowflake-cortex": "pat"})", {}, {}, "snowflake-cortex", cred("pat", true)},
        {"env of a single space counts", "{}", {{"OPENAI_API_KEY", " "}}, {}, "openai", cred(" ", false)},
        {"empty env is skipped for the next name", "{}", {{"SNOWFLAKE_PAT", ""}, {"SNOWFLAKE_TOKEN", "t"}}, {},
         "snowflake-cortex", cred("t", true)},
        {"configured $VAR unset", "{}", {}, {{"openai", "$MY_KEY"}}, "openai", std::nullopt},
        {"configured $VAR set", "{}", {{"MY_KEY", "v"}}, {{"openai", "$MY_KEY"}}, "openai", cred("v", false)},
        {"configured lone $", "{}", {}, {{"openai", "$"}}, "openai", std::nullopt},
        {"configured empty text", "{}", {}, {{"openai", ""}}, "openai", cred("", false)},
        {"nothing", "{}", {}, {}, "openai", std::nullopt},
        {"unreadable file counts as empty", "{not json", {{"OPENAI_API_KEY", "env"}}, {}, "openai",
         cred("env", false)},
    };
    for (const auto& c : cases) {
        store(c.stored);
        // Lives for one row, so its variables are gone before the next; otherwise OPENAI_API_KEY
        // from the first row would answer in the row "nothing".
        ralo_ai::testing::ScopedEnv env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(resolve_credential_local(c.provider, c.configured), c.want) << c.name;
    }
}

TEST_F(LocalResolution, GoogleApplicationDefaultCredentials) {
    store("{}");
    const ConfiguredKeys configured{{"google-vertex", "cfg"}};
    // With no location, project or credentials file yet, the configured key is used.
    EXPECT_EQ(resolve_credential_local("google-vertex", configured), cred("cfg", false));
    home.env().set("GOOGLE_CLOUD_LOCATION", "us-central1");
    // The project may come from the env map stored with the provider's key
    // only when there is such a key; here it comes from the environment.
    home.env().set("GCLOUD_PROJECT", "p");
    // Project and location alone do not count; the answer turns true only when the file appears.
    EXPECT_FALSE(has_google_application_credentials());
    home.write(".config/gcloud/application_default_credentials.json", "{}");
    EXPECT_TRUE(has_google_application_credentials());
    // Once file, project and location are all there, the marker takes precedence over the
    // configured key "cfg". It is a placeholder text, not a token.
    EXPECT_EQ(resolve_credential_local("google-vertex", configured),
              cred("google-application-default-credentials", false));
    // An explicit but empty path does not fall back to the home file.
    home.env().set("GOOGLE_APPLICATION_CREDENTIALS", "");
    EXPECT_FALSE(has_google_application_credentials());
    // The path exists, but a directory does not count as a credentials file.
    home.env().set("GOOGLE_APPLICATION_CREDENTIALS", home.path().string());  // a directory
    EXPECT_FALSE(has_google_application_credentials());
}

TEST_F(LocalResolution, KindsModelIdsAndTokenQuestions) {
    // The text "azure-entra-id" appears three times on purpose: it selects Entra only in the
    // detailed form and only under the Azure provider. Elsewhere it is an ordinary API key.
    store(R"({
      "anthropic": {"type": "oauth", "access": "at", "refresh": "r", "expires": 1, "availableModelIds": []},
      "azure-openai-responses": {"key": "azure-entra-id"},
      "other": {"key": "azure-entra-id"},
      "openai": "azure-entra-id"
    })");
    EXPECT_EQ(stored_auth_kind("anthropic"), StoredAuthKind::OAuth);
    EXPECT_EQ(stored_auth_kind("azure-openai-responses"), StoredAuthKind::AzureEntraId);
    EXPECT_EQ(stored_auth_kind("other"), StoredAuthKind::ApiKey);
    EXPECT_EQ(stored_auth_kind("openai"), StoredAuthKind::ApiKey);
    EXPECT_EQ(stored_auth_kind("none"), std::nullopt);
    // An empty stored list comes back as an empty vector, which is not the same as nullopt, the
    // answer for an entry that has no list.
    EXPECT_EQ(stored_oauth_model_ids("anthropic"), std::vector<std::string>{});
    EXPECT_EQ(stored_oauth_model_ids("openai"), std::nullopt);

    // The stored token is recognised by its text although its expiry has long passed. For
    // Anthropic an OAuth token and a bearer token are separate kinds, so the next check is false.
    EXPECT_TRUE(is_oauth_access_token("anthropic", "at"));
    EXPECT_FALSE(is_bearer_access_token("anthropic", "at"));
    home.env().set("ANTHROPIC_AUTH_TOKEN", "bt");
    EXPECT_TRUE(is_bearer_access_token("anthropic", "bt"));
    home.env().set("ANTHROPIC_OAUTH_TOKEN", "ot");
    EXPECT_TRUE(is_oauth_access_token("anthropic", "ot"));
    home.env().set("CURSOR_ACCESS_TOKEN", "ct");
    EXPECT_TRUE(is_bearer_access_token("cursor", "ct"));
    // For Cursor the text must match the known token; for the gateway below, a text that no source
    // holds is still accepted.
    EXPECT_FALSE(is_bearer_access_token("cursor", "other"));
    EXPECT_TRUE(is_bearer_access_token("databricks-unity-gateway", "anything"));
}

TEST_F(LocalResolution, AzureResolver) {
    const ConfiguredKeys none;
    store(R"({"azure-openai-responses": {"key": "azure-entra-id"}})");
    home.env().set("AZURE_OPENAI_API_KEY", "envkey");
    // An Entra entry needs a token that local resolution does not fetch, so the answer is nullopt.
    // It does not fall through to the API key in the environment, which would quietly change the
    // identity in use.
    EXPECT_EQ(azure::resolve_local(none), std::nullopt);
    EXPECT_EQ(resolve_credential_local("azure-openai-responses", none), std::nullopt);
    store(R"({"azure-openai-responses": "azure-entra-id"})");
    // Written as a plain string, the same text is a key and is returned unchanged.
    EXPECT_EQ(azure::resolve_local(none), cred("azure-entra-id", false));
    store(R"({"azure-openai-responses": {"type": "oauth", "access": "a", "refresh": "r", "expires": 1}})");
    EXPECT_EQ(azure::resolve_local(none), cred("a", true));

    store("{}");
    // The empty variable is passed over, which lets the token variable answer, and that one is
    // marked as bearer.
    home.env().set("AZURE_OPENAI_API_KEY", "");
    home.env().set("AZURE_OPENAI_AUTH_TOKEN", "tok");
    EXPECT_EQ(azure::resolve_local(none), cred("tok", true));
    // Must go before the configured keys are tried, since the environment comes ahead of them.
    home.env().unset("AZURE_OPENAI_AUTH_TOKEN");
    home.env().set("MY_KEY", "v");
    EXPECT_EQ(azure::resolve_local({{"azure-openai-responses", "$MY_KEY"}}), cred("v", false));
    // A reference to an unset variable yields no credential, whereas the empty configured text
    // below yields an empty one.
    EXPECT_EQ(azure::resolve_local({{"azure-openai-responses", "$UNSET_NAME_X"}}), std::nullopt);
    EXPECT_EQ(azure::resolve_local({{"azure-openai-responses", ""}}), cred("", false));
}

}  // namespace
}  // namespace auth_local_test
