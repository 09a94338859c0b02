#include "ralo_sdk/options.hpp"
#include "ralo_sdk/tools.hpp"

#include "ralo_agent/tools/spill_budget.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_coding/context/context_files.hpp"
#include "ralo_coding/turn/iterative.hpp"
#include "ralo_coding/session/manager.hpp"
#include "ralo_coding/context/skills.hpp"
#include "ralo_coding/subagents/runtime.hpp"
#include "ralo_coding/workflows/runtime.hpp"
#include "ralo_coding/context/system_prompt.hpp"
#include "ralo_coding/context/trust.hpp"
#include "ralo_mcp/config.hpp"
#include "ralo_mcp/manager.hpp"
#include "ralo_mcp/tool.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ralo_sdk::options {

namespace {

using ralo_coding::session::manager::SessionManager;
using ralo_coding::session_runner::AgentSession;

// The model when none was named: the provider's first, else the first whose
// provider has a credential now (no network).
std::optional<ralo_ai::model::Model> compose_fallback_model(const ralo_ai::registry::Registry& registry,
                                                            const std::optional<std::string>& provider) {
    if (provider) {
        for (const auto& m : registry.models()) {
            if (m.provider == *provider) return m;
        }
    }
    for (const auto& m : registry.models()) {
        if (ralo_ai::auth::resolve_credential_local(m.provider, registry.api_keys())) return m;
    }
    return std::nullopt;
}

// Why the models file the options name cannot serve as one, when it
// cannot: the registry skips such a file silently, which would leave a
// failed model look-up without its real cause.
std::optional<ralo_runtime::Error> compose_models_file_problem(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    const auto problem = [&](ralo_runtime::Error cause) {
        return ralo_runtime::Error("read models file " + ralo_runtime::path_text(*path), std::move(cause));
    };
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return problem(ralo_runtime::os_error(errno));
    if (S_ISDIR(st.st_mode)) return problem(ralo_runtime::os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return problem(ralo_runtime::Error("not a regular file"));
    const int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return problem(ralo_runtime::os_error(errno));
    ::close(fd);
    return std::nullopt;
}

// A failed model choice, over the models file's problem when it has one.
ralo_runtime::Error compose_model_error(std::string message, const std::optional<std::filesystem::path>& models_file) {
    if (auto cause = compose_models_file_problem(models_file)) return ralo_runtime::Error(std::move(message), *cause);
    return ralo_runtime::Error(std::move(message));
}

SessionManager compose_store(const SessionSource& source, const std::filesystem::path& cwd,
                             const std::filesystem::path& session_dir) {
    return std::visit(
        [&](const auto& s) -> SessionManager {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SessionSource::InMemory>) {
                return SessionManager::in_memory(cwd);
            } else if constexpr (std::is_same_v<S, SessionSource::InMemoryWithEntries>) {
                return SessionManager::in_memory_with_entries(cwd, s.entries);
            } else if constexpr (std::is_same_v<S, SessionSource::Create>) {
                return SessionManager::create(cwd, session_dir);
            } else if constexpr (std::is_same_v<S, SessionSource::Continue>) {
                return SessionManager::continue_recent(cwd, session_dir);
            } else if constexpr (std::is_same_v<S, SessionSource::Open>) {
                return SessionManager::open(s.path);
            } else {
                return SessionManager::fork_from(s.path, cwd, session_dir);
            }
        },
        source.value);
}

// A path option holding a NUL byte would be cut short by the system calls.
void compose_refuse_nul(std::string_view option, const std::filesystem::path& path) {
    try {
        ralo_runtime::refuse_nul(path.native());
    } catch (const ralo_runtime::Error& e) {
        throw ralo_runtime::Error(fmt::format("option `{}`: {}", option, e.message()));
    }
}

}  // namespace

std::shared_ptr<AgentSession> SessionOptions::build(ralo_coding::session_runner::SessionEventListener listener) const {
    compose_refuse_nul("cwd", cwd);
    if (models_file) compose_refuse_nul("models_file", *models_file);
    if (session_dir) compose_refuse_nul("session_dir", *session_dir);
    const std::filesystem::path dir = cwd;
    {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            throw ralo_runtime::Error("create working directory " + dir.string(), ralo_runtime::Error(ec.message()));
        }
    }
    // One look at the working directory: the trust decision is made from
    // what it found and every project file is read from what it opened.
    auto look = ralo_coding::project_look::ProjectLook::take(dir);
    // Files read without trust follow links out of the checkout only when
    // the checkout itself is trusted; the user's explicit trust of a folder
    // uses the project files of another owner inside it.
    const auto decision = ralo_coding::trust::settle(look, trust_project_files);
    const bool project = decision.project_files;
    const bool trusted = decision.checkout;
    using ralo_coding::settings::Unusable;
    const auto config = settings ? *settings : ralo_coding::settings::Settings::load(look, project, Unusable::warn);
    // One budget for the process's full-output files: the session built
    // last sets it.
    ralo_agent::tools::spill_budget::SpillBudget::process().set_max_bytes(
        config.full_output_max_bytes.value_or(ralo_agent::tools::spill_budget::kDefaultMaxBytes));
    auto registry = std::make_shared<const ralo_ai::registry::Registry>(ralo_ai::registry::Registry::load(
        models_file ? std::optional<std::filesystem::path>(*models_file) : std::nullopt));

    std::optional<ralo_ai::model::Model> chosen;
    std::optional<ralo_ai::types::ThinkingLevel> pattern_level;
    if (model) {
        auto found = registry->resolve(*model, provider ? std::optional<std::string_view>(*provider) : std::nullopt);
        if (!found) throw compose_model_error("no model matches pattern '" + *model + "'", models_file);
        chosen = std::move(found->first);
        pattern_level = found->second;
    } else {
        chosen = compose_fallback_model(*registry, provider);
    }
    if (!chosen) {
        throw compose_model_error(
            "no model available: pass `model`, or configure a credential such as ANTHROPIC_API_KEY", models_file);
    }

    const auto instructions = no_context_files ? std::vector<ralo_coding::context_files::ContextFile>{}
                                               : ralo_coding::context_files::discover(look, trusted);
    const auto skills = ralo_coding::skills::discover(look, project, {});
    auto names = tools::select_tool_names(this->tools, exclude_tools, no_tools, config.default_tools);
    // The MCP servers: nothing connects here; the manager connects a server
    // when the mcp tool first needs it.
    ralo_agent::tool::AgentToolRef mcp_tool;
    if (!no_tools) {
        auto mcp_config = ralo_mcp::config::load_with_paths(
            ralo_mcp::config::ConfigPaths::discover(dir), project,
            [&look](const std::filesystem::path& relative) { return look.open_mcp_file(relative); });
        for (const auto& [name, entry] : mcp_servers) {
            entry.validate(name);
            mcp_config.config.servers.insert_or_assign(name, entry);
        }
        const auto enabled = std::count_if(mcp_config.config.servers.begin(), mcp_config.config.servers.end(),
                                           [](const auto& server) { return !server.second.disabled; });
        if (enabled == 0) {
            std::erase(names, std::string("mcp"));
        } else {
            const bool excluded = std::find(exclude_tools.begin(), exclude_tools.end(), "mcp") != exclude_tools.end();
            const bool named = std::find(names.begin(), names.end(), "mcp") != names.end();
            if (!excluded && !this->tools && !config.default_tools && !named) names.emplace_back("mcp");
            if (std::find(names.begin(), names.end(), "mcp") != names.end()) {
                mcp_tool = std::make_shared<ralo_mcp::tool::McpTool>(
                    ralo_mcp::manager::McpManager::create(std::move(mcp_config)));
            }
        }
    }

    const auto [system_file, append_file] = ralo_coding::context_files::system_prompt_files(look, trusted);
    const std::optional<std::string> base = system_prompt ? system_prompt : system_file;
    std::optional<std::string> appended;
    if (append_system_prompt && append_file) appended = *append_system_prompt + "\n\n" + *append_file;
    else if (append_system_prompt) appended = append_system_prompt;
    else appended = append_file;
    const std::string dir_text = dir.string();
    const auto prompt = ralo_coding::system_prompt::build_system_prompt(
        {names, dir_text, instructions, skills, base, appended});

    auto tool_set = tools::build_tools(names, dir, config, mcp_tool);
    for (const auto& extra : extra_tools) tool_set.push_back(extra);

    const std::filesystem::path store_dir =
        session_dir ? *session_dir
                    : (config.session_dir ? std::filesystem::path(*config.session_dir)
                                          : ralo_coding::session::manager::default_session_dir());
    auto store = compose_store(session, dir, store_dir);

    // A reopened session goes on with the model and level its branch
    // recorded last, unless the options name others: `model` sets both
    // aside (the level then comes from the pattern or the settings), and
    // `thinking_level` the recorded level.
    const auto recorded = model ? ralo_coding::session::manager::RecordedModelAndLevel{}
                                : store.recorded_model_and_level();
    auto final_model = std::move(*chosen);
    if (recorded.model) {
        if (auto again = registry->resolve(recorded.model->second, std::string_view(recorded.model->first))) {
            final_model = std::move(again->first);
        }
    }
    auto level = thinking_level ? thinking_level : recorded.thinking_level;
    if (!level) level = pattern_level;
    if (!level && config.default_thinking_level) {
        level = ralo_ai::types::ThinkingLevel::parse(*config.default_thinking_level);
    }
    const auto final_level = level.value_or(ralo_ai::types::ThinkingLevel::Off);
    // The file records them with its first entry, the name included.
    store.runs_with({final_model.provider, final_model.id, final_level});
    if (session_name) store.append_session_info(*session_name);
    std::optional<std::pair<std::string, std::string>> override_key;
    if (api_key) override_key.emplace(final_model.provider, *api_key);

    auto agent = AgentSession::create(AgentSession::Parts{std::move(store), registry, std::move(tool_set), config,
                                                          prompt, std::move(final_model), final_level,
                                                          std::move(override_key), std::move(listener), !no_tools});
    if (!no_tools) {
        agent->set_subagent_runtime(ralo_coding::subagents::SubagentRuntime::create(agent));
        agent->set_workflow_runtime(ralo_coding::workflows::WorkflowRuntime::create(agent));
        agent->set_iterative_runtime(ralo_coding::iterative::IterativeRuntime::create(agent));
    }
    agent->rebuild_tools();
    agent->set_stream_fn(stream_fn);
    return agent;
}

}  // namespace ralo_sdk::options
