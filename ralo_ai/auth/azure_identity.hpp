#pragma once

// A small default credential chain for Microsoft Entra ID: a service
// principal's client secret from the environment (AZURE_TENANT_ID,
// AZURE_CLIENT_ID, AZURE_CLIENT_SECRET; AZURE_AUTHORITY_HOST, https only,
// overrides the authority), else the Azure CLI "az" when it is on PATH. No
// instance-metadata endpoint is asked. Tokens are kept until five minutes
// before they expire. Safe to share between tasks.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ralo_runtime/task.hpp"

namespace ralo_ai::auth::azure {

class DefaultCredential : public std::enable_shared_from_this<DefaultCredential> {
public:
    // Fails when no identity source is configured.
    static std::shared_ptr<DefaultCredential> create();

    // A token for `scope`; error when no source gives one.
    ralo_runtime::Task<std::string> get_token(std::string scope);

private:
    struct ClientSecret {
        std::string authority;
        std::string tenant;
        std::string client_id;
        std::string secret;
    };
    struct Cached {
        std::string scope;
        std::string token;
        int64_t expires_ms = 0;
    };

    DefaultCredential() = default;
    ralo_runtime::Task<std::pair<std::string, int64_t>> client_secret_token(ClientSecret source, std::string scope);
    ralo_runtime::Task<std::pair<std::string, int64_t>> cli_token(std::string scope);

    std::optional<ClientSecret> client_secret_;
    bool cli_ = false;
    std::mutex mutex_;
    std::optional<Cached> cached_;
};

}  // namespace ralo_ai::auth::azure
