/*
 * Keeps a provider's prompt cache alive by repeating the last request with a one-token answer
 * shortly before the cache would expire. After a reply, schedule_cache_warming captures the
 * session's context and settings in a WarmingJob, cancels the warming before it and spawns
 * run_cache_warming. That task loops through wait, checks, request and bookkeeping until it is
 * cancelled, wakes too late, reaches its time limit, fails, or finds that warming_saving no longer
 * covers the cost. The request is fixed at scheduling, while the credential and the running state
 * are read anew each round.
 */
#include "ralo_coding/turn/cache_warming.hpp"

#include "ralo_coding/session_runner.hpp"

#include "ralo_ai/api/cost.hpp"
#include "ralo_ai/stream.hpp"
#include "ralo_runtime/runtime.hpp"

#include <algorithm>

namespace ralo_coding::session_runner {

namespace {

using namespace std::chrono_literals;

// Everything one warming task needs, taken when the reply arrived.
struct WarmingJob {
    ralo_ai::model::Model model;
    ralo_ai::types::Context context;
    std::chrono::milliseconds delay{};
    std::chrono::milliseconds ttl{};
    ralo_runtime::CancellationToken token;
    std::shared_ptr<AgentSession> session;
    std::uint64_t prompt_tokens = 0;
    bool fast = false;
    ralo_ai::stream::Transport transport;
    ThinkingLevel level;
};

// Takes the usage by value because finalize_cost writes the price into it.
double warming_price(const ralo_ai::model::Model& model, Usage usage) {
    ralo_ai::api::finalize_cost(usage, model);
    return usage.cost.total;
}

ralo_runtime::Task<void> run_cache_warming(WarmingJob job) {
    const auto started = std::chrono::steady_clock::now();
    const auto overrun = warming_overrun_limit(job.delay, job.ttl);
    for (;;) {
        const auto wait_began = std::chrono::steady_clock::now();
        auto wait = ralo_runtime::sleep_for(job.delay, job.token);
        if (!co_await std::move(wait)) co_return;
        const auto now = std::chrono::steady_clock::now();
        // With a delay of 240 s and a retention of 300 s the limit is 270 s. Past it, a request
        // would probably pay for a full cache miss instead of a cheap read.
        if (now - wait_began > overrun) co_return;  // the cache has expired meanwhile
        const bool running = job.session->is_running();
        // Counted from the start of the task, not from the last request: one hour while a run is
        // in progress, half an hour while idle. A run that ends after 40 minutes therefore stops
        // the warming at the next wake-up.
        if (now - started > (running ? 3600s : 1800s)) co_return;
        if (warming_saving(job.model, job.prompt_tokens, running) < kWarmingMinSaving) co_return;

        auto resolving = job.session->resolve_credential(job.model.provider);
        auto credential = co_await std::move(resolving);
        if (!credential) co_return;
        ralo_ai::stream::StreamOptions options;
        // The prompt is what refreshes the cache, so the answer is kept as short as possible.
        options.max_tokens = 1;
        options.credential = std::move(credential);
        options.session_id = job.session->with_manager([](auto& manager) { return manager.session_id(); });
        options.cancel_token = job.token;
        options.fast_mode = job.fast;
        options.transport = job.transport;
        options.thinking_level = job.level;
        // Not through the account failover: a warm request never switches
        // accounts.
        ralo_ai::stream::StreamFn fn = ralo_ai::stream::stream_simple;
        if (auto own = job.session->stream_fn()) fn = std::move(*own);
        auto reply_stream = fn(job.model, job.context, options);
        auto pending = std::move(reply_stream).result();
        const ralo_ai::types::AssistantMessage reply = co_await std::move(pending);
        if (reply.stop_reason == ralo_ai::types::StopReason::Error ||
            reply.stop_reason == ralo_ai::types::StopReason::Aborted) {
            co_return;
        }
        // Warm requests cost money too, so their usage is added to the session's count and to its
        // stored entries. A failed write is reported and does not end the warming.
        job.session->record_subagent_usage(reply.usage);
        job.session->with_manager([&](auto& manager) {
            try {
                manager.append_usage("cache_warm", reply.provider, reply.response_model.value_or(reply.model),
                                     reply.usage, std::nullopt);
            } catch (const std::exception& e) {
                job.session->report_write_error(e);
            }
        });
    }
}

}  // namespace

std::chrono::milliseconds warming_overrun_limit(std::chrono::milliseconds delay, std::chrono::milliseconds ttl) {
    if (ttl < delay) return delay;
    return delay + (ttl - delay) / 2;
}

// Suppose a miss costs $0.40 and both a read and the warm request cost $0.03. The gain is $0.37,
// so a running session saves 0.37 - 0.03 = $0.34 and warming goes on; an idle one saves 0.0555 -
// 0.03 = $0.0255, below the 0.05 minimum, and it stops.
double warming_saving(const ralo_ai::model::Model& model, std::uint64_t prompt_tokens, bool running) {
    Usage read;
    read.cache_read = prompt_tokens;
    Usage miss;
    // Without a price for cache writes, a miss is charged as plain input; otherwise the whole
    // prompt counts as written to the cache again.
    if (model.cost.cache_write > 0) {
        miss.cache_write = prompt_tokens;
    } else {
        miss.input = prompt_tokens;
    }
    Usage warm;
    warm.output = 1;
    warm.cache_read = prompt_tokens;
    const double factor = running ? 1.0 : 0.15;
    const double gain = std::max(warming_price(model, miss) - warming_price(model, read), 0.0);
    return gain * factor - warming_price(model, warm);
}

void AgentSession::schedule_cache_warming(const ralo_ai::types::AssistantMessage& reply) {
    const settings::Settings current = settings();
    const ralo_ai::model::Model current_model = model();
    const ThinkingLevel level = thinking_level();
    const bool fast = fast_mode();
    const auto delay = warming_delay(current, current_model, level, reply);
    if (!delay) return;

    const auto run_context = build_context_for(PromptMode::Normal);
    ralo_ai::types::Context request;
    request.system_prompt = run_context.system_prompt;
    request.replacement_history = run_context.provider_items;
    request.messages = ralo_agent::message::convert_to_llm(run_context.messages);
    for (const auto& tool : run_context.tools) {
        if (tool) request.tools.push_back(tool->to_def());
    }

    WarmingJob job;
    job.ttl = std::chrono::seconds(*current_model.prompt_cache->short_retention);
    job.model = current_model;
    job.context = std::move(request);
    job.delay = *delay;
    job.session = shared_from_this();
    const auto& u = reply.usage;
    // The whole prompt, however it was billed: 2,000 input, 90,000 read and 8,000 written give
    // 100,000 tokens. The sum saturates, so huge counts cannot wrap to a small number.
    job.prompt_tokens = ralo_ai::types::saturating_add(u.input, ralo_ai::types::saturating_add(u.cache_read, u.cache_write));
    job.fast = fast;
    job.transport = current.transport;
    job.level = level;
    {
        // Cancelling and replacing under one lock means two replies scheduled at once cannot both
        // leave a live token. This must come before the job, and its token with it, is moved into
        // the task.
        std::lock_guard lock(warm_token_mu_);
        warm_token_.cancel();  // a newer warming replaces the pending one
        warm_token_ = job.token;
    }
    ralo_runtime::spawn(run_cache_warming(std::move(job)));
}

}  // namespace ralo_coding::session_runner
