#pragma once

// All models a session can use, in catalog order, with look-up by pattern and
// the per-provider credential settings of the user models file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ralo_ai/model.hpp"
#include "ralo_ai/types.hpp"

namespace ralo_ai::registry {

struct CatalogFile;

// Larger models files are not read (a warning names them): a real one lists
// a few hundred models.
inline constexpr std::uint64_t kMaxModelsFileBytes = std::uint64_t{64} << 20;

class Registry {
public:
    // A found model (a copy) and the thinking level named by the pattern.
    using Resolved = std::pair<model::Model, std::optional<types::ThinkingLevel>>;

    // An empty registry.
    Registry() = default;

    // A registry holding only the built-in models. Throws when an embedded
    // catalog does not read, which a build-time test rules out.
    static Registry from_builtin();

    // The built-in models, then the user models file (`path`, else
    // RALO_MODELS_FILE, else ~/.ralo/agent/models.json), then the GitHub
    // Copilot models narrowed to those the stored credential allows. A models
    // file that is unreadable is ignored silently; one that does not read as a
    // models file is ignored with one warning on standard error. Throws only
    // what `merge_builtins` throws.
    static Registry load(const std::optional<std::filesystem::path>& path = std::nullopt);

    // Adds every built-in model, catalog by catalog; a built-in model with the
    // provider and id of a present model replaces it in its place. Throws
    // `ralo_runtime::Error` ("embedded Vesk provider catalog must parse: ...")
    // when an embedded catalog does not read. Into an empty registry the
    // built-in models are taken as they are needed: a look-up by provider and
    // exact id builds only that provider's catalog; `models()`, any other
    // look-up and any change build them all.
    void merge_builtins();

    // Replaces the model with the same provider and id in its position, or
    // appends the model.
    void upsert(model::Model model);

    // Removes every model of `provider` whose id is not in `ids`.
    void retain_provider_models(std::string_view provider, const std::vector<std::string>& ids);

    // Finds a model by "[provider/]query[:level]"; none when nothing matches.
    std::optional<Resolved> resolve(std::string_view pattern,
                                    std::optional<std::string_view> provider = std::nullopt) const;

    // Every model in order. Builds the built-in models not built yet, so the
    // first call on a loaded registry may take a few milliseconds.
    const std::vector<model::Model>& models() const;
    // Provider id to the "apiKey" the user models file gives it.
    const std::map<std::string, std::string>& api_keys() const noexcept { return api_keys_; }
    // Provider id to the provider whose credentials it borrows.
    const std::map<std::string, std::string>& auth_providers() const noexcept { return auth_providers_; }

private:
    struct KeyHash {
        std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
    };
    // The models and their index by (provider, id).
    struct Models {
        std::vector<model::Model> list;
        std::unordered_map<std::pair<std::string, std::string>, std::size_t, KeyHash> index;
    };

    // Provider and setting name to the setting's value when the built-in
    // models were merged.
    using Settings = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;
    // The built-in models not built yet, with what was put over them: the
    // models are the built-in ones (placeholders filled from `settings`),
    // then `layered` upserted, then the models of `narrowed->first` whose id
    // is not in `narrowed->second` removed. Changed only while a load builds
    // it; `full` is the whole list, built on first need.
    struct Lazy {
        Settings settings;
        Models layered;
        std::optional<std::pair<std::string, std::vector<std::string>>> narrowed;
        mutable std::once_flag once;
        mutable std::shared_ptr<Models> full;
    };

    // Every built-in model as the catalogs give them (base-URL placeholders
    // still open), built once per process and shared by every registry until
    // one of them changes its models.
    static const std::shared_ptr<Models>& builtin_models();
    // One built-in catalog's models, built once per process.
    static const Models& builtin_catalog(std::size_t index);

    // Replaces the model with the same key in `models` or appends it.
    static void put(Models& models, model::Model model);
    // The model with this key, when the registry has it; builds at most the
    // provider's built-in catalog.
    std::optional<model::Model> find_exact(std::string_view provider, std::string_view id) const;
    // The whole list of a lazy registry, built once.
    const std::shared_ptr<Models>& full_models() const;
    // Turns a lazy registry into one holding its whole list, before a change.
    void settle();
    // The models for changing: a private copy once they are shared.
    Models& own_models();
    // Fills the base-URL placeholders of the models that have them.
    void fill_placeholders(const Settings& settings);
    // Applies a parsed models file over the built-in models of a lazy
    // registry: its credential settings, then its models.
    void apply_models_file(const CatalogFile& file);

    // Shared between copies (and with the built-in models) until a change;
    // null for an empty or a lazy registry.
    std::shared_ptr<Models> models_;
    // Set while the built-in models are taken as needed; shared between copies.
    std::shared_ptr<Lazy> lazy_;
    std::map<std::string, std::string> api_keys_;
    std::map<std::string, std::string> auth_providers_;
};

}  // namespace ralo_ai::registry
