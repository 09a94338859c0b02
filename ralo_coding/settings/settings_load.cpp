// Layering of the global and project settings files.

#include "ralo_coding/settings/settings.hpp"

#include "ralo_coding/context/project_look.hpp"

#include "ralo_ai/file_text.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/parse.hpp"
#include "ralo_runtime/json/utf8.hpp"

#include <string_view>
#include <utility>

namespace rj = ralo_runtime::json;

namespace ralo_coding::settings {
namespace {

// Gives null both for a missing key and for a value that is not an object, so callers need no
// separate type check. A key holding JSON null still gives a pointer. The pointer refers into
// `object` and must not be kept across changes to it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A wrong type at either level gives nullopt instead of an error: {"subagents": {"enabled":
// "yes"}} reads as not set.
std::optional<bool> bool_at(const Json& object, const char* outer, const char* key) {
    const Json* o = member(object, outer);
    const Json* v = o ? member(*o, key) : nullptr;
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// The keys a project file may not change, captured from the global value.
struct GlobalOnly {
    // These defaults repeat those of the Settings members. They must stay equal, because apply
    // writes them even when the global file says nothing.
    bool experimental_context_file = false;
    bool subagents_enabled = false;
    bool workflows_enabled = true;
    std::optional<std::string> voice_backend;
    CacheWarmingMode cache_warming = CacheWarmingMode::Streaming;

    // Reads the raw JSON key by key, so an ill-typed value elsewhere in the file does not cost
    // these five.
    explicit GlobalOnly(const Json& global) {
        if (const Json* v = member(global, "experimentalContextFile"); v && v->is_boolean())
            experimental_context_file = v->get<bool>();
        subagents_enabled = bool_at(global, "subagents", "enabled").value_or(false);
        workflows_enabled = bool_at(global, "workflows", "enabled").value_or(true);
        if (const Json* v = member(global, "voiceBackend"); v && v->is_string()) voice_backend = v->get<std::string>();
        if (const Json* v = member(global, "cacheWarming")) {
            try {
                // Uses the strict reader's decoder, so "idle" and {"idle": null} both work; a
                // value it rejects leaves Streaming in place.
                cache_warming = rj::read<CacheWarmingMode>(rj::Node(*v));
            } catch (const rj::ReadError&) {
            }
        }
    }

    // Assigns without conditions: if only the project sets workflows.enabled to false, the result
    // is still true.
    void apply(Settings& s) const {
        s.experimental_context_file = experimental_context_file;
        s.subagents.enabled = subagents_enabled;
        s.workflows.enabled = workflows_enabled;
        s.voice_backend = voice_backend;
        s.cache_warming = cache_warming;
    }
};

// Drops the project's "deviceId"; the object's last key takes its place.
void drop_device_id(Json& project) {
    if (!project.is_object()) return;
    auto& members = project.get_ref<Json::object_t&>();
    std::size_t at = 0;
    while (at < members.size() && (members.begin() + static_cast<std::ptrdiff_t>(at))->first != "deviceId") ++at;
    if (at == members.size()) return;
    Json rebuilt = Json::object();
    const std::size_t last = members.size() - 1;
    // Stops before the last slot, whose member is moved into the gap: a, deviceId, b, c becomes a,
    // c, b. If deviceId is itself last, the loop simply leaves it out.
    for (std::size_t i = 0; i < last; ++i) {
        auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(i == at ? last : i));
        rebuilt[m.first] = std::move(m.second);
    }
    // Must wait until the loop ends, since `members` refers into `project`.
    project = std::move(rebuilt);
}

bool is_modifier_list(const Json& list) {
    if (!list.is_array()) return false;
    for (const Json& e : list) {
        if (!e.is_string()) return false;
        const auto& s = e.get_ref<const std::string&>();
        if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
    }
    // An empty list counts as modifiers, so a project's [] adds nothing to a global list instead
    // of clearing it.
    return true;
}

// A project "defaultTools" made only of '+'/'-' modifiers extends the
// global list instead of replacing it.
void extend_default_tools(const Json& global, Json& project) {
    // Has to run before deep_merge, which replaces arrays whole.
    if (!project.is_object()) return;
    const auto it = project.find("defaultTools");
    if (it == project.end() || !is_modifier_list(*it)) return;
    const Json* base = member(global, "defaultTools");
    // With no global list to extend, the project's modifiers stay as they are and are merged like
    // any other value.
    if (!base || !base->is_array()) return;
    // Modifiers are appended, not resolved: global ["read", "bash"] with project ["-bash"] gives
    // ["read", "bash", "-bash"].
    Json combined = *base;
    for (const Json& e : *it) combined.push_back(e);
    *it = std::move(combined);
}

}  // namespace

std::optional<Json> read_json(const std::filesystem::path& path, Unusable unusable) {
    return parse_json_text(ralo_ai::read_file_text(path, kMaxFileBytes), path, unusable);
}

std::optional<Json> parse_json_text(const std::optional<std::string>& text, const std::filesystem::path& path,
                                    Unusable unusable) {
    if (!text) return std::nullopt;
    const auto unused = [&](std::string_view why) -> std::optional<Json> {
        if (unusable == Unusable::warn) ralo_ai::warn_ignoring_invalid(path, why);
        return std::nullopt;
    };
    // Comes before the blank check and the parse, so invalid bytes are reported as an encoding
    // problem and not as a syntax error.
    if (!rj::is_valid_utf8(*text)) return unused("stream did not contain valid UTF-8");
    // Nothing but white space: no settings, so nothing lost to name.
    if (text->find_first_not_of(" \t\n\r") == std::string::npos) return std::nullopt;
    try {
        return rj::parse(*text);
    } catch (const rj::ReadError& e) {
        return unused(e.what());
    }
}

// Merging {"retry": {"maxRetries": 5}} keeps the base's other retry keys. An overlay null does not
// delete a key; it replaces the value with null.
void deep_merge(Json& base, Json overlay) {
    if (!base.is_object() || !overlay.is_object()) {
        base = std::move(overlay);
        return;
    }
    for (auto& [key, value] : overlay.get_ref<Json::object_t&>()) {
        const auto it = base.find(key);
        if (it != base.end()) {
            deep_merge(*it, std::move(value));
        } else {
            base[key] = std::move(value);
        }
    }
}

Settings Settings::load(const std::filesystem::path& cwd, bool include_project, Unusable unusable) {
    // Without include_project the project file is not even read, so it cannot cause a warning.
    return load_over_global(include_project ? read_json(cwd / ".ralo" / "settings.json", unusable) : std::nullopt,
                            unusable);
}

Settings Settings::load(const project_look::ProjectLook& look, bool include_project, Unusable unusable) {
    return load_over_global(include_project ? parse_json_text(look.ralo_text("settings.json", kMaxFileBytes),
                                                              look.cwd() / ".ralo" / "settings.json", unusable)
                                            : std::nullopt,
                            unusable);
}

Settings Settings::load_over_global(std::optional<Json> project, Unusable unusable) {
    // Starting from an empty object lets the merge and from_json run the same way when there is no
    // home directory or usable global file.
    Json global = Json::object();
    if (const auto home = ralo_runtime::home_dir()) {
        if (auto v = read_json(*home / ".ralo" / "agent" / "settings.json", unusable)) global = std::move(*v);
    }

    // Must be captured before the merge, which writes the project's values into `global`.
    const GlobalOnly global_only(global);
    if (project) {
        drop_device_id(*project);
        extend_default_tools(global, *project);
        deep_merge(global, std::move(*project));
    }
    Settings out;
    try {
        // The merged document is read as a whole, so one ill-typed value from either layer, such
        // as a string for maxRetries, discards the ordinary settings of both.
        out = from_json(global);
    } catch (const std::exception&) {
        out = Settings{};
    }
    // Runs after the catch, so the five global values survive even when the rest fell back to
    // defaults.
    global_only.apply(out);
    return out;
}

}  // namespace ralo_coding::settings
