/*
 * Lets a test run a sign-in or refresh flow end to end without contacting the real hosts. The
 * fixture's constructor changes process-wide HTTP and credential settings and its destructor
 * resets them; in between, a test queues replies on the server and inspects the requests it
 * recorded. The token helper builds access tokens whose payload a flow can read back.
 */
#pragma once

// A loopback HTTPS server answering for the built-in sign-in and token hosts
// of the credential code, with those hosts redirected to it, the OAuth
// client ids that this build leaves unset filled in, and a temporary home.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "env_home.hpp"
#include "ralo_ai/auth/testing.hpp"
#include "ralo_runtime/http_testing.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

namespace ralo_ai::auth_flow_testing {

// Goes both to the server's TLS settings and to the redirects, so a host added here gets both.
inline const std::vector<std::string> kFlowHosts = {
    "auth.openai.com", "console.anthropic.com", "auth.x.ai", "auth.kimi.com", "api.llama.com", "api2.cursor.sh",
    "api.github.com", "api.individual.githubcopilot.com", "api.ghe.example", "copilot-api.ghe.example",
    "api.proxy-host.example", "login.microsoftonline.com", "gateway.quarle.ai"};

class FlowTest : public ::testing::Test {
protected:
    FlowTest() : server(ralo_test::TlsConfig{kFlowHosts}) {
        for (const auto& host : kFlowHosts) ralo_runtime::testing::redirect_host(host, 443, "127.0.0.1", server.port());
        ralo_runtime::testing::trust_extra_ca_file(server.ca_file());
        // Comes before the overrides below, which it would otherwise undo.
        ralo_ai::auth::testing::reset();
        ralo_ai::auth::testing::override_client_id("OPENAI_CODEX_OAUTH_CLIENT_ID", "app_codexclientid000000000000");
        // "anthropic-client-id" in base64.
        ralo_ai::auth::testing::override_client_id("ANTHROPIC_OAUTH_CLIENT_ID_BASE64", "YW50aHJvcGljLWNsaWVudC1pZA==");
        ralo_ai::auth::testing::override_client_id("KIMI_CODE_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-00000000000k");
        ralo_ai::auth::testing::override_client_id("XAI_OAUTH_CLIENT_ID", "00000000-0000-4000-8000-00000000000x");
        ralo_ai::auth::testing::set_pause_unit(std::chrono::milliseconds(10));
        // Keys or hosts set on the developer's machine must not decide a result.
        for (const char* name : {"KIMI_CODE_OAUTH_HOST", "KIMI_OAUTH_HOST", "QUARLE_GATEWAY", "OPENAI_API_KEY",
                                 "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_OAUTH_TOKEN", "XAI_API_KEY",
                                 "GROQ_API_KEY", "GOOGLE_CLOUD_API_KEY", "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT",
                                 "QUARLE_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_AUTH_TOKEN"}) {
            home.env().unset(name);
        }
    }
    ~FlowTest() override {
        // Runs while the server member still exists; without it a later test could be sent to this
        // server's old port.
        ralo_runtime::testing::reset_http_overrides();
        ralo_ai::auth::testing::reset();
    }

    ralo_ai::testing::TempHome home;
    ralo_test::LoopbackServer server;
};

// A JSON Web Token whose payload is `payload` (unsigned, for tests).
inline std::string test_jwt(const std::string& payload) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out = "h.";
    uint32_t buffer = 0;
    int bits = 0;
    for (const char c : payload) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(buffer >> bits) & 63];
        }
    }
    // Left-over bits are padded with zeros on the right and no "=" is added: "{" is 01111011, so
    // the loop writes "e" (30) and the last two bits, 11, become 48, "w".
    if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
    return out + ".sig";
}

}  // namespace ralo_ai::auth_flow_testing
