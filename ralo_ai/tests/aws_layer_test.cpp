// The small AWS layer under the Bedrock adapter: event-stream frames,
// request signing and the credential chain.

#include "ralo_ai/aws/config.hpp"
#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_ai/aws/sigv4.hpp"

#include "env_home.hpp"

#include "ralo_runtime/error.hpp"

#include <gtest/gtest.h>

namespace aws_layer_test {
namespace {

using namespace ralo_ai::aws;

// Builds one complete event frame with the encoder under test. The `:event-type` header goes in
// before `:message-type`, and the chunking test relies on that order when it looks at
// `headers[1]`.
std::string frame(std::string_view type, std::string_view payload) {
    return encode_event_message({{":event-type", std::string(type)}, {":message-type", "event"}}, payload);
}

// Overwrites four bytes at `at`, most significant first: 16777217 becomes 01 00 00 01. It never
// grows the string, so the caller must already have made room for `at + 4` bytes.
void put32_at(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// Feeds everything in one go and drains the decoder, so an error thrown by either `feed` or `next`
// is caught. An empty result means only that nothing was thrown; input that stops in mid-frame
// gives the same.
std::string decode_error(const std::string& bytes) {
    EventStreamDecoder d;
    try {
        d.feed(bytes);
        while (d.next()) {
        }
    } catch (const ralo_runtime::Error& e) {
        return e.what();
    }
    return "";
}

TEST(AwsEventStream, Crc32MatchesTheStandardCheckValue) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32(""), 0U);
    // The second argument carries on from an earlier checksum, so checking the text in two pieces
    // gives the value of the whole.
    EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926U);
}

TEST(AwsEventStream, FramesSurviveAnyChunkingAndKeepHeaderOrder) {
    // The frames cover a JSON payload, an empty one, and one far larger than the 4096-byte step,
    // which therefore has to be put together from many feeds.
    const std::string bytes = frame("messageStart", R"({"role":"assistant"})") + frame("metadata", "") +
                              frame("contentBlockDelta", std::string(70000, 'x'));
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
        EventStreamDecoder d;
        std::vector<EventMessage> got;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            // One chunk may complete no frame, or several: with a step of `bytes.size()` all three
            // arrive in a single feed. Hence the inner loop runs until the decoder has nothing
            // more to give.
            d.feed(std::string_view(bytes).substr(at, step));
            while (auto m = d.next()) got.push_back(std::move(*m));
        }
        ASSERT_EQ(got.size(), 3U) << step;
        EXPECT_FALSE(d.has_partial());
        EXPECT_EQ(got[0].header(":event-type"), "messageStart");
        EXPECT_EQ(got[0].headers[1].first, ":message-type");
        EXPECT_EQ(got[0].payload, R"({"role":"assistant"})");
        EXPECT_EQ(got[1].payload, "");
        EXPECT_EQ(got[2].payload.size(), 70000U);
    }
}

TEST(AwsEventStream, HeadersOfEveryValueTypeAreSkippedOrKept) {
    // bool true, bool false, byte, short, int, long, bytes, timestamp, uuid,
    // then a string: only the byte array and the string are kept.
    std::string h;
    // Writes a header up to its type: a length byte, the name, then the type byte. The caller must
    // append the value right after, in the size that type calls for.
    auto name = [&](std::string_view n, char type) {
        h.push_back(static_cast<char>(n.size()));
        h += n;
        h.push_back(type);
    };
    // The two booleans have their value in the type byte itself, so no value bytes follow.
    name("t", 0);
    name("f", 1);
    name("b", 2), h += std::string(1, 'x');
    name("s", 3), h += std::string(2, 'x');
    name("i", 4), h += std::string(4, 'x');
    name("l", 5), h += std::string(8, 'x');
    // A byte array has a two-byte length before its data. The explicit size of 4 is needed because
    // the literal starts with a zero byte, which would otherwise end the string at once.
    name("a", 6), h += std::string("\x00\x02hi", 4);
    name("d", 8), h += std::string(8, 'x');
    name("u", 9), h += std::string(16, 'x');
    name(":event-type", 7), h += std::string("\x00\x04stop", 6);
    std::string out(12, '\0');
    // The 16 is the 12-byte prelude plus the 4-byte checksum at the end, and the 3 is the payload
    // `abc`. The headers here take 89 bytes, so the total is 108.
    put32_at(out, 0, static_cast<std::uint32_t>(16 + h.size() + 3));
    put32_at(out, 4, static_cast<std::uint32_t>(h.size()));
    // This checksum covers the two lengths just written, so it has to come after both.
    put32_at(out, 8, crc32(out.substr(0, 8)));
    out += h + "abc";
    out += std::string(4, '\0');
    // The last checksum covers all bytes before it, the prelude checksum included, so it is filled
    // in once everything else is in place.
    put32_at(out, out.size() - 4, crc32(std::string_view(out).substr(0, out.size() - 4)));
    EventStreamDecoder d;
    d.feed(out);
    auto m = d.next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->headers.size(), 2U);
    EXPECT_EQ(m->headers[0], (std::pair<std::string, std::string>{"a", "hi"}));
    EXPECT_EQ(m->header(":event-type"), "stop");
    EXPECT_EQ(m->payload, "abc");
}

TEST(AwsEventStream, BadFramesAreRefusedWithAClearError) {
    const std::string good = frame("messageStop", R"({"stopReason":"end_turn"})");
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::vector<Case> cases;
    {
        std::string b = good;
        // The last four bytes are the checksum and the one before them is the closing brace, so
        // this hits the quote in front of it. The prelude stays valid, which leaves only the
        // message checksum to fail.
        b[good.size() - 6] ^= 0x01;  // a payload byte
        cases.push_back({"payload flipped", b, "malformed event stream: message checksum mismatch"});
    }
    {
        std::string b = good;
        // Byte 2 counts in units of 256, so the flip shifts the stated length by that much. The
        // error must come from the checksum, not from waiting for a frame of the wrong length.
        b[2] ^= 0x01;  // the total length, so the prelude checksum fails
        cases.push_back({"prelude flipped", b, "malformed event stream: prelude checksum mismatch"});
    }
    {
        std::string b(12, '\0');
        // One byte over the limit, with a valid prelude checksum so that the size check is
        // reached. Only the prelude is supplied: the refusal must not wait for the body.
        put32_at(b, 0, 16 * 1024 * 1024 + 1);
        put32_at(b, 8, crc32(b.substr(0, 8)));
        cases.push_back({"oversize", b, "malformed event stream: frame of 16777217 bytes exceeds the 16 MiB limit"});
    }
    {
        std::string b(12, '\0');
        // One byte less than the 12-byte prelude and 4-byte checksum that even an empty frame
        // needs.
        put32_at(b, 0, 15);
        put32_at(b, 8, crc32(b.substr(0, 8)));
        cases.push_back({"undersize", b, "malformed event stream: frame of 15 bytes is shorter than its 16-byte frame"});
    }
    {
        std::string b(12, '\0');
        // A 20-byte frame has 20 - 16 = 4 bytes left for headers and payload, so 5 bytes of
        // headers is just one too many.
        put32_at(b, 0, 20);
        put32_at(b, 4, 5);
        put32_at(b, 8, crc32(b.substr(0, 8)));
        cases.push_back({"headers past frame", b, "malformed event stream: headers longer than their frame"});
    }
    {
        // A string header whose declared length runs past the headers block.
        std::string h = std::string("\x01x\x07\x00\x09", 5) + "abc";
        // `h` is 8 bytes long: the header `x` of string type claims 9 bytes of value but only
        // `abc` follows. Both checksums are made valid, so the fault can only show when the
        // headers are parsed.
        std::string b(12, '\0');
        put32_at(b, 0, static_cast<std::uint32_t>(16 + h.size()));
        put32_at(b, 4, static_cast<std::uint32_t>(h.size()));
        put32_at(b, 8, crc32(b.substr(0, 8)));
        b += h + std::string(4, '\0');
        put32_at(b, b.size() - 4, crc32(std::string_view(b).substr(0, b.size() - 4)));
        cases.push_back({"truncated header", b, "malformed event stream: truncated value of header `x`"});
    }
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;

    // A truncated frame is not an error by itself: it waits for more input.
    EventStreamDecoder d;
    // Everything but the final checksum byte.
    d.feed(std::string_view(good).substr(0, good.size() - 1));
    EXPECT_FALSE(d.next());
    EXPECT_TRUE(d.has_partial());
}

// Signatures computed independently (Python's hmac and hashlib) from the
// same inputs.
TEST(AwsSigV4, SignaturesMatchIndependentlyComputedValues) {
    SigningRequest vanilla;
    vanilla.method = "GET";
    vanilla.host = "example.amazonaws.com";
    vanilla.path = "/";
    const Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
    // The time is passed in as Unix seconds, which keeps the signature repeatable; 1440938160 is
    // 2015-08-30 12:36:00 UTC. With no session token only the date and the authorization come
    // back.
    const auto plain = sign_v4(vanilla, keys, "us-east-1", "service", 1440938160);
    ASSERT_EQ(plain.size(), 2U);
    EXPECT_EQ(plain[0].value, "20150830T123600Z");
    EXPECT_EQ(plain[1].name, "authorization");
    EXPECT_EQ(plain[1].value,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=host;x-amz-date, "
              "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

    // A Bedrock request: an encoded ARN in the path (encoded again for the
    // canonical form), a session token and a signed content type.
    SigningRequest bedrock;
    bedrock.method = "POST";
    bedrock.host = "bedrock-runtime.us-west-2.amazonaws.com";
    // With `false` the slash inside the ARN is encoded too, as `%2F`, so the ARN stays a single
    // path segment.
    bedrock.path = "/model/" + uri_encode("arn:aws:bedrock:us-west-2:1:x/y", false) + "/converse-stream";
    EXPECT_EQ(bedrock.path, "/model/arn%3Aaws%3Abedrock%3Aus-west-2%3A1%3Ax%2Fy/converse-stream");
    // The capitals and the surrounding spaces are deliberate: the canonical form has lower-case
    // names and trimmed values, and the signature matches only if both are done.
    bedrock.headers.push_back({"Content-Type", " application/json "});
    bedrock.payload = R"({"messages":[]})";
    Credentials session = keys;
    session.session_token = "session-token-123";
    const auto signed_headers = sign_v4(bedrock, session, "us-west-2", "bedrock", 1705307400);
    // The third entry is the session token, placed before the authorization. The content type is
    // signed but not among the returned headers.
    ASSERT_EQ(signed_headers.size(), 3U);
    EXPECT_EQ(signed_headers[1].name, "x-amz-security-token");
    EXPECT_EQ(signed_headers[1].value, "session-token-123");
    EXPECT_EQ(signed_headers[2].value,
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240115/us-west-2/bedrock/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
              "Signature=96de86aedade42e7033522a331f995b221c2b76e9710488a227fb99d18f01d4e");
}

TEST(AwsSigV4, HostOfAUrl) {
    // The host is lower-cased and loses path and query. The next cases show that user info is
    // dropped, a port is kept, and a URL without a scheme gives an empty string.
    EXPECT_EQ(url_host("https://Bedrock-Runtime.us-east-1.amazonaws.com/x?y"),
              "bedrock-runtime.us-east-1.amazonaws.com");
    EXPECT_EQ(url_host("http://user:pw@127.0.0.1:8080"), "127.0.0.1:8080");
    EXPECT_EQ(url_host("no-scheme"), "");
}

// Gives each test a temporary home with known AWS files, and clears the variables that could
// override them, so the settings of the machine running the tests do not leak in.
class AwsConfigChain : public ::testing::Test {
protected:
    AwsConfigChain() {
        for (const char* name : {"AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                 "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
            home.env().unset(name);
        }
        // The `dev` section differs on purpose from `default`: CRLF line ends, upper-case key
        // names and no spaces around some equal signs must all parse to the same kind of result.
        home.write(".aws/credentials",
                   "# comment\n[default]\naws_access_key_id = AKDEFAULT\naws_secret_access_key = sdefault\n"
                   "[dev]\r\nAWS_ACCESS_KEY_ID=AKDEV\r\naws_secret_access_key=sdev\r\naws_session_token = tdev\r\n");
        // Sections here are named `[profile cfg]`, yet the profile is asked for as `cfg`. The
        // `sso` profile exists but holds no keys.
        home.write(".aws/config",
                   "[profile cfg]\naws_access_key_id = AKCFG\naws_secret_access_key = scfg\n"
                   "[profile sso]\nsso_start_url = https://example.invalid\n");
    }
    ralo_ai::testing::TempHome home;
};

TEST_F(AwsConfigChain, ProfilesAndEnvironmentInOrder) {
    struct Case {
        const char* env_profile;
        const char* explicit_profile;
        const char* key_id;  // null: no credentials
        const char* token;
    };
    // An explicit profile beats AWS_PROFILE: `dev` in the environment with `cfg` passed gives
    // AKCFG, and no token is carried over from `dev`.
    static constexpr Case kCases[] = {
        {nullptr, nullptr, "AKDEFAULT", nullptr},
        {"dev", nullptr, "AKDEV", "tdev"},
        {"dev", "cfg", "AKCFG", nullptr},
        {nullptr, "sso", nullptr, nullptr},
        {nullptr, "missing", nullptr, nullptr},
    };
    for (const auto& c : kCases) {
        if (c.env_profile) {
            home.env().set("AWS_PROFILE", c.env_profile);
        } else {
            // The row before may have left the variable set, so null has to clear it.
            home.env().unset("AWS_PROFILE");
        }
        const auto config = load_aws_config("eu-west-1", c.explicit_profile ? std::optional<std::string>(c.explicit_profile)
                                                                             : std::nullopt);
        EXPECT_EQ(config.region, "eu-west-1");
        // A profile that is missing or has no keys gives no credentials at all, although
        // `[default]` has usable ones: a named profile does not fall back to it.
        if (c.key_id == nullptr) {
            EXPECT_FALSE(config.credentials) << config.profile;
            continue;
        }
        ASSERT_TRUE(config.credentials) << config.profile;
        EXPECT_EQ(config.credentials->access_key_id, c.key_id);
        EXPECT_EQ(config.credentials->session_token.has_value(), c.token != nullptr);
        if (c.token) {
            EXPECT_EQ(*config.credentials->session_token, c.token);
        }
    }

    // Keys in the environment come before any profile.
    home.env().set("AWS_ACCESS_KEY_ID", "AKENV");
    home.env().set("AWS_SECRET_ACCESS_KEY", "senv");
    home.env().set("AWS_SESSION_TOKEN", "tenv");
    // `dev` is named explicitly and has keys of its own, so this shows that even an explicit
    // profile gives way to environment keys.
    const auto config = load_aws_config("us-east-1", std::string("dev"));
    ASSERT_TRUE(config.credentials);
    EXPECT_EQ(config.credentials->access_key_id, "AKENV");
    EXPECT_EQ(config.credentials->session_token, "tenv");

    // Other file locations by variable.
    home.env().unset("AWS_ACCESS_KEY_ID");
    // The secret and the token are still set in the environment; without the key id they are
    // passed over and the file is used.
    const auto other = home.write("elsewhere/creds", "[default]\naws_access_key_id=AKOTHER\naws_secret_access_key=s\n");
    home.env().set("AWS_SHARED_CREDENTIALS_FILE", other.string());
    // No profile is named and AWS_PROFILE is unset since the last row, so `[default]` is read,
    // from the new file instead of the one in the home that holds AKDEFAULT.
    EXPECT_EQ(load_aws_config("us-east-1", std::nullopt).credentials->access_key_id, "AKOTHER");
}

}  // namespace
}  // namespace aws_layer_test
