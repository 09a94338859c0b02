#include "ralo_runtime/http_testing.hpp"

#include "ralo_runtime/detail/curl_test_overrides.hpp"

#include <fmt/format.h>

#include <mutex>

namespace ralo_runtime {
namespace {

struct OverrideTable {
    std::mutex mu;
    detail::HttpTestOverrides overrides;
};

// Lives to the end of the process: requests on the pool may still read it
// while static objects are destroyed at exit.
OverrideTable& table() {
    static OverrideTable* t = new OverrideTable();
    return *t;
}

}  // namespace

namespace testing {

void redirect_host(const std::string& host, std::uint16_t port, const std::string& address,
                   std::uint16_t to_port) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.overrides.connect_to.push_back(fmt::format("{}:{}:{}:{}", host, port, address, to_port));
}

void trust_extra_ca_file(const std::string& path) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.overrides.extra_ca_file = path;
}

void reset_http_overrides() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.overrides = {};
}

}  // namespace testing

namespace detail {

HttpTestOverrides http_test_overrides() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    return t.overrides;
}

}  // namespace detail
}  // namespace ralo_runtime
