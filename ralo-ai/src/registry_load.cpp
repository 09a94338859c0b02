// Building a registry: the built-in catalogs, the user models file and the
// GitHub Copilot narrowing.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ralo_ai/auth/env.hpp"
#include "ralo_ai/auth/queries.hpp"
#include "ralo_ai/catalog_tables.hpp"
#include "ralo_ai/catalog_merge.hpp"
#include "ralo_ai/file_text.hpp"
#include "ralo_ai/models_file.hpp"
#include "ralo_ai/registry.hpp"
#include "ralo_runtime/error.hpp"
#include "ralo_runtime/fs.hpp"
#include "ralo_runtime/json/utf8.hpp"

namespace ralo_ai::registry {
namespace {

namespace stdfs = std::filesystem;
using ralo_runtime::Error;

// The models file to read: the argument, else RALO_MODELS_FILE (used as it
// stands, even empty), else the one under the home directory.
std::optional<stdfs::path> models_file_path(const std::optional<stdfs::path>& path) {
    if (path) return path;
    if (const char* value = std::getenv("RALO_MODELS_FILE")) return stdfs::path(value);
    if (auto home = ralo_runtime::home_dir()) return *home / ".ralo" / "agent" / "models.json";
    return std::nullopt;
}

// The file's text when it can be read as UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const stdfs::path& path) {
    auto text = read_file_text(path);
    if (!text || !ralo_runtime::json::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// `provider_env` asked once per provider and setting (each call may read the
// credential file), for one pass over the models.
SettingLookup cached_provider_env() {
    auto seen = std::make_shared<std::map<std::pair<std::string, std::string>, std::optional<std::string>>>();
    return [seen](std::string_view provider, std::string_view name) {
        auto key = std::make_pair(std::string(provider), std::string(name));
        if (const auto it = seen->find(key); it != seen->end()) return it->second;
        auto value = auth::provider_env(provider, name);
        seen->emplace(std::move(key), value);
        return value;
    };
}

}  // namespace

const std::shared_ptr<Registry::Models>& Registry::builtin_models() {
    static const std::shared_ptr<Models> builtin = [] {
        // The constant tables, not the catalog texts: building records from
        // them costs a fraction of parsing 1.6 MB of JSON.
        std::size_t total = 0;
        for (const auto& rows : catalog::builtin_catalog_rows()) total += rows.count;
        // Sized once: growing a list of this size costs more than filling it.
        Registry registry;
        Models& own = registry.own_models();
        own.list.reserve(total);
        own.index.reserve(total);
        for (const auto& rows : catalog::builtin_catalog_rows()) {
            for (auto& m : catalog::builtin_models(rows)) {
                rewrite_builtin(m);
                registry.upsert(std::move(m));
            }
        }
        return std::move(registry.models_);
    }();
    return builtin;
}

void Registry::fill_placeholders() {
    const SettingLookup lookup = cached_provider_env();
    for (std::size_t i = 0; i < models().size(); ++i) {
        if (models()[i].base_url.find('{') == std::string::npos) continue;
        // The first change makes the models this registry's own copy.
        model::Model filled = models()[i];
        if (fill_base_url_placeholders(filled, lookup)) own_models().list[i] = std::move(filled);
    }
}

void Registry::merge_builtins() {
    const auto& builtin = builtin_models();
    if (models().empty()) {
        // The common case, a new registry: share the built-in models.
        models_ = builtin;
        fill_placeholders();
        return;
    }
    const SettingLookup lookup = cached_provider_env();
    for (model::Model m : builtin->list) {
        fill_base_url_placeholders(m, lookup);
        upsert(std::move(m));
    }
}

Registry Registry::from_builtin() {
    Registry registry;
    registry.merge_builtins();
    return registry;
}

void Registry::apply_models_file(const CatalogFile& file) {
    for (const auto& [id, provider] : file.providers) {
        if (provider.api_key) api_keys_.insert_or_assign(id, *provider.api_key);
        if (provider.auth_provider) auth_providers_.insert_or_assign(id, *provider.auth_provider);
        for (const auto& entry : provider.models) upsert(build_model(id, provider, entry));
    }
}

Registry Registry::load(const std::optional<stdfs::path>& path) {
    Registry registry;
    registry.merge_builtins();
    if (const auto file = models_file_path(path)) {
        if (const auto text = read_utf8_file(*file)) {
            // Parsed whole before anything is applied, so a bad file changes
            // nothing.
            std::optional<CatalogFile> parsed;
            try {
                parsed = parse_catalog_file(*text);
            } catch (const Error& e) {
                const std::string line = fmt::format("warning: ignoring invalid {}: {}\n", file->string(), e.chain());
                std::fputs(line.c_str(), stderr);
            }
            if (parsed) registry.apply_models_file(*parsed);
        }
    }
    if (auto ids = auth::stored_oauth_model_ids("github-copilot")) {
        registry.retain_provider_models("github-copilot", *ids);
    }
    return registry;
}

}  // namespace ralo_ai::registry
