#include "ralo_coding/turn/prompt_attempts.hpp"

#include "ralo_coding/turn/after_turn.hpp"
#include "ralo_coding/turn/retry_policy.hpp"
#include "ralo_coding/compaction/compaction.hpp"
#include "ralo_coding/compaction/compaction_run.hpp"
#include "ralo_coding/session_runner.hpp"

#include "ralo_agent/agent_loop.hpp"
#include "ralo_ai/api/reply_room.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace ralo_coding::session_runner {

namespace {

// The last failed reply of an attempt, if any.
const AgentMessage::Assistant* prompt_attempt_failure(const std::vector<AgentMessage>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto* reply = it->get_if<AgentMessage::Assistant>();
        if (reply && reply->stop_reason == ralo_ai::types::StopReason::Error) return reply;
    }
    return nullptr;
}

// Whether an attempt got at least one reply through.
bool answered(const std::vector<AgentMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const AgentMessage& m) {
        const auto* reply = m.get_if<AgentMessage::Assistant>();
        return reply && reply->stop_reason != ralo_ai::types::StopReason::Error &&
               reply->stop_reason != ralo_ai::types::StopReason::Aborted;
    });
}

// What the session's context holds, by the estimates of its messages: a
// compaction that freed something lowers it.
std::uint64_t context_content(AgentSession& session) {
    const auto messages = session.with_manager([](auto& manager) { return manager.build_session_context().messages; });
    std::uint64_t total = 0;
    for (const auto& m : messages) total = ralo_ai::types::saturating_add(total, compaction::estimate_message_tokens(m));
    return total;
}

// A stream function that fails every call with `text`: the run then ends
// as any failed call ends it, with the words in its last reply.
ralo_ai::stream::StreamFn failing_with(std::string text) {
    return [text = std::move(text)](const ralo_ai::model::Model&, const ralo_ai::types::Context&,
                                    const ralo_ai::stream::StreamOptions&) -> ralo_ai::event::EventStream {
        throw ralo_runtime::Error(text);
    };
}

// The tool results after the latest prompt of `context` cut, oldest
// first, each saying how much, until the request fits what the model takes
// with room for a useful reply by the learned count; false when nothing
// could be cut.
bool cut_latest_results(ralo_agent::config::AgentContext& context, const ralo_ai::model::Model& model, double ratio) {
    auto& messages = context.messages;
    const auto prompt = compaction::latest_prompt(messages);
    const std::size_t from = prompt ? *prompt + 1 : 0;
    if (from >= messages.size() || model.context_window == 0) return false;
    const std::uint64_t most = ralo_ai::api::max_input_tokens(model);
    const auto allowed_estimate = static_cast<std::uint64_t>(static_cast<double>(most) / std::max(ratio, 1.0));
    const std::uint64_t head = estimate_request_tokens(context, std::span(messages).first(from));
    const std::uint64_t limit = allowed_estimate > head ? allowed_estimate - head : 0;
    std::vector<AgentMessage> tail(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
    auto cut = compaction::fit_kept(tail, limit);
    if (cut == tail) return false;
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
    messages.insert(messages.end(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
    return true;
}

// Refusals for length in a row, each followed by a compaction, before the
// run gives up: each compaction must also free something.
constexpr std::uint32_t kLengthCompactionsInARow = 4;

}  // namespace

std::uint64_t retry_delay_ms(std::uint64_t base, std::uint32_t n, std::uint64_t cap) noexcept {
    if (n >= 64) return cap;
    if (base != 0 && base > (std::numeric_limits<std::uint64_t>::max() >> n)) return cap;
    return std::min(base << n, cap);
}

std::optional<std::uint64_t> retry_wait_ms(const settings::RetrySettings& retry, std::uint32_t n,
                                           std::optional<std::uint64_t> asked_ms) noexcept {
    const std::uint64_t backoff = retry_delay_ms(retry.base_delay_ms, n, retry.max_agent_delay_ms);
    if (!asked_ms) return backoff;
    if (*asked_ms > retry.max_agent_delay_ms) return std::nullopt;
    return std::max(backoff, *asked_ms);
}

std::optional<std::uint64_t> next_retry_wait(const settings::RetrySettings& retry, std::uint32_t made,
                                             const ralo_ai::types::AssistantMessage& failed, bool cancelled) {
    if (cancelled || !retry.enabled || made >= retry.max_retries || !is_transient(failed)) return std::nullopt;
    return retry_wait_ms(retry, made, failed.retry_after_ms);
}

ralo_runtime::Task<bool> wait_to_retry(std::shared_ptr<AgentSession> session, ralo_runtime::CancellationToken token,
                                       std::uint32_t made, ralo_ai::types::AssistantMessage failed) {
    const auto retry = session->settings().retry;
    const auto delay = next_retry_wait(retry, made, failed, token.is_cancelled());
    if (!delay) co_return false;
    session->emit(Retry{made + 1, retry.max_retries, *delay, failed.error_message.value_or(std::string())});
    // Kept for the whole wait: the task may refer to the function.
    const auto wait_for = session->retry_wait();
    auto wait = wait_for(std::chrono::milliseconds(*delay), token);
    co_return co_await std::move(wait);
}

compaction::SummaryRetry summary_retry(std::shared_ptr<AgentSession> session, ralo_runtime::CancellationToken token) {
    return [session = std::move(session), token = std::move(token)](ralo_ai::types::AssistantMessage failed,
                                                                    std::uint32_t made) {
        return wait_to_retry(session, token, made, std::move(failed));
    };
}

ralo_runtime::Task<void> run_prompt_attempts(std::shared_ptr<AgentSession> session,
                                             ralo_runtime::CancellationToken token,
                                             std::shared_ptr<PromptModeCell> mode) {
    ralo_agent::config::AgentEventSink sink = [session](ralo_agent::events::AgentEvent event) {
        session->handle_event(std::move(event));
    };
    auto config = session->loop_config(mode);
    auto context = session->run_context_for(mode->get());
    // The next attempt goes on from the stored conversation, without the
    // failed replies at its end, with the session's model as it is now.
    const auto next_attempt = [&] {
        context = session->run_context_for(mode->get());
        while (!context.messages.empty()) {
            const auto* reply = context.messages.back().get_if<AgentMessage::Assistant>();
            if (!reply || reply->stop_reason != ralo_ai::types::StopReason::Error) break;
            context.messages.pop_back();
        }
        config.model = session->model();
        config.thinking_level = session->thinking_level();
        config.fast_mode = session->fast_mode();
    };
    // A prompt that leaves no room for a reply even alone is not sent: the
    // run ends at once with words that say so. Otherwise a context that the
    // prompt took past its budget is compacted before the first request,
    // so that the request leaves the model room for a useful reply.
    // Every judgement of size holds to the window the service stated or
    // showed, where that is smaller than the catalog's.
    const auto held_model = [&session] { return session->service_count().held(session->model()); };
    if (auto too_large = prompt_too_large(context, session->service_count().held(config.model),
                                          session->service_count().ratio(config.model),
                                          session->service_count().confirmed(config.model))) {
        config.stream_fn = failing_with(std::move(*too_large));
    } else {
        const auto settings = session->settings();
        const auto messages = session->with_manager([&](auto& manager) {
            return compaction_estimate_messages(manager, settings.experimental_context_file);
        });
        if (auto_compaction_needed(settings, messages, held_model(), token.is_cancelled(),
                                   session->service_count().ratio(session->model()))) {
            auto compaction = session->compact(std::nullopt, true);
            const auto end = co_await std::move(compaction);
            if (token.is_cancelled()) co_return;
            if (end && !end->error) next_attempt();
        }
    }
    std::uint32_t attempts = 0;
    std::uint32_t length_compactions = 0;
    for (;;) {
        // Every later attempt builds its context again (next_attempt), so
        // this one's goes to the loop whole, not as a copy.
        auto loop = ralo_agent::agent_loop::run_agent_loop_continue(std::move(context), config, token, sink);
        const auto added = co_await std::move(loop);
        const auto* failed = prompt_attempt_failure(added);
        const auto settings = session->settings();
        // An attempt that got a reply through made progress: the failures
        // counted so far are behind it, so `maxRetries` bounds a streak of
        // failures (and the backoff starts again) rather than the run's
        // failures, and a long run goes on through scattered ones.
        if (answered(added)) {
            length_compactions = 0;
            attempts = 0;
        }
        // The service counted more than the window holds, whatever the
        // estimate said. Its count, when its words state one, is learned at
        // once, so the next request asks for no more reply than that count
        // leaves room for; where that room is a useful reply, the request
        // goes again with that smaller limit. Otherwise the conversation is
        // compacted and the request made again, as often as that comes;
        // a compaction that frees nothing leaves the smaller limit, or the
        // latest tool results cut to fit. Never is the refused request made
        // again as it was (the stream function refuses that itself), and
        // refusals that keep coming end the run with the service's words.
        if (failed && settings.compaction.enabled && !token.is_cancelled() &&
            is_context_overflow(failed->error_message.value_or(std::string()))) {
            const std::string words = failed->error_message.value_or(std::string());
            auto stated = stated_counts(words);
            const auto model = session->model();
            auto& count = session->service_count();
            // The engine's own refusal of a request it did not send states
            // no count of the service's.
            const auto input = stated ? stated->input : std::nullopt;
            const auto window = stated ? stated->window : std::nullopt;
            if (!count.refused(model, input, words, window)) stated.reset();
            if (++length_compactions > kLengthCompactionsInARow) co_return;
            // The service counted the reply limit against its window, its
            // count of the input leaves a useful reply there, and a smaller
            // one than it was asked for: the next request asks for that.
            const auto leaves_reply = [&] {
                if (!stated || !stated->input || !stated->reply || model.context_window == 0) return false;
                ralo_ai::model::Model held = model;
                if (stated->window) held.context_window = std::min(held.context_window, *stated->window);
                return *stated->input <= ralo_ai::api::max_input_tokens(held) &&
                       ralo_ai::api::reply_room(held, *stated->input) < *stated->reply;
            };
            const auto estimated = session->with_manager([&](auto& manager) {
                return compaction_estimate_messages(manager, settings.experimental_context_file);
            });
            if (leaves_reply() &&
                !auto_compaction_needed(settings, estimated, count.held(model), false, count.ratio(model))) {
                next_attempt();
                continue;
            }
            const std::uint64_t before = context_content(*session);
            auto compaction = session->compact(std::nullopt, true);
            const auto end = co_await std::move(compaction);
            if (!end || token.is_cancelled()) co_return;
            const bool freed = !end->error && context_content(*session) < before;
            next_attempt();
            if (freed || leaves_reply()) continue;
            if (cut_latest_results(context, count.held(config.model), count.ratio(config.model))) continue;
            // The compaction that would have made room failed (its summary
            // request after its retries, say): the run ends naming that,
            // with the service's words, rather than as a request too large.
            if (end->error && *end->error != kNothingToCompact && *end->error != kCompactionCancelled) {
                config.stream_fn = failing_with(
                    fmt::format("The conversation could not be compacted to fit the model's context window: {}",
                                *end->error));
                auto last = ralo_agent::agent_loop::run_agent_loop_continue(std::move(context), config, token, sink);
                co_await std::move(last);
            }
            co_return;
        }
        if (!failed) break;
        auto waiting = wait_to_retry(session, token, attempts, *failed);
        // Not to be retried, or cancelled while waiting (the compaction
        // below then does not run either).
        if (!co_await std::move(waiting)) break;
        ++attempts;
        next_attempt();
    }
    const auto settings = session->settings();
    // What the last reply's usage leaves to estimate, as before the prompt
    // and after each turn: not the whole history again.
    const auto messages = session->with_manager([&](auto& manager) {
        return compaction_estimate_messages(manager, settings.experimental_context_file);
    });
    if (auto_compaction_needed(settings, messages, held_model(), token.is_cancelled(),
                               session->service_count().ratio(session->model()))) {
        auto compaction = session->compact(std::nullopt, true);
        co_await std::move(compaction);
    }
}

}  // namespace ralo_coding::session_runner
