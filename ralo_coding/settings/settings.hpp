#pragma once

// The engine's configuration record: every key with its default, the strict
// reader of one JSON document, and the loader that layers the global file
// under the project file.

#include "ralo_ai/stream_options.hpp"
#include "ralo_runtime/json/read.hpp"
#include "ralo_runtime/json/value.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ralo_coding::project_look {
class ProjectLook;
}

namespace ralo_coding::settings {

using Json = ralo_runtime::json::Value;

// Enumerations of the record. Each is written as the exact lower-case name
// of `EnumNames<E>::names` (declaration order); `name(v)` gives one.
using Transport = ralo_ai::stream::Transport;
enum class ProjectTrustDefault : std::uint8_t { Ask, Always, Never };
enum class CompactionMode : std::uint8_t { Summary, Tolm };
enum class ReasoningEffortMode : std::uint8_t { Fixed, Tolm };
enum class CacheWarmingMode : std::uint8_t { Off, Streaming, Idle };
enum class QueueMode : std::uint8_t { All, OneAtATime };
enum class WorkflowSize : std::uint8_t { Small, Medium, Large, Unrestricted };
enum class MermaidRendering : std::uint8_t { Off, Final, Streaming };

template <class E>
struct EnumNames;
template <> struct EnumNames<ProjectTrustDefault> { static constexpr std::array<std::string_view, 3> names{"ask", "always", "never"}; };
template <> struct EnumNames<CompactionMode> { static constexpr std::array<std::string_view, 2> names{"summary", "tolm"}; };
template <> struct EnumNames<ReasoningEffortMode> { static constexpr std::array<std::string_view, 2> names{"fixed", "tolm"}; };
template <> struct EnumNames<CacheWarmingMode> { static constexpr std::array<std::string_view, 3> names{"off", "streaming", "idle"}; };
template <> struct EnumNames<QueueMode> { static constexpr std::array<std::string_view, 2> names{"all", "one-at-a-time"}; };
template <> struct EnumNames<WorkflowSize> { static constexpr std::array<std::string_view, 4> names{"small", "medium", "large", "unrestricted"}; };
template <> struct EnumNames<MermaidRendering> { static constexpr std::array<std::string_view, 3> names{"off", "final", "streaming"}; };

template <class E>
constexpr std::string_view name(E value) noexcept {
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// Per-model compaction limits; an absent value leaves the model on the
// record's general value.
struct CompactionModelOverride {
    std::optional<std::uint64_t> reserve_tokens;
    std::optional<std::uint64_t> keep_recent_tokens;
    friend bool operator==(const CompactionModelOverride&, const CompactionModelOverride&) = default;
};

struct CompactionSettings {
    bool enabled = true;
    CompactionMode mode = CompactionMode::Summary;
    std::uint64_t reserve_tokens = 16384;
    std::uint64_t keep_recent_tokens = 20000;
    // Keyed "{provider}/{model id}", sorted by the keys' bytes.
    std::map<std::string, CompactionModelOverride> model_overrides;

    // The limits for one model: its override's value when the override
    // sets it, else the general value.
    std::uint64_t reserve_tokens_for(std::string_view provider, std::string_view model_id) const;
    std::uint64_t keep_recent_tokens_for(std::string_view provider, std::string_view model_id) const;

    friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

struct ReasoningEffortSettings {
    ReasoningEffortMode mode = ReasoningEffortMode::Fixed;
    friend bool operator==(const ReasoningEffortSettings&, const ReasoningEffortSettings&) = default;
};

struct RetrySettings {
    bool enabled = true;
    std::uint32_t max_retries = 3;
    std::uint64_t base_delay_ms = 2000;
    std::uint64_t max_agent_delay_ms = 60000;
    friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

struct SubagentSettings {
    bool enabled = false;
    friend bool operator==(const SubagentSettings&, const SubagentSettings&) = default;
};

struct WorkflowSettings {
    bool enabled = true;
    bool confirm = true;
    bool keyword_trigger = true;
    WorkflowSize size = WorkflowSize::Medium;
    friend bool operator==(const WorkflowSettings&, const WorkflowSettings&) = default;
};

struct MarkdownSettings {
    std::optional<std::string> code_block_indent;
    MermaidRendering mermaid = MermaidRendering::Streaming;
    friend bool operator==(const MarkdownSettings&, const MarkdownSettings&) = default;
};

struct WebMcpSettings {
    std::optional<std::vector<std::string>> allowed_origins;
    std::vector<std::string> disallowed_origins;
    std::optional<Json> cdp;  // kept exactly as given
    friend bool operator==(const WebMcpSettings&, const WebMcpSettings&) = default;
};

// What loading does with a settings file that is there but cannot be used
// (not UTF-8, or not exactly one JSON value: a syntax error, a trailing
// comma). Either way the file counts as absent; with `warn` a warning names
// the file and the error, as the models file's does. The session build
// warns; the trust decision's earlier reads of the global file, which the
// build reads again, stay quiet so a broken file is named once.
enum class Unusable { quiet, warn };

// A plain value: copies are deep and independent. Default construction
// gives the record of all defaults.
struct Settings {
    std::optional<std::string> default_provider;
    std::optional<std::string> default_model;
    // Parsed as a thinking level by the session build, not here.
    std::optional<std::string> default_thinking_level;
    Transport transport = Transport::Auto;
    bool hide_thinking_block = false;
    std::optional<std::string> theme;
    bool quiet_startup = false;
    ProjectTrustDefault default_project_trust = ProjectTrustDefault::Ask;
    CompactionSettings compaction;
    bool experimental_context_file = false;
    ReasoningEffortSettings reasoning_effort;
    RetrySettings retry;
    CacheWarmingMode cache_warming = CacheWarmingMode::Streaming;
    SubagentSettings subagents;
    WorkflowSettings workflows;
    QueueMode steering_mode = QueueMode::OneAtATime;
    QueueMode follow_up_mode = QueueMode::OneAtATime;
    std::optional<std::string> shell_path;
    std::optional<std::string> shell_command_prefix;
    // The most the full-output files of long tool results hold together in
    // the engine process, in bytes; the oldest go first past it. Absent:
    // the engine's default.
    std::optional<std::uint64_t> full_output_max_bytes;
    std::optional<std::string> session_dir;
    std::optional<std::vector<std::string>> enabled_models;
    // Entries starting with '+' or '-' modify the default tool list.
    std::optional<std::vector<std::string>> default_tools;
    std::optional<std::string> external_editor;
    std::vector<std::string> skills;
    std::vector<std::string> prompts;
    std::vector<std::string> themes;
    std::optional<bool> enable_skill_commands;
    std::optional<bool> auto_recap;
    std::optional<std::string> voice_language;
    std::optional<std::string> voice_backend;
    MarkdownSettings markdown;
    WebMcpSettings webmcp;
    // Every other top-level key of the document, in document order.
    Json extra = Json::object();

    // Reads one document strictly: the first ill-typed value anywhere fails
    // the whole read (json::ReadError). Unknown top-level keys go to
    // `extra`; unknown keys inside nested records are dropped.
    static Settings from_json(const Json& value);

    // The settings of a new session: `~/.ralo/agent/settings.json`, with
    // `{cwd}/.ralo/settings.json` merged over it when `include_project` is
    // set (the caller's trust decision). Never fails: unusable files count
    // as absent and an unreadable merged document gives the defaults; five
    // keys always come from the global file alone.
    static Settings load(const std::filesystem::path& cwd, bool include_project, Unusable unusable);

    // The same, with the project file read from what the session build's
    // look at the working directory opened (planted files skipped with a
    // warning).
    static Settings load(const project_look::ProjectLook& look, bool include_project, Unusable unusable);

    // The same, with the project file, when there is one to merge, given as
    // the document already read (none: the global file alone).
    static Settings load_over_global(std::optional<Json> project, Unusable unusable);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// A settings file is a few kilobytes; one over this bound is skipped with a
// warning naming it.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 20;

// The whole file parsed as one JSON document; none when it cannot be read,
// is over kMaxFileBytes, is not UTF-8 or is not exactly one JSON value.
std::optional<Json> read_json(const std::filesystem::path& path, Unusable unusable);

// The text of the settings file at `path` parsed as one JSON document; none
// when there is no text, or it is not UTF-8 or not exactly one JSON value.
// An empty or blank text holds no settings and is never warned about.
std::optional<Json> parse_json_text(const std::optional<std::string>& text, const std::filesystem::path& path,
                                    Unusable unusable);

// Merges `overlay` into `base`: objects key by key (a key already in the
// base keeps its place, new keys go to the end); anything else replaces the
// base whole.
void deep_merge(Json& base, Json overlay);

// The position of an enumeration value among `names`: the exact name, or an
// object whose only key is the name and whose value is null.
std::size_t read_enum_index(const ralo_runtime::json::Node& n, std::span<const std::string_view> names);

}  // namespace ralo_coding::settings

namespace ralo_runtime::json {

template <class E>
    requires requires { ralo_coding::settings::EnumNames<E>::names; }
struct Decode<E> {
    static E read(const Node& n) {
        return static_cast<E>(ralo_coding::settings::read_enum_index(n, ralo_coding::settings::EnumNames<E>::names));
    }
};

}  // namespace ralo_runtime::json
