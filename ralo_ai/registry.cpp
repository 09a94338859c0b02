/*
 * Keeps models in an ordered list beside an index from (provider, id) to list position, and
 * answers pattern look-ups over them. Changes first call settle(), which gives a lazy registry its
 * whole list, then write through own_models(), which copies a list that others share. Look-ups by
 * pattern try find_exact() before models(), so an exact hit under a given provider need not build
 * every catalog.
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
    // The shifts of `a` make the result depend on order, so swapping provider and id normally
    // gives another hash.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

const std::vector<model::Model>& Registry::models() const {
    static const std::vector<model::Model> kNone;
    if (lazy_) return full_models()->list;
    return models_ ? models_->list : kNone;
}

Registry::Models& Registry::own_models() {
    if (!models_) {
        models_ = std::make_shared<Models>();
    } else if (models_.use_count() > 1) {
        // Copies of a registry share one list; writing without this copy would change theirs too.
        models_ = std::make_shared<Models>(*models_);
    }
    return *models_;
}

void Registry::put(Models& models, model::Model model) {
    // The key is taken before `model` is moved from.
    auto key = std::make_pair(model.provider, model.id);
    if (const auto it = models.index.find(key); it != models.index.end()) {
        models.list[it->second] = std::move(model);
        return;
    }
    // The size before the append is the new model's position: with three models stored, the fourth
    // gets index 3.
    models.index.emplace(std::move(key), models.list.size());
    models.list.push_back(std::move(model));
}

void Registry::upsert(model::Model model) {
    settle();
    put(own_models(), std::move(model));
}

void Registry::retain_provider_models(std::string_view provider, const std::vector<std::string>& ids) {
    settle();
    const std::unordered_set<std::string_view> keep(ids.begin(), ids.end());
    const auto dropped = [&](const model::Model& m) { return m.provider == provider && !keep.contains(m.id); };
    const auto& current = models();
    // Returning here spares a shared list the copy own_models() would make.
    if (std::none_of(current.begin(), current.end(), dropped)) return;
    Models& own = own_models();
    std::erase_if(own.list, dropped);
    // Erasing shifts later models down: dropping position 1 of 3 moves the model at 2 to 1, so old
    // positions are useless.
    own.index.clear();
    for (std::size_t i = 0; i < own.list.size(); ++i) {
        own.index.emplace(std::make_pair(own.list[i].provider, own.list[i].id), i);
    }
}

std::optional<Registry::Resolved> Registry::resolve(std::string_view pattern,
                                                    std::optional<std::string_view> provider) const {
    // A trailing ":level" names the thinking level.
    std::optional<types::ThinkingLevel> level;
    if (const auto colon = pattern.rfind(':'); colon != std::string_view::npos) {
        // The suffix is cut off only when it parses as a level, so other colons stay part of the
        // id.
        if (auto parsed = types::ThinkingLevel::parse(pattern.substr(colon + 1))) {
            level = *parsed;
            pattern = pattern.substr(0, colon);
        }
    }
    auto found = [&](const model::Model& m) { return std::make_optional(Resolved{m, level}); };

    if (provider) {
        if (auto m = find_exact(*provider, pattern)) return Resolved{std::move(*m), level};
    }

    std::string_view query = pattern;
    if (const auto slash = pattern.find('/'); slash != std::string_view::npos) {
        const auto prefix = pattern.substr(0, slash);
        const bool known = std::any_of(models().begin(), models().end(),
                                       [&](const model::Model& m) { return m.provider == prefix; });
        if (known) {
            // A known prefix overrides the `provider` argument; with an unknown one, the slash
            // stays in the query.
            provider = prefix;
            query = pattern.substr(slash + 1);
        }
    }

    auto candidate = [&](const model::Model& m) { return !provider || m.provider == *provider; };
    for (const auto& m : models()) {
        if (candidate(m) && m.id == query) return found(m);
    }
    // List order decides between several partial matches, and an empty query matches the first
    // candidate.
    const std::string lowered = unicode::to_lower(query);
    for (const auto& m : models()) {
        if (!candidate(m)) continue;
        if (unicode::to_lower(m.id).find(lowered) != std::string::npos ||
            unicode::to_lower(m.name).find(lowered) != std::string::npos) {
            return found(m);
        }
    }
    return std::nullopt;
}

}  // namespace ralo_ai::registry
