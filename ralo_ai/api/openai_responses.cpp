/*
 * Carries out one model call against a Responses endpoint, over a WebSocket where allowed and
 * otherwise as a POST answered by server-sent events. stream hands run_sse_exchange an adapter
 * that holds the call and the state of its decoding. prepare must run before other_transport,
 * which reads the URL, secret, account and model that prepare stored. On the POST route accepted
 * resets the decode state, and on_event then passes each event through handle_event and translates
 * the outcome into the exchange's next step.
 */
#include "ralo_ai/api/openai_responses.hpp"

#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/openai_responses_ws.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/openai_codex.hpp"


#include <fmt/format.h>

namespace ralo_ai::api::openai_responses {
namespace {

class ResponsesAdapter final : public SseAdapter {
public:
    // dialect_ is computed from call_, not from the moved-from parameter, so call_ must stay
    // declared before dialect_: members are initialised in declaration order.
    explicit ResponsesAdapter(stream::CallRef call) : call_(std::move(call)), dialect_(dialect_of(call_->model)) {}

    // Fast mode is priced at 2.5 times for "gpt-5.5" and twice for other models, for these two
    // providers only; elsewhere the multiplier is left alone.
    void adjust(PartialBuilder& builder) override {
        const auto& model = call_->model;
        if (call_->options.fast_mode && model.supports_fast_mode() &&
            (model.provider == "openai" || model.provider == "openai-codex")) {
            builder.set_cost_multiplier(model.id == "gpt-5.5" ? 2.5 : 2.0);
        }
    }

    std::string missing_credential_text() const override {
        return fmt::format("no API key for provider {}", call_->model.provider);
    }

    // Returns the request, or a string holding the error text when the URL, the account or a model
    // header cannot be used.
    std::variant<PreparedRequest, std::string> prepare(const std::string& secret) override {
        // Works on a copy because the base URL can depend on the secret; the call's own model
        // stays as it was.
        model::Model model = call_->model;
        model.base_url = provider_base_url(model, secret);
        UrlResult url = response_url(model);
        if (!url.url) return std::move(url.error);
        std::optional<std::string> account;
        if (dialect_ == Dialect::Codex) {
            account = auth::openai_codex::decode_jwt_account_id(secret);
            // A token without an account ID is fatal only for this provider. Others using the
            // Codex dialect go on, and the account header is left out.
            if (!account && model.provider == "openai-codex") {
                return std::string("OpenAI Codex access token has no account ID");
            }
        }

        PreparedRequest r;
        // Must be copied before the move into r.url below, which leaves the source string
        // unspecified.
        url_ = *url.url;
        secret_ = secret;
        account_ = account.value_or("");
        ws_model_ = model;
        r.url = std::move(*url.url);
        // With a request memo, the run's one body buffer, grown as the
        // conversation grows; the transfer holds it, no copy.
        r.kept_body = request_body(call_->model, call_->context, call_->options);
        auto& h = r.headers;
        h.push_back({"content-type", "application/json"});
        if (auto bad = append_model_headers(h, model)) return std::move(*bad);
        const auto& options = call_->options;
        // Azure takes the key in its own api-key header unless the credential is marked as a
        // bearer token; the other dialects use authorization.
        const bool bearer = dialect_ != Dialect::Azure || (options.credential && options.credential->bearer);
        if (bearer) {
            h.push_back({"authorization", "Bearer " + secret});
        } else {
            h.push_back({"api-key", secret});
        }
        if (dialect_ == Dialect::Codex) {
            h.push_back({"originator", "ralo"});
            h.push_back({"user-agent", "ralo/0.0.35"});
            h.push_back({"OpenAI-Beta", "responses=experimental"});
            h.push_back({"accept", "text/event-stream"});
            if (account) h.push_back({"chatgpt-account-id", *account});
            if (options.session_id) {
                h.push_back({"session-id", *options.session_id});
                h.push_back({"x-client-request-id", *options.session_id});
            }
        }
        apply_provider_headers(h, model, call_->context, options);
        return r;
    }

    // WebSocket first where the endpoint offers it; back to the POST only
    // while nothing of the call has reached the caller.
    ralo_runtime::Task<bool> other_transport(PartialBuilder& builder) override {
        const auto& options = call_->options;
        if (dialect_ == Dialect::Compatible || options.transport == stream::Transport::Sse) co_return false;
        std::optional<SocketCacheKey> key;
        // Without a session ID there is no key: the socket is still tried, but a fallback is
        // neither looked up nor remembered.
        if (options.session_id) {
            key = socket_cache_key(*options.session_id, url_, secret_);
            if (co_await in_fallback_set(*key)) co_return false;
        }
        // The socket's continuation sends the body's items as values; the
        // whole body is built only when the ledger cannot say what is new.
        SocketRequest request(call_->model, call_->context, options);
        // Kept apart from state_, so items from a failed socket attempt cannot mix with those of
        // the POST.
        DecodeState state;
        auto result = co_await stream_websocket(socket_cache(), url_, secret_, account_, ws_model_, request, options,
                                                builder, state);
        if (auto* reason = std::get_if<types::StopReason>(&result)) {
            std::move(builder).finish(*reason, call_->model);
            co_return true;
        }
        auto& f = std::get<WebSocketFailure>(result);
        if (f.aborted) {
            std::move(builder).fail(std::move(f.message), true, call_->model);
            co_return true;
        }
        // Once the builder has started, a second transport would repeat output, so the failure is
        // reported instead. The remembered key makes later calls with the same session, URL and
        // secret skip the socket.
        if (f.fallback && !builder.started()) {
            if (key) co_await add_to_fallback_set(*key);
            co_return false;
        }
        // Set before fail, which consumes the builder and ends the message.
        builder.message().transient_failure = f.transient;
        std::move(builder).fail(redact_secret(fmt::format("WebSocket stream failed: {}", f.message), secret_), false,
                                call_->model);
        co_return true;
    }

    void accepted(PartialBuilder&) override { state_ = DecodeState{}; }

    StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) override {
        Outcome o = handle_event(event, builder, state_);
        switch (o.kind) {
            case Outcome::Kind::Continue:
                return StepAnswer::next();
            case Outcome::Kind::Done:
                return StepAnswer::finish(o.reason);
            case Outcome::Kind::Failed:
                // Leaves the switch for the failure return below, which also gives the function a
                // return value on every path.
                break;
        }
        return StepAnswer::fail(std::move(o.text));
    }

    // Reached without a finishing event, so the call fails, marked as transient.
    void end_of_body(PartialBuilder builder) override {
        std::move(builder).fail_transient("response stream ended before completion", call_->model);
    }

    // A last event without its blank line (a body cut short after its
    // final "response.completed") still counts.
    bool flush_at_end() const override { return true; }

private:
    stream::CallRef call_;
    Dialect dialect_;
    DecodeState state_;
    std::string url_;
    std::string secret_;
    // Empty when the token gave no account ID or the dialect is not Codex.
    std::string account_;
    // The copy with the resolved base URL, used for the socket; finish and fail are given
    // call_->model instead.
    model::Model ws_model_;
};

}  // namespace

// Codex and Azure are known by the api name alone, whereas OpenAi needs the provider to match too.
// Another provider with api "openai-responses" is therefore Compatible, which rules out the
// WebSocket.
Dialect dialect_of(const model::Model& model) {
    if (model.api == "openai-codex-responses") return Dialect::Codex;
    if (model.api == "azure-openai-responses") return Dialect::Azure;
    if (model.provider == "openai" && model.api == "openai-responses") return Dialect::OpenAi;
    return Dialect::Compatible;
}

ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    // The adapter takes its own reference to the call before the next line moves the parameter
    // away, so the two lines cannot be swapped or merged.
    auto adapter = std::make_shared<ResponsesAdapter>(call);
    co_await run_sse_exchange(std::move(call), std::move(sink), std::move(adapter));
}

}  // namespace ralo_ai::api::openai_responses
