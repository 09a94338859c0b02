/*
 * Wraps a stream function so that a rate-limit error arriving before any content leads to an
 * account switch and a repeated call, while the caller keeps reading one channel. The returned
 * function decides per call whether that applies; if so, it copies the request into a shared
 * FailoverCall and spawns failover_forward, which relays the inner stream to the sink. Start
 * events are held until the next event shows whether the attempt stands. On an error,
 * failover_switch rotates the pool and stores the new credential in the shared options, which the
 * next attempt reads.
 */
#include "ralo_coding/turn/account_failover.hpp"

#include "ralo_ai/auth/resolve.hpp"
#include "ralo_runtime/runtime.hpp"

#include <vector>

namespace ralo_coding::account_failover {

namespace {

using ralo_ai::event::AssistantEvent;
using ralo_ai::event::EventSink;
using ralo_ai::event::EventStream;

// Owns copies of the request, because the spawned task may still run after the references given to
// the stream function have ended. Between attempts only options.credential is replaced.
struct FailoverCall {
    ralo_ai::model::Model model;
    ralo_ai::types::Context context;
    ralo_ai::stream::StreamOptions options;
    std::string credential_provider;
    std::size_t accounts = 0;
    ralo_ai::stream::StreamFn inner;
    SwitchFn on_switch;
    ralo_ai::auth::ConfiguredKeys keys;
    EventSink sink;
};

// Whether the error may be hidden by a switch; the switch when it was made
// and the new credential differs from the failed one.
ralo_runtime::Task<bool> failover_switch(FailoverCall& call, const AssistantEvent& error, std::size_t attempt) {
    // Bounds the attempts by the pool size: with 3 accounts, attempts 0 and 1 may switch and
    // attempt 2 may not, so the inner function is called at most three times.
    if (attempt + 1 >= call.accounts || call.options.cancel_token.is_cancelled()) co_return false;
    const auto* message = error.terminal_message();
    if (!message || !message->error_message) co_return false;
    const auto limited = ralo_ai::auth::accounts::rate_limit_retry_after(*message->error_message);
    if (!limited) co_return false;
    const std::string old_secret = call.options.credential ? call.options.credential->secret : std::string();
    std::optional<ralo_ai::auth::accounts::AccountSwitch> change;
    try {
        change = ralo_ai::auth::accounts::mark_limited_and_rotate(call.credential_provider, old_secret, *limited);
    } catch (const std::exception&) {
        co_return false;
    }
    if (!change) co_return false;
    std::optional<ralo_ai::stream::ResolvedCredential> fresh;
    try {
        auto pending = ralo_ai::auth::resolve_credential_async(call.credential_provider, call.keys);
        fresh = co_await std::move(pending);
    } catch (const std::exception&) {
        co_return false;
    }
    // An unchanged secret would repeat the request that just failed, so the error goes to the
    // caller instead. The listener hears of a switch only once this check has passed.
    if (!fresh || fresh->secret == old_secret) co_return false;
    call.on_switch(std::move(*change));
    call.options.credential = std::move(fresh);
    co_return true;
}

ralo_runtime::Task<void> failover_forward(std::shared_ptr<FailoverCall> call) {
    for (std::size_t attempt = 0;; ++attempt) {
        EventStream stream = call->inner(call->model, call->context, call->options);
        // Belongs to one attempt: a retry drops it, so the caller never sees the Start of an
        // abandoned attempt.
        std::vector<AssistantEvent> held;
        bool pass_through = false;
        bool retry = false;
        for (;;) {
            auto pending = stream.next();
            auto event = co_await std::move(pending);
            if (!event) {
                for (auto& e : held) call->sink.send(std::move(e));
                co_return;
            }
            if (pass_through) {
                call->sink.send(std::move(*event));
                continue;
            }
            if (event->is<AssistantEvent::Start>()) {
                held.push_back(std::move(*event));
                continue;
            }
            if (event->is<AssistantEvent::Error>()) {
                auto switched = failover_switch(*call, *event, attempt);
                if (co_await std::move(switched)) {
                    retry = true;
                    break;
                }
            }
            // Reached by the first content event or by an error that no switch hides. Held events
            // go out first to keep the order, and from here on errors are forwarded too, since
            // content already shown cannot be taken back.
            pass_through = true;
            for (auto& e : held) call->sink.send(std::move(e));
            held.clear();
            call->sink.send(std::move(*event));
        }
        if (!retry) co_return;
    }
}

}  // namespace

ralo_ai::stream::StreamFn wrap(std::shared_ptr<const ralo_ai::registry::Registry> registry,
                               ralo_ai::stream::StreamFn inner, SwitchFn on_switch) {
    return [registry = std::move(registry), inner = std::move(inner), on_switch = std::move(on_switch)](
               const ralo_ai::model::Model& model, const ralo_ai::types::Context& context,
               const ralo_ai::stream::StreamOptions& options) -> EventStream {
        std::string provider = model.provider;
        ralo_ai::auth::ConfiguredKeys keys;
        if (registry) {
            // Accounts are pooled under the auth provider's name, which the registry may map from
            // the model's provider.
            if (auto it = registry->auth_providers().find(provider); it != registry->auth_providers().end()) {
                provider = it->second;
            }
            keys = registry->api_keys();
        }
        std::optional<std::pair<std::string, std::vector<ralo_ai::auth::accounts::AccountInfo>>> found;
        try {
            found = ralo_ai::auth::accounts::pool(provider);
        } catch (const std::exception&) {
            return inner(model, context, options);
        }
        if (!found || found->second.size() < 2 || !options.credential) return inner(model, context, options);
        auto [sink, stream] = EventStream::channel();
        auto call = std::make_shared<FailoverCall>(FailoverCall{model, context, options, std::move(provider),
                                                                found->second.size(), inner, on_switch,
                                                                std::move(keys), std::move(sink)});
        ralo_runtime::spawn(failover_forward(std::move(call)));
        return std::move(stream);
    };
}

}  // namespace ralo_coding::account_failover
