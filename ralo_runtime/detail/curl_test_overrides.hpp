#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ralo_runtime::detail {

// What the test seam currently asks of new transfers.
struct HttpTestOverrides {
    std::vector<std::string> connect_to;  // "host:port:address:port"
    std::optional<std::string> extra_ca_file;
};

HttpTestOverrides http_test_overrides();

}  // namespace ralo_runtime::detail
