// Which error objects inside an accepted stream say that the call may pass
// when made again.

#include "ralo_ai/api/json_fields.hpp"

#include <gtest/gtest.h>

namespace {

using ralo_ai::types::Json;

// A verdict may hang on a name in `type`, `code` or `status`, or on a numeric `code`: 429, 500 and
// 503 pass, while 400 and 404 stay final.
TEST(PassingStreamError, ServerFaultsOverloadsAndRateLimitsPassRequestErrorsDoNot) {
    struct Case {
        const char* error;
        bool passes;
    };
    // Keep rows of both verdicts, since a helper that gave one constant answer would satisfy half
    // a table. The bare string "server_error" is final although the same word passes as a `type`:
    // the name has to sit in a field of an object.
    const Case cases[] = {
        {R"({"type":"server_error","message":"m"})", true},                  // Completions
        {R"({"code":"server_error","message":"m"})", true},                  // Responses
        {R"({"type":"api_error","message":"Internal server error"})", true},  // Messages
        {R"({"type":"overloaded_error"})", true},
        {R"({"code":"rate_limit_exceeded"})", true},
        {R"({"code":500,"status":"INTERNAL"})", true},  // Google
        {R"({"code":503,"message":"m"})", true},
        {R"({"status":"UNAVAILABLE"})", true},
        {R"({"status":"RESOURCE_EXHAUSTED"})", true},
        {R"({"code":429})", true},
        // Rows that stay final.
        {R"({"type":"invalid_request_error","message":"m"})", false},
        {R"({"type":"invalid_request_error","code":"context_length_exceeded"})", false},
        {R"({"code":"invalid_prompt"})", false},
        {R"({"code":"content_policy_violation"})", false},
        {R"({"code":"insufficient_quota"})", false},
        {R"({"code":400,"status":"INVALID_ARGUMENT"})", false},
        {R"({"code":404})", false},
        {R"({"message":"server_error"})", false},  // a message names nothing
        {R"({})", false},
        {R"("server_error")", false},
    };
    for (const auto& c : cases) {
        // The parsed value is a named local because the helper takes a pointer, which must stay
        // valid during the call.
        const Json error = Json::parse(c.error);
        EXPECT_EQ(ralo_ai::api::fields::passing_stream_error(&error), c.passes) << c.error;
    }
    // A null pointer is accepted and answered with false.
    EXPECT_FALSE(ralo_ai::api::fields::passing_stream_error(nullptr));
}

}  // namespace
