#include "ralo_ai/api/anthropic.hpp"

#include "ralo_ai/api/request.hpp"
#include "ralo_ai/auth/queries.hpp"

#include "ralo_runtime/json/write.hpp"

#include <fmt/format.h>

namespace ralo_ai::api::anthropic {
namespace {

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

class AnthropicAdapter final : public SseAdapter {
public:
    explicit AnthropicAdapter(stream::CallRef call) : call_(std::move(call)) {}

    // The exchange keeps the builder in place until the call ends, so
    // preparation can still mark the message.
    void adjust(PartialBuilder& builder) override { builder_ = &builder; }

    std::string missing_credential_text() const override {
        return fmt::format("no API key for provider {} (set ANTHROPIC_API_KEY or use /login)", call_->model.provider);
    }

    std::variant<PreparedRequest, std::string> prepare(const std::string& secret) override {
        const auto& model = call_->model;
        const auto& options = call_->options;
        PreparedRequest r;
        r.kept_body = request_body(model, call_->context, options);
        if (model.compat && model.compat->supports_mid_convo_effort.value_or(false) && builder_ != nullptr) {
            builder_->message().provider_thinking_level = adaptive_effort(model, options.thinking_level);
        }
        // A stored (or ANTHROPIC_OAUTH_TOKEN) sign-in token of Anthropic
        // itself is not an API key: it goes as a bearer token and the
        // request announces the OAuth beta.
        const bool oauth = model.provider == "anthropic" && auth::is_oauth_access_token(model.provider, secret);
        const bool bearer = oauth || model.provider == "github-copilot" ||
                            auth::is_bearer_access_token(model.provider, secret);
        std::vector<std::string> betas = beta_features(model, options.fast_mode);
        if (oauth) betas.emplace_back(kOAuthBeta);

        r.url = api_url(provider_base_url(model, secret), "/v1/messages");
        r.headers.push_back({"anthropic-version", "2023-06-01"});
        r.headers.push_back({"content-type", "application/json"});
        if (!betas.empty()) r.headers.push_back({"anthropic-beta", join_names(betas)});
        if (bearer) {
            r.headers.push_back({"authorization", "Bearer " + secret});
        } else {
            r.headers.push_back({"x-api-key", secret});
        }
        if (auto bad = append_model_headers(r.headers, model)) return std::move(*bad);
        apply_provider_headers(r.headers, model, call_->context, options);
        return r;
    }

    void accepted(PartialBuilder&) override { state_ = DecodeState{}; }

    StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) override {
        return handle_event(event, builder, state_);
    }

    // message_stop finishes the call before this. A body that ends after
    // the message_delta with the stop reason is whole all the same; one that
    // ends before it was cut short, perhaps inside a call's arguments, so
    // nothing of the reply may run.
    void end_of_body(PartialBuilder builder) override {
        if (state_.stop_received) {
            std::move(builder).finish(state_.stop_reason, call_->model);
        } else {
            std::move(builder).fail_transient("Messages stream ended before message_stop", call_->model);
        }
    }

private:
    stream::CallRef call_;
    PartialBuilder* builder_ = nullptr;
    DecodeState state_;
};

}  // namespace

std::shared_ptr<SseAdapter> make_adapter(stream::CallRef call) {
    return std::make_shared<AnthropicAdapter>(std::move(call));
}

ralo_runtime::Task<void> stream(stream::CallRef call, event::EventSink sink) {
    auto adapter = make_adapter(call);
    co_await run_sse_exchange(std::move(call), std::move(sink), std::move(adapter));
}

}  // namespace ralo_ai::api::anthropic
