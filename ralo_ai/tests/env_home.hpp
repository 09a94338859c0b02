#pragma once

// Test fixture pieces: a temporary home directory and environment variables
// set for the length of one test, restored afterwards.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ralo_runtime/fs.hpp"

namespace ralo_ai::testing {

// Sets or unsets environment variables and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh, empty home directory for one test, with the variables that
// change how a registry is built unset.
class TempHome {
public:
    TempHome() : dir_(ralo_runtime::TempDir::create("ralo-ai-test-")) {
        env_.set("HOME", dir_.path().string());
        for (const char* name : {"RALO_MODELS_FILE", "CLOUDFLARE_ACCOUNT_ID", "CLOUDFLARE_GATEWAY_ID",
                                 "DATABRICKS_HOST", "SNOWFLAKE_CORTEX_BASE_URL", "GOOGLE_CLOUD_LOCATION"}) {
            env_.unset(name);
        }
    }

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path agent_dir() const { return dir_.path() / ".ralo" / "agent"; }
    std::filesystem::path auth_json() const { return agent_dir() / "auth.json"; }
    ScopedEnv& env() { return env_; }

    // Writes `text` to `relative` under the home directory, creating parents.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
        const auto target = dir_.path() / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary | std::ios::trunc) << text;
        return target;
    }

private:
    ralo_runtime::TempDir dir_;
    ScopedEnv env_;
};

// A home without any AWS setting, for Bedrock calls.
class AwsFreeHome {
public:
    AwsFreeHome() {
        for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_ACCESS_KEY_ID",
                                 "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
                                 "AWS_CONFIG_FILE", "AWS_BEARER_TOKEN_BEDROCK"}) {
            home.env().unset(name);
        }
    }
    TempHome home;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace ralo_ai::testing
