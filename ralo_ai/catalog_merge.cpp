/*
 * Turns a catalog's JSON text into model records and puts them into a registry. Reading checks the
 * shape, walks groups and entries in key order, skips entries that are not chat models and applies
 * the Mistral rewrite; base-URL placeholders are filled in a separate step, because their values
 * come from settings that can differ between calls. fix_up_builtin applies the same two steps to a
 * model built by other means.
 */
#include "ralo_ai/catalog_merge.hpp"

#include <array>
#include <map>
#include <string>

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/hosts.hpp"
#include "ralo_ai/model_read.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/json/parse.hpp"

namespace ralo_ai::registry {
namespace {

namespace json = ralo_runtime::json;
using ralo_runtime::Error;

struct Placeholder {
    std::string_view text;
    std::string_view variable;
};

// Filled in this order, each on the base URL as the earlier rows left it.
constexpr std::array<Placeholder, 5> kBaseUrlPlaceholders{{
    {"{CLOUDFLARE_ACCOUNT_ID}", "CLOUDFLARE_ACCOUNT_ID"},
    {"{CLOUDFLARE_GATEWAY_ID}", "CLOUDFLARE_GATEWAY_ID"},
    {"{DATABRICKS_HOST}", "DATABRICKS_HOST"},
    {"{SNOWFLAKE_CORTEX_BASE_URL}", "SNOWFLAKE_CORTEX_BASE_URL"},
    {"{location}", "GOOGLE_CLOUD_LOCATION"},
}};

// `from` must not be empty, or the search would match forever. The position moves past the
// inserted text, so a replacement that contains `from` is not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Image and classifier entries carry a string "type" other than "chat".
bool is_model_entry(const json::Value& entry) {
    // An entry that is not an object is let through, so that read_model judges it instead of it
    // being dropped silently.
    if (!entry.is_object()) return true;
    const auto it = entry.find("type");
    return it == entry.end() || !it->is_string() || it->get_ref<const std::string&>() == "chat";
}

using Sorted = std::map<std::string_view, const json::Value*>;

// The map holds views and pointers into `object`, which must outlive it and stay unchanged. Keys
// compare as bytes, so "Z" comes before "a".
Sorted sorted_members(const json::Value& object) {
    Sorted out;
    for (const auto& [key, value] : object.items()) out.insert_or_assign(std::string_view(key), &value);
    return out;
}

}  // namespace

// Safe to repeat: after the first pass the API name no longer matches. It replaces the whole base
// URL, so it has to run before placeholders are filled.
void rewrite_builtin(model::Model& m) {
    if (m.api == "mistral-conversations") {
        m.api = "openai-completions";
        m.base_url = fmt::format("{}/v1", hosts::MISTRAL_API);
        if (!m.thinking_level_map.empty()) {
            if (!m.compat) m.compat.emplace();
            m.compat->supports_reasoning_effort = true;
        }
    }
}

bool fill_base_url_placeholders(model::Model& m, const SettingLookup& lookup) {
    bool changed = false;
    for (const auto& row : kBaseUrlPlaceholders) {
        if (m.base_url.find(row.text) == std::string::npos) continue;
        auto value = lookup(m.provider, row.variable);
        // Without a setting the placeholder stays in the URL, where a later call can still fill
        // it. Trailing slashes are then cut from a found value, so "host/" in
        // "{DATABRICKS_HOST}/v1" gives "host/v1".
        if (!value) continue;
        while (!value->empty() && value->back() == '/') value->pop_back();
        replace_all(m.base_url, row.text, *value);
        changed = true;
    }
    return changed;
}

void fix_up_builtin(model::Model& m) {
    rewrite_builtin(m);
    fill_base_url_placeholders(m, auth::provider_env);
}

std::vector<model::Model> read_catalog_text(std::string_view text) {
    json::Value root;
    try {
        root = json::parse(text);
        if (!root.is_object()) json::Node(root).fail_type("a map");
        // All groups are checked before any entry is read, so the loops below can rely on objects.
        for (const auto& [kind, group] : root.items()) {
            if (!group.is_object()) json::Node(group).fail_type("a map");
        }
    } catch (const Error& e) {
        throw Error("parse generated Vesk model catalog", e);
    }
    std::vector<model::Model> out;
    std::size_t entries = 0;
    // Counts skipped entries too, so this is an upper bound that spares regrowth.
    for (const auto& [kind, group] : root.items()) entries += group.size();
    out.reserve(entries);
    for (const auto& [kind, group] : sorted_members(root)) {
        for (const auto& [key, entry] : sorted_members(*group)) {
            if (!is_model_entry(*entry)) continue;
            model::Model m;
            try {
                m = model::read_model(json::Node(*entry));
            } catch (const Error& e) {
                throw Error(fmt::format("parse chat model {}", key), e);
            }
            rewrite_builtin(m);
            out.push_back(std::move(m));
        }
    }
    return out;
}

void merge_catalog_text(Registry& registry, std::string_view text) {
    // The whole text is read before the first upsert, so a malformed entry throws with the
    // registry still untouched.
    for (auto& m : read_catalog_text(text)) {
        fill_base_url_placeholders(m, auth::provider_env);
        registry.upsert(std::move(m));
    }
}

}  // namespace ralo_ai::registry
