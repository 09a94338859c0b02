#include "ralo_ai/auth/refresh.hpp"

#include <variant>

#include <fmt/format.h>

#include "ralo_ai/auth/anthropic.hpp"
#include "ralo_ai/auth/cursor.hpp"
#include "ralo_ai/auth/github_copilot.hpp"
#include "ralo_ai/auth/kimi_coding.hpp"
#include "ralo_ai/auth/meta.hpp"
#include "ralo_ai/auth/oauth_http.hpp"
#include "ralo_ai/auth/openai_codex.hpp"
#include "ralo_ai/auth/quarle.hpp"
#include "ralo_ai/auth/xai.hpp"
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/runtime.hpp"

namespace ralo_ai::auth {
namespace {

// Guards nothing but the right to refresh; waiters are served in order.
// Lives to the end of the process: a refresh may still run on the pool
// while static objects are destroyed at exit.
ralo_runtime::AsyncMutex& refresh_lock() {
    static ralo_runtime::AsyncMutex* lock = new ralo_runtime::AsyncMutex();
    return *lock;
}

ralo_runtime::Task<OAuthCredential> flow_of(std::string provider, OAuthCredential credential) {
    if (provider == "openai-codex") return openai_codex::refresh(openai_codex::OAuthConfig(), std::move(credential));
    if (provider == "openai")
        return openai_codex::refresh(openai_codex::OAuthConfig::chatgpt_config(std::nullopt), std::move(credential));
    if (provider == "kimi-coding") return kimi_coding::refresh(kimi_coding::OAuthConfig(), std::move(credential));
    if (provider == "xai") return xai::refresh(xai::OAuthConfig(), std::move(credential));
    if (provider == "quarle") return quarle::refresh(quarle::OAuthConfig(), std::move(credential));
    if (provider == "anthropic") return anthropic::refresh(anthropic::OAuthConfig(), std::move(credential));
    if (provider == "meta") return meta::refresh(meta::OAuthConfig(), std::move(credential));
    if (provider == "cursor") return cursor::refresh(cursor::OAuthConfig(), std::move(credential));
    if (provider == "github-copilot") return github_copilot::refresh(std::move(credential));
    throw ralo_runtime::Error(fmt::format("no token refresh for provider {}", provider));
}

void persist(const std::string& provider, const OAuthCredential& fresh) {
    with_auth_file_lock([&] {
        const auto path = accounts::auth_path();
        AuthFile file = read_auth_file_at(path);
        file.insert_or_assign(provider, AuthEntry{fresh});
        write_auth_file_at(path, file);
    });
}

}  // namespace

bool is_refreshed_provider(std::string_view provider) {
    for (const std::string_view id : {"xai", "meta", "openai", "quarle", "cursor", "anthropic", "kimi-coding",
                                      "openai-codex", "github-copilot"}) {
        if (provider == id) return true;
    }
    return false;
}

ralo_runtime::Task<OAuthCredential> run_refresh_flow(std::string provider, OAuthCredential credential) {
    auto flow = flow_of(provider, std::move(credential));
    co_return co_await within_refresh_deadline(fmt::format("{} token refresh", provider), std::move(flow));
}

ralo_runtime::Task<std::string> refresh_stored(std::string provider, OAuthCredential candidate) {
    auto guard = co_await refresh_lock().lock();
    {
        AuthFile file = read_auth_file();
        if (auto it = file.find(provider); it != file.end()) {
            if (auto* key = std::get_if<AuthEntry::ApiKey>(&it->second.value)) co_return std::move(key->key);
            if (auto* detailed = std::get_if<AuthEntry::Detailed>(&it->second.value))
                co_return std::move(detailed->key);
            candidate = std::move(std::get<AuthEntry::OAuth>(it->second.value));
        }
    }
    if (!candidate.is_expired()) co_return candidate.access;
    OAuthCredential fresh = co_await run_refresh_flow(provider, std::move(candidate));
    std::string access = fresh.access;
    // The file lock may wait for another process: on the blocking pool.
    auto write = [provider, fresh = std::move(fresh)] { persist(provider, fresh); };
    co_await ralo_runtime::spawn_blocking(std::move(write));
    co_return access;
}

}  // namespace ralo_ai::auth
