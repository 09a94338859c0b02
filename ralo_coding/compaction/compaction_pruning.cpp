/*
 * Shrinks a conversation by having a classifier prune older tool interactions, and stores the
 * result as a compaction when it saves enough. The coroutine resolves a credential, runs the
 * pruning, weighs token estimates from before and after, claims `take`, appends the entry through
 * the session's manager and emits the end event. Exits ahead of the claim return nothing and emit
 * nothing, which lets the caller go on to a summary. Once the claim succeeds the caller gets an
 * end, carrying an error when the append failed and left the store's revision unchanged.
 */
#include "ralo_coding/compaction/compaction_pruning.hpp"

#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/turn/retry_policy.hpp"
#include "ralo_coding/classifier/tolm.hpp"

#include "ralo_ai/auth/resolve.hpp"
#include "ralo_runtime/error.hpp"

#include <fmt/format.h>

namespace ralo_coding::session_runner {

namespace {

std::uint64_t pruning_estimate(const std::vector<AgentMessage>& messages) {
    std::uint64_t total = 0;
    for (const auto& m : messages) total = ralo_ai::types::saturating_add(total, compaction::estimate_message_tokens(m));
    return total;
}

// Saturates instead of wrapping, so a huge estimate still compares as huge. `factor` must not be
// zero, since it is divided by.
std::uint64_t pruning_times(std::uint64_t a, std::uint64_t factor) {
    return a > UINT64_MAX / factor ? UINT64_MAX : a * factor;
}

}  // namespace

ralo_runtime::Task<std::optional<CompactionEnd>> compact_by_pruning(std::shared_ptr<AgentSession> session, std::vector<AgentMessage> messages,
                                            std::size_t bound, std::uint64_t tokens_before, bool automatic,
                                            ralo_runtime::CancellationToken token, ralo_runtime::Take take) {
    std::optional<ralo_ai::stream::ResolvedCredential> credential;
    try {
        ralo_ai::auth::ConfiguredKeys keys;
        if (session->registry()) keys = session->registry()->api_keys();
        credential = co_await ralo_ai::auth::resolve_credential_async("corvalis", std::move(keys));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!credential || token.is_cancelled()) co_return std::nullopt;

    std::optional<tolm::TolmCompaction> pruned;
    try {
        // `messages` is not moved, because its estimate is still needed for the comparison below.
        pruned = co_await tolm::compact(messages, bound, std::move(credential->secret), token);
    } catch (const std::exception&) {
        co_return std::nullopt;  // the summary path runs instead; nothing is reported
    }
    // Stopped meanwhile: a pruning that came back all the same is not kept.
    if (token.is_cancelled()) co_return std::nullopt;

    const std::uint64_t before = pruning_estimate(messages);
    const std::uint64_t after = pruning_estimate(pruned->messages);
    const std::uint64_t saved = before > after ? before - after : 0;
    // Only the difference is taken from `tokens_before`, which may rest on usage a service
    // reported and not on these per-message estimates. With 10000 tokens before and estimates of
    // 8000 and 5000, the result is 7000.
    const std::uint64_t estimated_after = tokens_before > saved ? tokens_before - saved : 0;
    // At least a quarter must go: from 1000, 750 is accepted (3000 against 3000) and 751 is
    // refused (3004).
    if (pruning_times(after, 4) > pruning_times(before, 3)) co_return std::nullopt;
    if (automatic) {
        // A requested compaction skips this test and needs only the saving above.
        if (estimated_after > context_token_budget(session->settings(), session->model())) co_return std::nullopt;
    }

    const std::string notice = fmt::format("Tolm kept {}, truncated {}, and removed {} of {} older tool interactions",
                                           pruned->kept, pruned->truncated, pruned->dropped, pruned->eligible);
    auto details = ralo_runtime::json::Value::object();
    details["mode"] = "tolm";
    details["stats"] = pruned->stats_json();
    details["estimatedTokensBefore"] = tokens_before;
    details["estimatedTokensAfter"] = estimated_after;
    std::optional<std::string> failure;
    // Claimed only after the checks have passed, because the caller's summary path claims the same
    // `take` when pruning is given up.
    if (!take.take()) co_return std::nullopt;
    session->with_manager([&](session::manager::SessionManager& manager) {
        // A store revision, not the token estimate of the same name outside the lambda.
        const std::uint64_t before = manager.revision();
        try {
            manager.append_compaction(std::string(), tokens_before, std::move(pruned->messages), std::nullopt,
                                      std::move(details));
        } catch (const std::exception& e) {
            // Kept in memory (written with the next append): a write error,
            // not a failed compaction.
            if (manager.revision() != before) session->report_write_error(e);
            else failure = ralo_runtime::error_chain(e);
        }
    });
    // Sent after the store lock is released.
    CompactionEnd end = failure ? CompactionEnd{std::string(), tokens_before, std::move(failure)}
                                : CompactionEnd{notice, tokens_before, std::nullopt};
    session->emit(end);
    co_return end;
}

}  // namespace ralo_coding::session_runner
