#pragma once

// Pieces shared by the token refresh flows: time and saturating arithmetic,
// form bodies, sending a request raced against a flow's own token, reading a
// bounded body, the overall deadline of a flow, JSON member access and the
// built-in OAuth client identifiers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ralo_ai/auth/auth_file.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/json/value.hpp"
#include "ralo_runtime/secret_mask.hpp"
#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth {

using Json = ralo_runtime::json::Value;
using FormFields = std::vector<std::pair<std::string, std::string>>;

// The current time in whole Unix milliseconds.
int64_t now_ms();

// Signed 64-bit arithmetic that stops at the limits instead of wrapping.
int64_t saturating_add(int64_t a, int64_t b);
int64_t saturating_mul(int64_t a, int64_t b);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode_component(std::string_view text);
std::string form_encode(const FormFields& fields);

// The values of the fields of `fields` that are credentials (a refresh
// token, a code and its verifier, a client secret, a password), to be
// hidden in what a token endpoint answers.
ralo_runtime::SecretMask form_secrets(const FormFields& fields);

// `url` without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view url);

// Sends `request` on the shared client, racing the send against `cancel`:
// the response whatever its status; Error "login cancelled" when the token
// won; the client's error when the request could not be sent.
ralo_runtime::Task<ralo_runtime::Response> cancellable_send(ralo_runtime::Request request,
                                                            ralo_runtime::CancellationToken cancel);

// The whole body; error when reading fails or it is larger than 4 MiB.
ralo_runtime::Task<std::string> read_body(ralo_runtime::Response& response);

// The JSON value of `text`, none when it does not parse.
std::optional<Json> parse_json(std::string_view text);

// Members of a JSON object; none when `value` is no object, the member is
// missing or has another type. An integer must fit a signed 64-bit value.
const Json* member(const Json& value, std::string_view key);
std::optional<std::string> string_member(const Json& value, std::string_view key);
std::optional<int64_t> i64_member(const Json& value, std::string_view key);
// A string member that is not empty.
std::optional<std::string> nonempty_string_member(const Json& value, std::string_view key);

// How long one refresh, exchange or key mint may take in all, so that a
// stalled endpoint cannot hold the process-wide refresh lock for ever.
std::chrono::milliseconds refresh_deadline();

// Runs `flow` under refresh_deadline(); past it the flow is cancelled and
// fails with "{what} timed out after {n} seconds".
ralo_runtime::Task<OAuthCredential> within_refresh_deadline(std::string what,
                                                             ralo_runtime::Task<OAuthCredential> flow);

// A built-in OAuth client identifier (`builtin`, a constant of hosts.hpp),
// or the test override of `name`. Error "{label} OAuth client ID is not
// configured in this build" when the value is a placeholder.
std::string builtin_client_id(std::string_view name, std::string_view builtin, std::string_view label);

// The macOS Keychain command ("/usr/bin/security" on macOS, none elsewhere).
std::string keychain_program();

// The number of milliseconds a "unit" pause lasts (1000 outside tests).
std::chrono::milliseconds pause_unit();

}  // namespace ralo_ai::auth
