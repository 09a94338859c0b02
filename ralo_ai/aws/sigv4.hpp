#pragma once

// Signature Version 4 request signing (HMAC-SHA256), as the AWS services
// check it: a canonical form of the request is hashed, and the signing key
// is derived from the secret key by date, region and service.

#include "ralo_runtime/http_headers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::aws {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

// What of a request takes part in its signature.
struct SigningRequest {
    std::string method;
    std::string host;   // the Host header as sent (a non-default port included)
    std::string path;   // the path as sent, already percent-encoded
    std::string query;  // the query as sent, without "?"; may be empty
    // Further headers to sign besides host, x-amz-date and the session token.
    ralo_runtime::Headers headers;
    std::string_view payload;
};

// Lower-case hex of the SHA-256 digest.
std::string sha256_hex(std::string_view data);
// The raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`), with upper-case hex digits.
std::string uri_encode(std::string_view text, bool keep_slash);
// "20150830T123600Z" for a Unix time in seconds.
std::string amz_date(std::int64_t unix_seconds);

// The headers to add to the request: "x-amz-date", "x-amz-security-token"
// when the credentials carry a session token, then "authorization". Paths of
// services other than S3 are encoded once more for the canonical request.
ralo_runtime::Headers sign_v4(const SigningRequest& request, const Credentials& credentials, std::string_view region,
                              std::string_view service, std::int64_t unix_seconds);

// The Host header of a URL: its host and any port as written, lower-cased;
// empty for a text without "scheme://host".
std::string url_host(std::string_view url);

}  // namespace ralo_ai::aws
