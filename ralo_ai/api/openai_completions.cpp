/*
 * Runs one chat-completions call by plugging an adapter into the shared SSE exchange. The adapter
 * builds the request in prepare, passes each event's data to handle_chunk and leaves the closing
 * to finish. The compat settings are worked out once, at construction, and serve both the request
 * body and the closing step. The decode state lives in the adapter, from accepted to end_of_body.
 */
#include "ralo_ai/api/openai_completions.hpp"

#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/api/request.hpp"
#include "ralo_ai/request_memo.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

namespace ralo_ai::api::openai_completions {
namespace {

class CompletionsAdapter final : public SseAdapter {
public:
    // compat_ reads call_->model, not the moved-from parameter, so call_ has to stay declared
    // before compat_: members are initialised in declaration order.
    explicit CompletionsAdapter(stream::CallRef call) : call_(std::move(call)), compat_(detect_compat(call_->model)) {}

    void adjust(PartialBuilder& builder) override {
        const auto& model = call_->model;
        const auto& provider = builder.message().provider;
        if (call_->options.fast_mode && model.supports_fast_mode() &&
            (provider == "openai" || provider == "openai-codex")) {
            builder.set_cost_multiplier(builder.message().model == "gpt-5.5" ? 2.5 : 2.0);
        }
    }

    std::string missing_credential_text() const override {
        return fmt::format("no API key for provider {}", call_->model.provider);
    }

    std::variant<PreparedRequest, std::string> prepare(const std::string& secret) override {
        const auto& model = call_->model;
        PreparedRequest r;
        // With a request memo, the run's one body buffer, grown as the
        // conversation grows; the transfer holds it, no copy.
        r.kept_body = request_body(model, call_->context, call_->options, compat_);
        r.url = api_url(provider_base_url(model, secret), "/chat/completions");
        r.headers.push_back({"authorization", "Bearer " + secret});
        r.headers.push_back({"content-type", "application/json"});
        // A returned text is the error for the model's headers and takes the variant's string
        // side, so no request is prepared.
        if (auto bad = append_model_headers(r.headers, model)) return std::move(*bad);
        apply_provider_headers(r.headers, model, call_->context, call_->options);
        return r;
    }

    void accepted(PartialBuilder& builder) override {
        builder.start();
        // Starts from an empty state, so block indexes of an earlier response cannot be used with
        // this one's content.
        state_ = DecodeState{};
    }

    StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) override {
        if (event.data == "[DONE]") return StepAnswer::end();
        if (auto error = handle_chunk(event.data, builder, state_)) return StepAnswer::fail(std::move(*error));
        return StepAnswer::next();
    }

    void end_of_body(PartialBuilder builder) override {
        finish(std::move(builder), std::move(state_), call_->model, compat_.supports_finish_reason);
    }

private:
    stream::CallRef call_;
    DetectedCompat compat_;
    DecodeState state_;
};

}  // namespace

std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call) {
    return std::make_shared<CompletionsAdapter>(std::move(call));
}

ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    // Takes a copy of the reference, because call itself is moved into the exchange on the next
    // line.
    auto adapter = make_adapter(call);
    co_await run_sse_exchange(std::move(call), std::move(sink), std::move(adapter));
}

}  // namespace ralo_ai::api::openai_completions
