#include "ralo_workflow/runner.hpp"

#include "ralo_runtime/json/value.hpp"

namespace ralo_workflow::runner {

std::optional<AgentOutcome> Journal::take_matching(std::uint32_t ordinal, std::string_view text) const {
    const auto it = entries_.find(ordinal);
    if (it == entries_.end() || it->second.text != text) return std::nullopt;
    // Answers may be deep: copy without recursion.
    if (const auto* done = it->second.outcome.as_done()) {
        return AgentOutcome::done(ralo_runtime::json::deep_copy(done->value));
    }
    return it->second.outcome;
}

void Journal::record(std::uint32_t ordinal, std::string text, const AgentOutcome& outcome) {
    const auto* done = outcome.as_done();
    if (done == nullptr) return;
    entries_.insert_or_assign(ordinal, Entry{std::move(text), AgentOutcome::done(ralo_runtime::json::deep_copy(done->value))});
}

void Journal::invalidate_from(std::uint32_t ordinal) {
    std::erase_if(entries_, [ordinal](const auto& entry) { return entry.first >= ordinal; });
}

}  // namespace ralo_workflow::runner
