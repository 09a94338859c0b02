#pragma once

// Test-only seam of the HTTP client. Production code never calls these; they
// exist so tests can reach fakes on 127.0.0.1 under the real host names of
// services (through real TLS when the fake serves it). Changes apply to
// requests started afterwards.

#include <cstdint>
#include <string>

namespace ralo_runtime::testing {

// Connections for `host`:`port` go to `address`:`to_port` instead. The URL,
// the Host header and the TLS server name stay those of `host`.
void redirect_host(const std::string& host, std::uint16_t port, const std::string& address,
                   std::uint16_t to_port);

// Certificates in the PEM file at `path` are trusted in addition to the
// system roots. Verification itself stays on.
void trust_extra_ca_file(const std::string& path);

// Drops every redirect and extra trust root.
void reset_http_overrides();

}  // namespace ralo_runtime::testing
