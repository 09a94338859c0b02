#pragma once

// Test-only seams of the credential code. Production code never calls these.

#include <chrono>
#include <string>
#include <string_view>

namespace ralo_ai::auth::testing {

// Replaces the built-in OAuth client identifier constant `name` (the
// constant's name in hosts.hpp) with `value`.
void override_client_id(std::string_view name, std::string value);

// Shortens the overall deadline of refresh flows.
void set_refresh_deadline(std::chrono::milliseconds deadline);

// Scales the pauses between retries: a pause of n seconds lasts n × `unit`.
void set_pause_unit(std::chrono::milliseconds unit);

// Where the macOS Keychain command is looked for.
void set_keychain_program(std::string path);

// Puts every seam back to its built-in value.
void reset();

}  // namespace ralo_ai::auth::testing
