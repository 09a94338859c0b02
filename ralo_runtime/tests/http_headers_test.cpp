/*
 * Checks status phrases, header lookup and header validation through direct calls, with no client
 * or server running.
 */
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/http_status.hpp"

#include <gtest/gtest.h>

namespace ralo_runtime {
namespace {

TEST(HttpStatus, ReasonPhrasesAndUnknownCodes) {
    struct Case {
        std::uint16_t status;
        std::string_view phrase;
    };
    // The last three rows pin the fallback: a code without a known phrase, even 0, gives the
    // placeholder text.
    const Case cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {529, "<unknown status code>"},
        {599, "<unknown status code>"},
        {0, "<unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
    EXPECT_EQ(status_text(429), "429 Too Many Requests");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpHeaders, FindIsCaseInsensitiveAndTakesTheFirstValue) {
    // The lookup below spells the name exactly like the second entry yet expects "30", so list
    // order wins over a closer match in case.
    const Headers headers{{"Retry-After", "30"}, {"retry-after", "99"}, {"X-Other", ""}};
    EXPECT_EQ(find_header(headers, "retry-after"), "30");
    EXPECT_EQ(find_header(headers, "x-other"), "");
    // An absent header gives no value, unlike the present but empty one above.
    EXPECT_FALSE(find_header(headers, "missing"));
}

TEST(HttpHeaders, ValidationRefusesInjectionWithoutEchoingValues) {
    const std::string secret = "sk-secret-123";
    // The first four rows break the value, the last four the name. The NUL is appended by count
    // because a C string literal would end at it.
    const Header bad[] = {
        {"authorization", "Bearer " + secret + "\r\nX-Injected: 1"},
        {"authorization", "Bearer " + secret + "\n"},
        {"authorization", std::string("Bearer ") + secret + std::string(1, '\0')},
        {"authorization", "Bearer " + secret + "\x01"},
        {"x-api\r\nkey", secret},
        {"x-api key", secret},
        {"x-api:key", secret},
        {"", secret},
    };
    for (const auto& h : bad) {
        try {
            validate_header(h);
            ADD_FAILURE() << "accepted header " << ::testing::PrintToString(h.name);
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            // The row with CR LF in its name must not split the message into two lines.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
    }
    EXPECT_NO_THROW(validate_header({"x-empty", ""}));
    // Tab and bytes from 0x80 up pass in a value, unlike 0x01 above.
    EXPECT_NO_THROW(validate_header({"user-agent", "ralo/1.0 (tab\there) \x80\xff"}));
}

}  // namespace
}  // namespace ralo_runtime
