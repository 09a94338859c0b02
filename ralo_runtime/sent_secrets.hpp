#pragma once

// The secrets an HTTP request carries, read off the request as it leaves:
// whatever the source of a credential (a configured key, an environment
// variable, a stored login, a signature, a token fetched a moment ago),
// what is sent is what a server can echo, so that is what gets hidden.

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/secret_mask.hpp"

#include <string_view>

namespace ralo_runtime {

// Hides the credentials a URL carries: the login ("user:password@") and the
// value of each query parameter, except those the APIs use for plain
// settings ("alt", "api-version").
void hide_url_secrets(SecretMask& mask, std::string_view url);

// The same for a URL as configured, and also each segment of its path that
// reads as a token rather than a name: at least 20 characters of letters,
// digits, "-", "_", ".", "~", holding both letters and digits. Only the
// configured URL is read this way: the path an API appends to it names
// projects, models and deployments, which are no secrets.
void hide_configured_url_secrets(SecretMask& mask, std::string_view url);

// Hides the credential a header value carries when its name says it carries
// one ("authorization", "cookie", and any name with "key", "token",
// "secret", "auth", "password", "signature" or "cookie" in it). A request
// signed with AWS Signature Version 4 hides its access key id and its
// signature, not the signature's fixed words and scope, which the service's
// own refusals repeat. Of "Scheme credential" the credential is hidden and
// the scheme's name stays.
void hide_header_secret(SecretMask& mask, std::string_view name, std::string_view value);

// Every credential the request to `url` with `headers` sends.
SecretMask sent_secrets(std::string_view url, const Headers& headers);

}  // namespace ralo_runtime
