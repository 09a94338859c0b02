#pragma once

// The record a whole session is assembled from. The Python layer fills it
// from the options of `Session.create`; embedding code may also set the
// settings override, extra tools and the stream function.

#include "ralo_agent/tool.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"
#include "ralo_coding/session/entry.hpp"
#include "ralo_coding/session_runner.hpp"
#include "ralo_coding/settings/settings.hpp"
#include "ralo_mcp/entry.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_sdk::options {

// Where a new session's store comes from.
struct SessionSource {
    struct InMemory {};
    struct InMemoryWithEntries {
        std::vector<ralo_coding::session::entry::SessionEntry> entries;
    };
    struct Create {};
    struct Continue {};
    struct Open {
        std::filesystem::path path;
    };
    struct Fork {
        std::filesystem::path path;
    };
    std::variant<InMemory, InMemoryWithEntries, Create, Continue, Open, Fork> value;

    // "in-memory", "create", "continue", "open:{path}", "fork:{path}" (the
    // path as it stands, possibly empty); none for any other text.
    static std::optional<SessionSource> parse(std::string_view text);
};

inline constexpr std::size_t kDefaultEventCapacity = 1024;

struct SessionOptions {
    std::filesystem::path cwd;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    std::optional<std::filesystem::path> models_file;
    std::optional<std::vector<std::string>> tools;
    std::vector<std::string> exclude_tools;
    std::vector<ralo_agent::tool::AgentToolRef> extra_tools;
    // MCP servers of this session; each replaces a configured server of the
    // same name.
    std::map<std::string, ralo_mcp::config::ServerEntry> mcp_servers;
    std::optional<std::string> system_prompt;
    std::optional<std::string> append_system_prompt;
    SessionSource session{SessionSource::InMemory{}};
    std::optional<std::filesystem::path> session_dir;
    std::optional<std::string> session_name;
    std::optional<ralo_coding::settings::Settings> settings;
    std::optional<ralo_ai::stream::StreamFn> stream_fn;
    std::optional<ralo_ai::types::ThinkingLevel> thinking_level;
    bool no_tools = false;
    bool trust_project_files = false;
    bool no_context_files = false;
    std::uint64_t event_capacity = kDefaultEventCapacity;

    // The defaults; `cwd` is the process's current directory, or "." when
    // it cannot be read.
    static SessionOptions make_default();

    // Assembles the agent session these options describe around `listener`:
    // working directory, trust, settings, registry, model and level,
    // instruction files, skills, tools, system prompt and store. Starts
    // nothing. Throws ralo_runtime::Error with the first failing step's
    // message.
    std::shared_ptr<ralo_coding::session_runner::AgentSession> build(
        ralo_coding::session_runner::SessionEventListener listener) const;
};

}  // namespace ralo_sdk::options
