#pragma once

// All models a session can use, in catalog order, with look-up by pattern and
// the per-provider credential settings of the user models file.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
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
    // when an embedded catalog does not read.
    void merge_builtins();

    // Replaces the model with the same provider and id in its position, or
    // appends the model.
    void upsert(model::Model model);

    // Removes every model of `provider` whose id is not in `ids`.
    void retain_provider_models(std::string_view provider, const std::vector<std::string>& ids);

    // Finds a model by "[provider/]query[:level]"; none when nothing matches.
    std::optional<Resolved> resolve(std::string_view pattern,
                                    std::optional<std::string_view> provider = std::nullopt) const;

    const std::vector<model::Model>& models() const noexcept;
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

    // The built-in models as the catalogs give them (base-URL placeholders
    // still open), read once per process and shared by every registry until
    // one of them changes its models.
    static const std::shared_ptr<Models>& builtin_models();

    // The models for changing: a private copy once they are shared.
    Models& own_models();
    // Fills the base-URL placeholders of the models that have them.
    void fill_placeholders();
    // Applies a parsed models file: its credential settings, then its models.
    void apply_models_file(const CatalogFile& file);

    // Shared between copies (and with the built-in models) until a change;
    // null for an empty registry.
    std::shared_ptr<Models> models_;
    std::map<std::string, std::string> api_keys_;
    std::map<std::string, std::string> auth_providers_;
};

}  // namespace ralo_ai::registry
