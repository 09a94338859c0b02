#pragma once

// Shared by the SDK tests: a temporary HOME and a session on the loopback
// mock provider, created the way a host program creates one.

#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/runtime.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ralo_sdk::test_support {

// HOME points at a fresh directory for the life of the value.
struct SdkHome {
    ralo_runtime::TempDir dir = ralo_runtime::TempDir::create("ralo-sdk-home-");
    std::optional<std::string> saved;
    SdkHome() {
        if (const char* old = std::getenv("HOME")) saved = old;
        ::setenv("HOME", dir.path().c_str(), 1);
    }
    ~SdkHome() {
        if (saved) ::setenv("HOME", saved->c_str(), 1);
        else ::unsetenv("HOME");
    }
    SdkHome(const SdkHome&) = delete;
    SdkHome& operator=(const SdkHome&) = delete;
};

inline options::SessionOptions mock_options(const mock::MockProvider& provider) {
    auto options = options::SessionOptions::make_default();
    options.cwd = provider.directory() / "work";
    options.models_file = provider.catalog_path();
    options.model = "mock-1";
    options.provider = "mock";
    options.api_key = "k";
    options.no_context_files = true;
    return options;
}

// Every event still held for `events`, in order (lag reports skipped).
inline std::vector<session::Event> drain_events(const session::EventStream& events) {
    std::vector<session::Event> out;
    while (auto next = events.try_next()) {
        if (next->index() == 0) out.push_back(std::get<0>(*next));
    }
    return out;
}

}  // namespace ralo_sdk::test_support
