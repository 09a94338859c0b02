// A server that refuses a call by repeating the request it got (its target
// and every header, as sent, inside a JSON document, or percent-encoded)
// gets none of the call's credentials into the failure, whatever their
// source: a key, a header of the models file, AWS keys and session tokens
// signing a Bedrock request, a Vertex access token, a URL's login, query
// or path token. The server's other words stay, and a secret that straddles
// the point where the text is shortened leaves no piece behind. A base URL
// with a query keeps it after the API's path, on every HTTP API.

#include "ralo_ai/aws/sigv4.hpp"
#include "ralo_ai/stream.hpp"
#include "adapter_calls.hpp"
#include "env_home.hpp"

#include "ralo_runtime/base64.hpp"
#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ralo_ai::sent_secrets_echo_test {
namespace {

using ralo_test::LoopbackServer;
using ralo_test::RecordedRequest;
using ralo_test::Reply;

constexpr std::string_view kWords = "refused-by-the-echoing-server";
// Any run of this many characters of a secret is a usable part of it.
constexpr std::size_t kPiece = 12;

// What the request was, as a server's debugging answer would dump it.
std::string dump(const RecordedRequest& r) {
    std::string out = r.method + " " + r.target + "\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\n";
    return out;
}

enum class Form { AsSent, InJson, Percent };

Reply echo(const RecordedRequest& r, Form form) {
    const std::string said = std::string(kWords) + ": ";
    switch (form) {
        case Form::AsSent:
            return Reply::text(403, said + dump(r));
        case Form::InJson:
            return Reply::json(403, ralo_runtime::json::to_compact(types::Json{{"message", said + dump(r)}}));
        case Form::Percent:
            return Reply::text(403, said + aws::uri_encode(dump(r), false));
    }
    return Reply(500);
}

// The first run of kPiece characters of `secret` that `text` holds.
std::optional<std::string> piece_in(std::string_view text, std::string_view secret) {
    for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
        if (text.find(secret.substr(at, kPiece)) != std::string_view::npos) return std::string(secret.substr(at, kPiece));
    }
    return std::nullopt;
}

model::Model model_of(std::string api, std::string base_url) {
    model::Model m = testing::completions_model(std::move(base_url));
    m.api = std::move(api);
    if (m.api == "google-generative-ai") m.provider = "google";
    if (m.api == "google-vertex") m.provider = "google-vertex";
    if (m.api == "bedrock-converse-stream") m.provider = "amazon-bedrock";
    if (m.api == "vesk-messages") m.provider = "quarle";
    return m;
}

stream::StreamOptions with_key(std::string secret) {
    stream::StreamOptions o;
    if (!secret.empty()) o.credential = stream::ResolvedCredential{std::move(secret), false};
    o.transport = stream::Transport::Sse;
    return o;
}

const std::vector<std::string> kHttpApis = {"openai-completions", "openai-responses",     "anthropic-messages",
                                            "google-generative-ai", "vesk-messages", "bedrock-converse-stream"};

// A home for calls of every API: a Vertex project and location, a Bedrock
// region, and nothing else of AWS.
struct CallHome {
    CallHome() {
        aws.home.env().set("AWS_REGION", "us-east-1");
        aws.home.env().set("GOOGLE_CLOUD_PROJECT", "proj");
        aws.home.env().set("GOOGLE_CLOUD_LOCATION", "us-east5");
        aws.home.env().unset("GCLOUD_PROJECT");
    }
    testing::AwsFreeHome aws;
};

TEST(SentSecretsEcho, NoSourceOfACredentialReachesTheFailure) {
    CallHome h;
    const std::string session_token = "IQoJb3JpZ2luX2VjE" + std::string(680, 'S') + "/Tok+en=";
    const std::string key_id = "ASIAECHOKEYID0001XYZ";
    const std::string secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    struct Source {
        const char* name;
        std::string api;
        std::string base_path;  // on the server; a login goes before the host
        std::string login;
        std::string key;        // the call's credential
        std::map<std::string, std::string> headers;
        std::function<void(testing::TempHome&)> setup;
        std::vector<std::string> secrets;  // none of it, nor any piece, may show
    };
    const auto aws_env = [&](testing::TempHome& home) {
        home.env().set("AWS_ACCESS_KEY_ID", key_id);
        home.env().set("AWS_SECRET_ACCESS_KEY", secret_key);
        home.env().set("AWS_SESSION_TOKEN", session_token);
    };
    const auto aws_file = [&](const char* profile) {
        return [&, profile](testing::TempHome& home) {
            home.write(".aws/credentials", fmt::format("[{}]\naws_access_key_id={}\naws_secret_access_key={}\n"
                                                       "aws_session_token={}\n",
                                                       profile, key_id, secret_key, session_token));
            if (std::string_view(profile) != "default") home.env().set("AWS_PROFILE", profile);
        };
    };
    const std::vector<Source> sources = {
        {"models-file header", "openai-completions", "/v1", "", "sk-echo-key-0123456789",
         {{"X-Gateway-Auth", "gwh-HEADERsecret-0123456789"}}, {}, {"sk-echo-key-0123456789", "gwh-HEADERsecret-0123456789"}},
        {"AWS keys from the environment", "bedrock-converse-stream", "/br", "", "", {}, aws_env,
         {session_token, key_id, secret_key}},
        {"AWS keys from the credentials file", "bedrock-converse-stream", "/br", "", "", {}, aws_file("default"),
         {session_token, key_id, secret_key}},
        {"AWS keys of a profile", "bedrock-converse-stream", "/br", "", "", {}, aws_file("work"),
         {session_token, key_id, secret_key}},
        {"Vertex application-default access token", "google-vertex", "/vx", "", "vertex-oauth:ya29.ADC-token-0123456789",
         {}, {}, {"ya29.ADC-token-0123456789"}},
        {"URL login", "anthropic-messages", "/a", "gwuser:gwpass-LOGIN-0123456789@", "sk-ant-echo-0123456789",
         {}, {}, {ralo_runtime::base64_encode("gwuser:gwpass-LOGIN-0123456789"), "gwpass-LOGIN-0123456789",
                  "sk-ant-echo-0123456789"}},
    };
    std::vector<Source> all = sources;
    for (const auto& api : kHttpApis) {
        all.push_back({"query token", api, "/q?key=qk-QUERYtoken-0123456789", "", "sk-q-0123456789abcdef", {},
                       {}, {"qk-QUERYtoken-0123456789", "sk-q-0123456789abcdef"}});
        all.push_back({"path token", api, "/gw/pt0123456789PATHtokenXYZ/v1", "", "sk-p-0123456789abcdef", {}, {},
                       {"pt0123456789PATHtokenXYZ", "sk-p-0123456789abcdef"}});
    }
    for (const auto& s : all) {
        for (const Form form : {Form::AsSent, Form::InJson, Form::Percent}) {
            testing::TempHome& home = h.aws.home;
            for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"}) {
                home.env().unset(name);
            }
            std::filesystem::remove_all(home.path() / ".aws");
            if (s.setup) s.setup(home);
            LoopbackServer server;
            server.set_handler([form](const RecordedRequest& r) { return echo(r, form); });
            std::string base = server.url(s.base_path);
            if (!s.login.empty()) base.insert(base.find("://") + 3, s.login);
            model::Model m = model_of(s.api, base);
            m.headers = s.headers;
            const auto r = testing::collect(stream::stream_simple(m, {}, with_key(s.key)));
            const std::string where = fmt::format("{} ({}, form {})", s.name, s.api, static_cast<int>(form));
            ASSERT_EQ(server.requests().size(), 1U) << where;
            // The request did carry each secret (but the one never sent).
            const std::string sent = dump(server.requests()[0]);
            ASSERT_TRUE(r.final && r.final->error_message) << where;
            const std::string& text = *r.final->error_message;
            EXPECT_NE(text.find(kWords), std::string::npos) << where << ": " << text;
            for (const auto& secret : s.secrets) {
                EXPECT_EQ(piece_in(text, secret), std::nullopt) << where << ": " << text;
            }
            // The echo did hold what it is checked for.
            EXPECT_NE(sent.find(s.secrets.front()), std::string::npos) << where << ": " << sent;
        }
    }
}

TEST(SentSecretsEcho, ASecretAcrossTheShorteningLeavesNoPiece) {
    CallHome h;
    const std::string key = "sk-cut-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (const std::string api : {"openai-completions", "bedrock-converse-stream", "vesk-messages"}) {
        for (std::size_t before = 600 - key.size() - 4; before <= 604; ++before) {
            LoopbackServer server;
            const std::string body = std::string(kWords) + std::string(before - kWords.size(), '.') + key + " tail";
            server.set_handler([&](const RecordedRequest&) { return Reply::text(400, body); });
            const auto r = testing::collect(stream::stream_simple(model_of(api, server.url("/v1")), {}, with_key(key)));
            ASSERT_TRUE(r.final && r.final->error_message) << api << " " << before;
            const std::string& text = *r.final->error_message;
            EXPECT_EQ(piece_in(text, key), std::nullopt) << api << " at " << before << ": " << text;
            EXPECT_NE(text.find(kWords), std::string::npos) << api << " at " << before;
        }
    }
}

TEST(SentSecretsEcho, ABaseUrlKeepsItsQueryAfterTheApiPath) {
    CallHome h;
    struct Case {
        std::string api;
        std::string target;  // as the server saw it
    };
    const std::vector<Case> cases = {
        {"openai-completions", "/gw/chat/completions?key=K-123&v=2"},
        {"openai-responses", "/gw/responses?key=K-123&v=2"},
        {"anthropic-messages", "/gw/v1/messages?key=K-123&v=2"},
        {"google-generative-ai", "/gw/models/m-1:streamGenerateContent?alt=sse&key=K-123&v=2"},
        {"google-vertex",
         "/gw/v1/projects/proj/locations/us-east5/publishers/google/models/m-1:streamGenerateContent?alt=sse&key=K-123&v=2"},
        {"vesk-messages", "/gw/messages?key=K-123&v=2"},
        {"bedrock-converse-stream", "/gw/model/m-1/converse-stream?key=K-123&v=2"},
    };
    for (const auto& c : cases) {
        for (const char* base : {"/gw?key=K-123&v=2", "/gw/?key=K-123&v=2", "/gw/?key=K-123&v=2#part"}) {
            LoopbackServer server;
            server.set_handler([](const RecordedRequest&) { return Reply::text(404, "no such route"); });
            (void)testing::collect(stream::stream_simple(model_of(c.api, server.url(base)), {},
                                                         with_key(c.api == "google-vertex" ? "vertex-oauth:tok-1234567890" : "sk-url-0123456789")));
            ASSERT_EQ(server.requests().size(), 1U) << c.api << " " << base;
            EXPECT_EQ(server.requests()[0].target, c.target) << c.api << " " << base;
        }
    }
}

}  // namespace
}  // namespace ralo_ai::sent_secrets_echo_test
