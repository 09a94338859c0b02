#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_runtime {

// One header line. Lists of headers keep their order and may hold a name more
// than once; a repeated name is sent (or was received) once per entry.
struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};

using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// ASCII case-insensitive equality, as header names compare.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

// Throws `Error` when a header cannot be sent as given: a name that is empty
// or not an HTTP token, or a value holding CR, LF, NUL or another control
// character other than tab. The message names the header but never carries
// its value, which may be a secret.
void validate_header(const Header& header);

}  // namespace ralo_runtime
