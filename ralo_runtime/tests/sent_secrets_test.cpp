// The secrets read off a request as it leaves: which header values and
// which parts of a URL count as credentials, and which are plain words a
// server's answer may repeat.

#include "ralo_runtime/sent_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ralo_runtime {
namespace {

struct Case {
    const char* name;
    std::string url;
    Headers headers;
    std::vector<std::string> hidden;  // each must be gone from the text
    std::vector<std::string> kept;    // each must stay
};

TEST(SentSecrets, CredentialsOfTheHeadersAndTheUrl) {
    const std::string sig(64, 'c');
    const std::vector<Case> cases = {
        {"bearer and api keys by name",
         "https://h.test/v1",
         {{"Authorization", "Bearer tok-0123456789abcdef"},
          {"x-api-key", "key-0123456789abcdef"},
          {"x-goog-api-key", "gkey-0123456789abcd"},
          {"x-amz-security-token", "sess-0123456789abcdef"},
          {"X-Auth-Token", "gw-0123456789abcdef"},
          {"content-type", "application/json-plain"},
          {"anthropic-beta", "fine-grained-2025-05-14"},
          {"x-amz-date", "20261225T193600Z"}},
         {"tok-0123456789abcdef", "key-0123456789abcdef", "gkey-0123456789abcd", "sess-0123456789abcdef",
          "gw-0123456789abcdef"},
         {"application/json-plain", "fine-grained-2025-05-14", "20261225T193600Z", "Bearer"}},
        {"a signature hides its key id and signature, not its fixed words",
         "https://bedrock.test/model/m/converse-stream",
         {{"authorization", "AWS4-HMAC-SHA256 Credential=ASIAKEYID0123456789/20261225/us-east-1/bedrock/"
                            "aws4_request, SignedHeaders=host;x-amz-date, Signature=" + sig}},
         {"ASIAKEYID0123456789", sig},
         {"AWS4-HMAC-SHA256", "20261225/us-east-1/bedrock/aws4_request", "SignedHeaders=host;x-amz-date"}},
        {"login and query values of the URL",
         "https://user:pw-0123456789ab@h.test/v1/chat?key=qk-0123456789abc&token=a%2Fb%2B0123456789&alt=sse"
         "&api-version=2024-10-21-preview",
         {},
         {"pw-0123456789ab", "qk-0123456789abc", "a/b+0123456789", "a%2Fb%2B0123456789"},
         {"2024-10-21-preview", "user"}},
    };
    for (const auto& c : cases) {
        const SecretMask mask = sent_secrets(c.url, c.headers);
        std::string text = "said:";
        for (const auto& s : c.hidden) text += " " + s;
        for (const auto& s : c.kept) text += " " + s;
        const std::string shown = mask.apply(text);
        for (const auto& s : c.hidden) EXPECT_EQ(shown.find(s), std::string::npos) << c.name << ": " << s;
        for (const auto& s : c.kept) EXPECT_NE(shown.find(s), std::string::npos) << c.name << ": " << s;
    }
}

TEST(SentSecrets, AConfiguredUrlHidesTheTokensOfItsPath) {
    const std::vector<Case> cases = {
        {"a token as a path segment", "https://gw.test/t/tok0123456789abcdefXYZ/v1", {},
         {"tok0123456789abcdefXYZ"}, {"gw.test", "/t/", "/v1"}},
        {"names are not tokens, however long", "https://h.test/openai/deployments/my-long-deployment-name/v1beta",
         {}, {}, {"my-long-deployment-name", "v1beta", "deployments"}},
        {"a short segment with digits is no token", "https://h.test/api/v2024-01/x", {}, {}, {"v2024-01"}},
    };
    for (const auto& c : cases) {
        SecretMask configured;
        hide_configured_url_secrets(configured, c.url);
        SecretMask sent;
        hide_url_secrets(sent, c.url);
        const std::string text = "echo " + c.url;
        for (const auto& s : c.hidden) {
            EXPECT_EQ(configured.apply(text).find(s), std::string::npos) << c.name;
            // A path the API appended is never read for tokens.
            EXPECT_NE(sent.apply(text).find(s), std::string::npos) << c.name;
        }
        for (const auto& s : c.kept) EXPECT_NE(configured.apply(text).find(s), std::string::npos) << c.name << ": " << s;
    }
}

}  // namespace
}  // namespace ralo_runtime
