// Building a registry: the built-in catalogs, the user models file and the
// GitHub Copilot narrowing.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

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
    auto text = read_file_text(path, kMaxModelsFileBytes);
    if (!text || !ralo_runtime::json::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

using TakenSettings = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

// `provider_env` asked once per provider and setting (each call may read the
// credential file), the answers kept in `taken`.
SettingLookup taking_settings(TakenSettings& taken) {
    return [&taken](std::string_view provider, std::string_view name) {
        auto key = std::make_pair(std::string(provider), std::string(name));
        if (const auto it = taken.find(key); it != taken.end()) return it->second;
        auto value = auth::provider_env(provider, name);
        taken.emplace(std::move(key), value);
        return value;
    };
}

// The settings kept by `taking_settings`, read without changing them (a
// registry shared between threads reads them); one not kept is asked for.
SettingLookup taken_settings(const TakenSettings& taken) {
    return [&taken](std::string_view provider, std::string_view name) {
        const auto it = taken.find(std::make_pair(std::string(provider), std::string(name)));
        return it != taken.end() ? it->second : auth::provider_env(provider, name);
    };
}

// The models of one built-in catalog, built from the constant tables (not
// the catalog texts: building records from them costs a fraction of parsing
// the JSON), each given to `put` in catalog order.
template <class Put>
void put_builtin_catalog(const catalog::CatalogRows& rows, Put put) {
    for (auto& m : catalog::builtin_models(rows)) {
        rewrite_builtin(m);
        put(std::move(m));
    }
}

}  // namespace

const Registry::Models& Registry::builtin_catalog(std::size_t index) {
    struct Slot {
        std::once_flag once;
        Models models;
    };
    // Never freed: pool threads may look models up while static objects are
    // destroyed at exit.
    static Slot* const slots = new Slot[catalog::builtin_catalog_rows().size()];
    Slot& slot = slots[index];
    std::call_once(slot.once, [&slot, index] {
        const auto& rows = catalog::builtin_catalog_rows()[index];
        Models built;
        built.list.reserve(rows.count);
        built.index.reserve(rows.count);
        put_builtin_catalog(rows, [&built](model::Model m) { put(built, std::move(m)); });
        slot.models = std::move(built);
    });
    return slot.models;
}

const std::shared_ptr<Registry::Models>& Registry::builtin_models() {
    // Built from the tables rather than copied from the per-catalog models:
    // a copy would hold every record twice.
    // Never freed, like the catalogs above.
    static const std::shared_ptr<Models>& builtin = *new std::shared_ptr<Models>([] {
        std::size_t total = 0;
        for (const auto& rows : catalog::builtin_catalog_rows()) total += rows.count;
        // Sized once: growing a list of this size costs more than filling it.
        auto all = std::make_shared<Models>();
        all->list.reserve(total);
        all->index.reserve(total);
        for (const auto& rows : catalog::builtin_catalog_rows()) {
            put_builtin_catalog(rows, [&all](model::Model m) { put(*all, std::move(m)); });
        }
        return all;
    }());
    return builtin;
}

void Registry::fill_placeholders(const Settings& settings) {
    const SettingLookup lookup = taken_settings(settings);
    for (std::size_t i = 0; i < models().size(); ++i) {
        if (models()[i].base_url.find('{') == std::string::npos) continue;
        // The first change makes the models this registry's own copy.
        model::Model filled = models()[i];
        if (fill_base_url_placeholders(filled, lookup)) own_models().list[i] = std::move(filled);
    }
}

const std::shared_ptr<Registry::Models>& Registry::full_models() const {
    std::call_once(lazy_->once, [this] {
        Registry built;
        built.models_ = builtin_models();
        built.fill_placeholders(lazy_->settings);
        for (const auto& m : lazy_->layered.list) built.upsert(m);
        if (const auto& narrowed = lazy_->narrowed) built.retain_provider_models(narrowed->first, narrowed->second);
        lazy_->full = std::move(built.models_);
    });
    return lazy_->full;
}

void Registry::settle() {
    if (!lazy_) return;
    models_ = full_models();
    lazy_.reset();
}

std::optional<model::Model> Registry::find_exact(std::string_view provider, std::string_view id) const {
    const auto key = std::make_pair(std::string(provider), std::string(id));
    const auto find_in = [&key](const Models& models) -> const model::Model* {
        const auto it = models.index.find(key);
        return it == models.index.end() ? nullptr : &models.list[it->second];
    };
    if (!lazy_) {
        const model::Model* found = models_ ? find_in(*models_) : nullptr;
        return found ? std::optional<model::Model>(*found) : std::nullopt;
    }
    if (const auto& narrowed = lazy_->narrowed; narrowed && narrowed->first == provider &&
                                                std::find(narrowed->second.begin(), narrowed->second.end(), id) ==
                                                    narrowed->second.end()) {
        return std::nullopt;
    }
    if (const auto* layered = find_in(lazy_->layered)) return *layered;
    // Only the catalogs named after the provider hold its models; a later
    // catalog's model replaces an earlier one's, as in the whole list.
    const model::Model* builtin = nullptr;
    const auto catalogs = catalog::builtin_catalog_rows();
    for (std::size_t i = 0; i < catalogs.size(); ++i) {
        if (catalogs[i].provider != provider) continue;
        if (const auto* m = find_in(builtin_catalog(i))) builtin = m;
    }
    if (!builtin) return std::nullopt;
    model::Model filled = *builtin;
    fill_base_url_placeholders(filled, taken_settings(lazy_->settings));
    return filled;
}

void Registry::merge_builtins() {
    if (!lazy_ && (!models_ || models_->list.empty())) {
        // The common case, a new registry: the built-in models are built when
        // needed, but the settings their base-URL placeholders ask for are
        // taken now, by filling each table base URL that has one.
        auto lazy = std::make_shared<Lazy>();
        const SettingLookup take = taking_settings(lazy->settings);
        for (const auto& rows : catalog::builtin_catalog_rows()) {
            for (std::size_t i = 0; i < rows.count; ++i) {
                const std::string_view base_url = catalog::builtin_base_url(rows, i);
                if (base_url.find('{') == std::string_view::npos) continue;
                model::Model probe;
                probe.provider = rows.provider;
                probe.base_url = base_url;
                fill_base_url_placeholders(probe, take);
            }
        }
        models_.reset();
        lazy_ = std::move(lazy);
        return;
    }
    settle();
    TakenSettings taken;
    const SettingLookup lookup = taking_settings(taken);
    for (model::Model m : builtin_models()->list) {
        fill_base_url_placeholders(m, lookup);
        put(own_models(), std::move(m));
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
        for (const auto& entry : provider.models) put(lazy_->layered, build_model(id, provider, entry));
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
                warn_ignoring_invalid(*file, e.chain());
            }
            if (parsed) registry.apply_models_file(*parsed);
        }
    }
    if (auto ids = auth::stored_oauth_model_ids("github-copilot")) {
        registry.lazy_->narrowed.emplace("github-copilot", std::move(*ids));
    }
    return registry;
}

}  // namespace ralo_ai::registry
