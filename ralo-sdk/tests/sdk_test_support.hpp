#pragma once

// Shared by the SDK tests: a temporary HOME and a session on the loopback
// mock provider, created the way a host program creates one.

#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_coding/session/entry.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "support/scoped_home.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace ralo_sdk::test_support {

using SdkHome = ralo_runtime::testing::ScopedHome;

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

// Reads the command text and executes it; the envelope's JSON.
inline ralo_runtime::json::Value run_command(session::Session& s, std::string_view command) {
    auto cmd = protocol::Command::read(ralo_runtime::json::Value::parse(command));
    return ralo_runtime::block_on(s.execute(std::move(cmd))).to_json();
}
inline std::string run_command_text(session::Session& s, std::string_view command) {
    return ralo_runtime::json::to_compact(run_command(s, command));
}

// A session-file entry holding `message`, child of `parent`.
inline ralo_coding::session::entry::SessionEntry message_entry(std::string id, std::optional<std::string> parent,
                                                              ralo_agent::message::AgentMessage message) {
    using ralo_coding::session::entry::SessionEntry;
    return SessionEntry{{std::move(id), std::move(parent), "2026-01-01T00:00:00.000Z"},
                        SessionEntry::Message{std::move(message)}};
}

// A mock provider in a fresh HOME, and sessions on it.
struct MockBed {
    SdkHome home;
    mock::MockProvider provider;
    explicit MockBed(mock::MockScript script = {{{std::string("Hello")}}})
        : provider(ralo_runtime::block_on(mock::MockProvider::start(home.dir.path() / "mock", std::move(script)))) {}
    std::shared_ptr<session::Session> session() const { return session::Session::create(mock_options(provider)); }
    std::shared_ptr<session::Session> session_with(
        std::vector<ralo_coding::session::entry::SessionEntry> entries) const {
        auto options = mock_options(provider);
        options.session.value = options::SessionSource::InMemoryWithEntries{std::move(entries)};
        return session::Session::create(options);
    }
};

}  // namespace ralo_sdk::test_support
