/*
 * Prices one usage record in place: it picks a single price set by the size of the prompt, then
 * applies that set to every token of the call, output included, not just to the tokens above the
 * threshold.
 */
#include "ralo_ai/api/cost.hpp"

namespace ralo_ai::api {

void finalize_cost(types::Usage& usage, const model::Model& model) noexcept {
    const std::uint64_t prompt =
        types::saturating_add(types::saturating_add(usage.input, usage.cache_read), usage.cache_write);

    double in = model.cost.input, out = model.cost.output, read = model.cost.cache_read,
           write = model.cost.cache_write;
    const model::ModelCostTier* chosen = nullptr;
    for (const auto& tier : model.cost.tiers) {
        // The comparison is strict: with a threshold of 200000, a prompt of 200000 keeps the lower
        // prices and one of 200001 takes the tier. The tiers may be listed in any order.
        if (tier.input_tokens_above < prompt &&
            (chosen == nullptr || tier.input_tokens_above >= chosen->input_tokens_above)) {
            chosen = &tier;
        }
    }
    if (chosen != nullptr) {
        in = chosen->input;
        out = chosen->output;
        read = chosen->cache_read;
        write = chosen->cache_write;
    }

    const auto price = [](std::uint64_t count, double per_million) {
        return static_cast<double>(count) * per_million / 1'000'000.0;
    };
    // The counts are unsigned, so without the test a one-hour count above the total would wrap
    // round to a huge number.
    const std::uint64_t rest = usage.cache_write > usage.cache_write_1h ? usage.cache_write - usage.cache_write_1h : 0;
    usage.cost.input = price(usage.input, in);
    usage.cost.output = price(usage.output, out);
    usage.cost.cache_read = price(usage.cache_read, read);
    usage.cost.cache_write = price(usage.cache_write_1h, 2.0 * in) + price(rest, write);
    usage.cost.total = ((usage.cost.input + usage.cost.output) + usage.cost.cache_read) + usage.cost.cache_write;
    usage.total_tokens = types::saturating_add(prompt, usage.output);
}

}  // namespace ralo_ai::api
