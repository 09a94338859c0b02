/*
 * Turns a parsed JSON document into a Settings record and works out compaction limits for single
 * models. Settings::from_json walks a table that ties each key to a member; members that are
 * nested records go through the Decode specializations, which pass their own tables to
 * read_record. Enumerations listed in EnumNames reach read_enum_index through the header's generic
 * Decode. Read errors are not caught here, so a failed read leaves from_json as an exception and
 * no half-filled record is returned.
 */
#include "ralo_coding/settings/settings.hpp"

#include <span>
#include <utility>

namespace rj = ralo_runtime::json;

namespace ralo_coding::settings {
namespace {

using rj::Field;
using rj::Node;

// A nested record: an object (unknown keys dropped) or an array giving the
// fields by position; missing fields keep their defaults.
template <class T, std::size_t N>
T read_record(const Node& n, const Field<T> (&fields)[N], std::string_view expected) {
    // Value initialization applies the member initializers first, so reading an empty object as
    // RetrySettings leaves max_retries at 3 and base_delay_ms at 2000.
    T record{};
    if (n.is_array()) {
        // Elements pair with fields in table order, which makes that order part of the format:
        // [false, 5] read as RetrySettings sets enabled to false and max_retries to 5. Reordering
        // a table changes what such arrays mean.
        rj::read_sequence_fields(n, 0, record, fields, expected);
    } else {
        // Each node that is not an array comes this way, scalars included; read_record itself does
        // not check for an object.
        rj::read_fields(n, record, fields, expected);
    }
    return record;
}

// The override's value of `limit` for a model, when it has one.
std::optional<std::uint64_t> override_limit(const CompactionSettings& c, std::string_view provider,
                                            std::string_view model_id,
                                            std::optional<std::uint64_t> CompactionModelOverride::*limit) {
    // The map compares plain std::string keys, so the two views must be joined into one string for
    // the lookup. The extra byte reserved is for the slash. A slash inside the model id is not
    // escaped: provider "p" with model "a/b" looks up "p/a/b".
    std::string key;
    key.reserve(provider.size() + 1 + model_id.size());
    key.append(provider).append("/").append(model_id);
    const auto it = c.model_overrides.find(key);
    if (it == c.model_overrides.end()) return std::nullopt;
    // May still be empty: an entry can exist and set just the other limit. The callers treat that
    // like a missing entry.
    return it->second.*limit;
}

}  // namespace

// With the general value at 16384, an override of 8000 gives 8000, and an override that sets only
// keepRecentTokens gives 16384. An override of 0 counts as set and gives 0, not the general value.
std::uint64_t CompactionSettings::reserve_tokens_for(std::string_view provider, std::string_view model_id) const {
    return override_limit(*this, provider, model_id, &CompactionModelOverride::reserve_tokens).value_or(reserve_tokens);
}

// Falls back independently of reserve_tokens_for, so one model may take one limit from its
// override and the other from the record.
std::uint64_t CompactionSettings::keep_recent_tokens_for(std::string_view provider,
                                                         std::string_view model_id) const {
    return override_limit(*this, provider, model_id, &CompactionModelOverride::keep_recent_tokens)
        .value_or(keep_recent_tokens);
}

}  // namespace ralo_coding::settings

namespace ralo_runtime::json {

namespace s = ralo_coding::settings;

// Explicit specializations must be declared before any use that would instantiate Decode for the
// same type, so all are declared ahead of the tables that bind members of these types.
template <> struct Decode<s::CompactionModelOverride> { static s::CompactionModelOverride read(const Node& n); };
template <> struct Decode<std::map<std::string, s::CompactionModelOverride>> {
    static std::map<std::string, s::CompactionModelOverride> read(const Node& n);
};
template <> struct Decode<s::CompactionSettings> { static s::CompactionSettings read(const Node& n); };
template <> struct Decode<s::ReasoningEffortSettings> { static s::ReasoningEffortSettings read(const Node& n); };
template <> struct Decode<s::RetrySettings> { static s::RetrySettings read(const Node& n); };
template <> struct Decode<s::SubagentSettings> { static s::SubagentSettings read(const Node& n); };
template <> struct Decode<s::WorkflowSettings> { static s::WorkflowSettings read(const Node& n); };
template <> struct Decode<s::MarkdownSettings> { static s::MarkdownSettings read(const Node& n); };
template <> struct Decode<s::WebMcpSettings> { static s::WebMcpSettings read(const Node& n); };

s::CompactionModelOverride Decode<s::CompactionModelOverride>::read(const Node& n) {
    using T = s::CompactionModelOverride;
    // The table is static, so one copy serves all calls. In this file's tables Optional goes with
    // std::optional members and Defaulted with plain ones; keep that pairing when adding a row.
    static const Field<T> fields[] = {
        {"reserveTokens", Optional, bind<&T::reserve_tokens>},
        {"keepRecentTokens", Optional, bind<&T::keep_recent_tokens>},
    };
    return s::read_record(n, fields, "struct CompactionModelOverride");
}

std::map<std::string, s::CompactionModelOverride> Decode<std::map<std::string, s::CompactionModelOverride>>::read(
    const Node& n) {
    // Unlike the records, a map has no form by position, so an array is refused here, as is null.
    if (!n.is_object()) n.fail_type("a map");
    std::map<std::string, s::CompactionModelOverride> out;
    n.for_each_member([&](std::size_t, std::string_view key, const Node& value) {
        // Should a key be visited twice, the later value wins; insert would keep the first. An
        // ill-typed override throws out of the loop and fails the whole map.
        out.insert_or_assign(std::string(key), Decode<s::CompactionModelOverride>::read(value));
    });
    return out;
}

s::CompactionSettings Decode<s::CompactionSettings>::read(const Node& n) {
    using T = s::CompactionSettings;
    // By position, [true, "tolm", 8000] sets the first three fields, leaving keep_recent_tokens at
    // 20000 and the overrides empty.
    static const Field<T> fields[] = {
        {"enabled", Defaulted, bind<&T::enabled>},
        {"mode", Defaulted, bind<&T::mode>},
        {"reserveTokens", Defaulted, bind<&T::reserve_tokens>},
        {"keepRecentTokens", Defaulted, bind<&T::keep_recent_tokens>},
        {"modelOverrides", Defaulted, bind<&T::model_overrides>},
    };
    return s::read_record(n, fields, "struct CompactionSettings");
}

s::ReasoningEffortSettings Decode<s::ReasoningEffortSettings>::read(const Node& n) {
    using T = s::ReasoningEffortSettings;
    static const Field<T> fields[] = {{"mode", Defaulted, bind<&T::mode>}};
    return s::read_record(n, fields, "struct ReasoningEffortSettings");
}

s::RetrySettings Decode<s::RetrySettings>::read(const Node& n) {
    using T = s::RetrySettings;
    static const Field<T> fields[] = {
        {"enabled", Defaulted, bind<&T::enabled>},
        {"maxRetries", Defaulted, bind<&T::max_retries>},
        {"baseDelayMs", Defaulted, bind<&T::base_delay_ms>},
        {"maxAgentDelayMs", Defaulted, bind<&T::max_agent_delay_ms>},
    };
    return s::read_record(n, fields, "struct RetrySettings");
}

s::SubagentSettings Decode<s::SubagentSettings>::read(const Node& n) {
    using T = s::SubagentSettings;
    // This value stands when from_json is called directly; Settings::load later overwrites it with
    // the global file's.
    static const Field<T> fields[] = {{"enabled", Defaulted, bind<&T::enabled>}};
    return s::read_record(n, fields, "struct SubagentSettings");
}

s::WorkflowSettings Decode<s::WorkflowSettings>::read(const Node& n) {
    using T = s::WorkflowSettings;
    // Of these four, Settings::load overwrites just enabled from the global file; the others may
    // come from the project.
    static const Field<T> fields[] = {
        {"enabled", Defaulted, bind<&T::enabled>},
        {"confirm", Defaulted, bind<&T::confirm>},
        {"keywordTrigger", Defaulted, bind<&T::keyword_trigger>},
        {"size", Defaulted, bind<&T::size>},
    };
    return s::read_record(n, fields, "struct WorkflowSettings");
}

s::MarkdownSettings Decode<s::MarkdownSettings>::read(const Node& n) {
    using T = s::MarkdownSettings;
    static const Field<T> fields[] = {
        {"codeBlockIndent", Optional, bind<&T::code_block_indent>},
        {"mermaid", Defaulted, bind<&T::mermaid>},
    };
    return s::read_record(n, fields, "struct MarkdownSettings");
}

s::WebMcpSettings Decode<s::WebMcpSettings>::read(const Node& n) {
    using T = s::WebMcpSettings;
    // An absent allowedOrigins stays distinct from an empty list, while for disallowedOrigins both
    // end as an empty vector.
    static const Field<T> fields[] = {
        {"allowedOrigins", Optional, bind<&T::allowed_origins>},
        {"disallowedOrigins", Defaulted, bind<&T::disallowed_origins>},
        {"cdp", Optional, bind<&T::cdp>},
    };
    return s::read_record(n, fields, "struct WebMcpSettings");
}

}  // namespace ralo_runtime::json

namespace ralo_coding::settings {

Settings Settings::from_json(const Json& value) {
    using T = Settings;
    using rj::bind;
    using rj::Defaulted;
    using rj::Optional;
    // A new setting needs both a member and a row here; without the row its key ends up in
    // `extra`.
    static const Field<T> fields[] = {
        {"defaultProvider", Optional, bind<&T::default_provider>},
        {"defaultModel", Optional, bind<&T::default_model>},
        {"defaultThinkingLevel", Optional, bind<&T::default_thinking_level>},
        {"transport", Defaulted, bind<&T::transport>},
        {"hideThinkingBlock", Defaulted, bind<&T::hide_thinking_block>},
        {"theme", Optional, bind<&T::theme>},
        {"quietStartup", Defaulted, bind<&T::quiet_startup>},
        {"defaultProjectTrust", Defaulted, bind<&T::default_project_trust>},
        {"compaction", Defaulted, bind<&T::compaction>},
        {"experimentalContextFile", Defaulted, bind<&T::experimental_context_file>},
        {"reasoningEffort", Defaulted, bind<&T::reasoning_effort>},
        {"retry", Defaulted, bind<&T::retry>},
        {"cacheWarming", Defaulted, bind<&T::cache_warming>},
        {"subagents", Defaulted, bind<&T::subagents>},
        {"workflows", Defaulted, bind<&T::workflows>},
        {"steeringMode", Defaulted, bind<&T::steering_mode>},
        {"followUpMode", Defaulted, bind<&T::follow_up_mode>},
        {"shellPath", Optional, bind<&T::shell_path>},
        {"shellCommandPrefix", Optional, bind<&T::shell_command_prefix>},
        {"fullOutputMaxBytes", Optional, bind<&T::full_output_max_bytes>},
        {"sessionDir", Optional, bind<&T::session_dir>},
        {"enabledModels", Optional, bind<&T::enabled_models>},
        {"defaultTools", Optional, bind<&T::default_tools>},
        {"externalEditor", Optional, bind<&T::external_editor>},
        {"skills", Defaulted, bind<&T::skills>},
        {"prompts", Defaulted, bind<&T::prompts>},
        {"themes", Defaulted, bind<&T::themes>},
        {"enableSkillCommands", Optional, bind<&T::enable_skill_commands>},
        {"autoRecap", Optional, bind<&T::auto_recap>},
        {"voiceLanguage", Optional, bind<&T::voice_language>},
        {"voiceBackend", Optional, bind<&T::voice_backend>},
        {"markdown", Defaulted, bind<&T::markdown>},
        {"webmcp", Defaulted, bind<&T::webmcp>},
    };
    Settings out;
    // Calls read_fields directly because read_record has no handler for unknown keys. The unary
    // plus turns the lambda into a plain function pointer, possible because it captures nothing
    // and receives the record as an argument.
    rj::read_fields(Node(value), out, fields, "struct Settings",
                    +[](Settings& s, std::size_t, std::string_view key, const Node& v) {
                        s.extra[std::string(key)] = v.any();
                    });
    return out;
}

// The header's Decode casts the returned index straight to the enumeration, so `names` must follow
// the enumerators' order. For CacheWarmingMode, {"idle": null} gives 2, which is Idle.
std::size_t read_enum_index(const Node& n, std::span<const std::string_view> names) {
    if (n.is_object()) {
        // Also guards key(0) and member(0) below against an empty object.
        if (n.size() != 1) n.fail_type("enum");
        const std::string_view key = n.key(0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == key) {
                const Node v = n.member(0);
                // Checked after the name matches, so an unknown name is reported as such whatever
                // its value.
                if (!v.is_null()) v.fail_type("unit variant");
                return i;
            }
        }
        // Matching is exact, including case: {"Idle": null} ends here.
        n.fail_unknown_variant(key, names);
    }
    return rj::read_variant(n, names);
}

}  // namespace ralo_coding::settings
