/*
 * Keeps the models in insertion order together with an index from (provider, id) to position.
 * Every change to the list must keep that index in step, because upsert trusts it to find the slot
 * to overwrite. resolve walks the list itself, so list order decides which of several partial
 * matches wins.
 */
#include "ralo_ai/registry.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "ralo_ai/unicode.hpp"

namespace ralo_ai::registry {

std::size_t Registry::KeyHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.first);
    const std::size_t b = std::hash<std::string>{}(key.second);
    // The shifts make the order of the two strings count, so swapping provider and id generally
    // gives another hash.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void Registry::upsert(model::Model model) {
    // The key is copied out first, because the model is moved away below.
    auto key = std::make_pair(model.provider, model.id);
    if (const auto it = index_.find(key); it != index_.end()) {
        models_[it->second] = std::move(model);
        return;
    }
    // The size before the append is the position the new model will take.
    index_.emplace(std::move(key), models_.size());
    models_.push_back(std::move(model));
}

void Registry::retain_provider_models(std::string_view provider, const std::vector<std::string>& ids) {
    // Holds views into `ids`, which outlives this call. An empty `ids` removes all of the
    // provider's models.
    const std::unordered_set<std::string_view> keep(ids.begin(), ids.end());
    std::erase_if(models_, [&](const model::Model& m) { return m.provider == provider && !keep.contains(m.id); });
    // Erasing shifts the later models down, so every stored position may be stale and the index is
    // rebuilt.
    index_.clear();
    for (std::size_t i = 0; i < models_.size(); ++i) index_.emplace(std::make_pair(models_[i].provider, models_[i].id), i);
}

std::optional<Registry::Resolved> Registry::resolve(std::string_view pattern,
                                                    std::optional<std::string_view> provider) const {
    // A trailing ":level" names the thinking level.
    std::optional<types::ThinkingLevel> level;
    if (const auto colon = pattern.rfind(':'); colon != std::string_view::npos) {
        // A suffix that is no level stays in the pattern, so ids that contain a colon can still
        // match.
        if (auto parsed = types::ThinkingLevel::parse(pattern.substr(colon + 1))) {
            level = *parsed;
            pattern = pattern.substr(0, colon);
        }
    }
    auto found = [&](const model::Model& m) { return std::make_optional(Resolved{m, level}); };

    // Tried before the slash is interpreted, so an id that itself contains a slash is found under
    // the given provider.
    if (provider) {
        for (const auto& m : models_) {
            if (m.provider == *provider && m.id == pattern) return found(m);
        }
    }

    std::string_view query = pattern;
    if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
        const auto prefix = pattern.substr(0, slash);
        const bool known = std::any_of(models_.begin(), models_.end(),
                                       [&](const model::Model& m) { return m.provider == prefix; });
        // A known prefix overrides the `provider` argument; an unknown one stays part of the
        // query.
        if (known) {
            provider = prefix;
            query = pattern.substr(slash + 1);
        }
    }

    auto candidate = [&](const model::Model& m) { return !provider || m.provider == *provider; };
    // Exact ids go first, so a longer id earlier in the list cannot win by containing the query.
    for (const auto& m : models_) {
        if (candidate(m) && m.id == query) return found(m);
    }
    const std::string lowered = unicode::to_lower(query);
    for (const auto& m : models_) {
        if (!candidate(m)) continue;
        // An empty query, as left by a pattern of just a provider and a slash, is contained in
        // every id and so selects that provider's first model.
        if (unicode::to_lower(m.id).find(lowered) != std::string::npos ||
            unicode::to_lower(m.name).find(lowered) != std::string::npos) {
            return found(m);
        }
    }
    return std::nullopt;
}

}  // namespace ralo_ai::registry
