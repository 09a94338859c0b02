#include "ralo_workflow/runner.hpp"

#include "ralo_runtime/json/value.hpp"

namespace ralo_workflow::runner {

bool at_or_after(const CallPlace& place, const CallPlace& other) {
    // Even indices are steps within a branch, odd ones element indices.
    for (std::size_t i = 0; i < place.size() && i < other.size(); i += 2) {
        if (other[i] != place[i]) return other[i] > place[i];
        // The same step: `place` itself, or (in a script that changed shape)
        // a fork where `place` has a call or the other way round.
        if (i + 1 == place.size() || i + 1 == other.size()) return true;
        if (other[i + 1] != place[i + 1]) return false;
    }
    return true;
}

std::optional<AgentOutcome> Journal::take_matching(const CallPlace& place, std::string_view text) const {
    const auto it = entries_.find(place);
    if (it == entries_.end() || it->second.text != text) return std::nullopt;
    // Answers may be deep: copy without recursion.
    if (const auto* done = it->second.outcome.as_done()) {
        return AgentOutcome::done(ralo_runtime::json::deep_copy(done->value));
    }
    return it->second.outcome;
}

void Journal::record(CallPlace place, std::string text, const AgentOutcome& outcome) {
    const auto* done = outcome.as_done();
    if (done == nullptr) return;
    entries_.insert_or_assign(std::move(place), Entry{std::move(text), AgentOutcome::done(ralo_runtime::json::deep_copy(done->value))});
}

std::size_t Journal::invalidate_from(const CallPlace& place) {
    return std::erase_if(entries_, [&place](const auto& entry) { return at_or_after(place, entry.first); });
}

}  // namespace ralo_workflow::runner
