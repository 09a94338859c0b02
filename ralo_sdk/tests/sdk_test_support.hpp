#pragma once

// Shared by the SDK tests: a temporary HOME and a session on the loopback
// mock provider, created the way a host program creates one.

#include "ralo_sdk/mock.hpp"
#include "ralo_sdk/protocol.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_ai/stream.hpp"
#include "ralo_coding/session/entry.hpp"
#include "ralo_coding/settings/settings.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/write.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/tests/support/scoped_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Options for a new session whose appends fail: a regular file stands
// where the session folder belongs (`blocker`); removing it gives room back.
inline options::SessionOptions blocked_session_options(const mock::MockProvider& provider,
                                                       const std::filesystem::path& blocker) {
    { std::ofstream(blocker) << "a file where the session folder belongs"; }
    auto options = mock_options(provider);
    options.session.value = options::SessionSource::Create{};
    options.session_dir = blocker;
    return options;
}

// Options for a session whose child agents run on the mock provider: child
// agents on, retry delays far off, and every model call of a child whose
// name starts with "stall" failing with a transient error, so that child
// waits out its retry delay until it is aborted.
inline options::SessionOptions subagent_mock_options(const mock::MockProvider& provider,
                                                     const std::filesystem::path& cwd) {
    auto options = mock_options(provider);
    options.cwd = cwd;
    ralo_coding::settings::Settings settings;
    settings.subagents.enabled = true;
    settings.retry.base_delay_ms = 600000;
    settings.retry.max_agent_delay_ms = 600000;
    options.settings = settings;
    options.stream_fn = ralo_ai::stream::StreamFn(
        [](const ralo_ai::model::Model& model, const ralo_ai::types::Context& context,
           const ralo_ai::stream::StreamOptions& stream_options) -> ralo_ai::event::EventStream {
            if (context.system_prompt && context.system_prompt->find("child agent /root/stall") != std::string::npos) {
                throw ralo_runtime::Error("HTTP 503 Service Unavailable");
            }
            return ralo_ai::stream::stream_simple(model, context, stream_options);
        });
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

// Reads events until one of type `type` (true) or the end of the run
// (false).
inline bool wait_for_event(session::EventStream& events, std::string_view type) {
    for (;;) {
        auto next = ralo_runtime::block_on(events.next());
        if (next.index() != 0) continue;
        const auto& event = std::get<0>(next);
        if (event["type"] == type) return true;
        if (event["type"] == "agent_settled") return false;
    }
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
