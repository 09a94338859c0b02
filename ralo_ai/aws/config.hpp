#pragma once

// The standard AWS configuration and credential chain, as far as it works
// without a network: static keys from the environment, then the profile's
// keys in the shared credentials file, then in the shared config file.
// Profiles that need a token service (assumed roles, single sign-on, web
// identity, credential processes) are not followed; such a profile gives no
// credentials, and the error says which profile was looked at.

#include "ralo_ai/aws/sigv4.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ralo_ai::aws {

// Larger shared files are not read: a real one holds a few profiles.
inline constexpr std::uint64_t kMaxSharedFileBytes = std::uint64_t{1} << 20;

struct AwsConfig {
    std::string region;
    std::string profile;  // the profile the shared files were read for
    std::optional<Credentials> credentials;
};

// Section name -> key -> value of an INI-style AWS file. Section headers are
// kept as written inside the brackets ("default", "profile dev"); keys are
// lower-cased, values trimmed; "#" and ";" start comment lines.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile parse_ini(std::string_view text);

// Loads the configuration for `region`. The profile is `profile` when given,
// else AWS_PROFILE, else "default". Files: AWS_SHARED_CREDENTIALS_FILE or
// ~/.aws/credentials, AWS_CONFIG_FILE or ~/.aws/config; a missing or
// unreadable file counts as empty, so does one that is not a regular file or
// is larger than `kMaxSharedFileBytes` (a warning names it). Blocking file
// reads; never throws.
AwsConfig load_aws_config(std::string region, std::optional<std::string> profile);

}  // namespace ralo_ai::aws
