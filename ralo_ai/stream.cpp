#include "ralo_ai/stream.hpp"

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/anthropic.hpp"
#include "ralo_ai/api/bedrock.hpp"
#include "ralo_ai/api/cursor_run.hpp"
#include "ralo_ai/api/google.hpp"
#include "ralo_ai/api/openai_completions.hpp"
#include "ralo_ai/api/openai_responses.hpp"
#include "ralo_ai/api/request_context.hpp"
#include "ralo_ai/api/vesk_messages.hpp"
#include "ralo_ai/request_memo.hpp"

#include "ralo_runtime/openssl_init.hpp"
#include "ralo_runtime/runtime.hpp"

#include <fmt/format.h>
#include <openssl/provider.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ralo_ai::stream {
namespace {

struct Placeholder {
    std::string_view text;
    std::string_view message;
};

constexpr Placeholder kPlaceholders[] = {
    {"{DATABRICKS_HOST}",
     "the selected Databricks model has no workspace URL. Set DATABRICKS_HOST to an HTTP or HTTPS workspace root, "
     "or run `ralo login databricks-unity-gateway --base-url URL`"},
    {"{SNOWFLAKE_CORTEX_BASE_URL}",
     "the selected Snowflake model has no account URL. Set SNOWFLAKE_CORTEX_BASE_URL to an HTTP or HTTPS Cortex or "
     "AI Gateway root, or run `ralo login snowflake-cortex --base-url URL`"},
};

void fail_call(const model::Model& model, event::EventSink sink, std::string text) {
    api::PartialBuilder builder(model, std::move(sink));
    std::move(builder).fail(std::move(text), false, model);
}

// A parked run serves the call when one waits for it; otherwise a new run
// starts. A run's failure before its first event is reported here.
ralo_runtime::Task<void> cursor_call(std::shared_ptr<Call> call, event::EventSink sink) {
    const model::Model& model = call->model;
    if (auto parked = api::cursor::take_resume(call->context, call->options)) {
        if (!parked->send(api::cursor::Resume{call->context, call->options, sink})) {
            // A run that stopped waiting because this very call was cancelled
            // reports the cancellation, like any cancelled Cursor call.
            if (call->options.cancel_token.is_cancelled()) {
                api::PartialBuilder builder(model, std::move(sink));
                std::move(builder).fail("Cursor request failed: request cancelled", true, model);
            } else {
                fail_call(model, std::move(sink), "Cursor tool continuation ended before RALO returned its result");
            }
        }
        co_return;
    }
    if (!call->options.credential) {
        fail_call(model, std::move(sink),
                  "Cursor authentication is required. Run `ralo login cursor` or set CURSOR_ACCESS_TOKEN");
        co_return;
    }
    auto error = co_await api::cursor::run(model, call->context, call->options, sink, call->options.credential->secret);
    if (error) {
        api::PartialBuilder builder(model, std::move(sink));
        std::move(builder).fail(fmt::format("Cursor request failed: {}", error->chain()),
                                call->options.cancel_token.is_cancelled(), model);
    }
}

}  // namespace

void ensure_tls_crypto_provider() {
    static std::once_flag install;
    std::call_once(install, [] {
        ralo_runtime::init_openssl();
        // A provider some other component loaded stays the one used.
        if (OSSL_PROVIDER_available(nullptr, "default") == 0) (void)OSSL_PROVIDER_load(nullptr, "default");
        if (OSSL_PROVIDER_available(nullptr, "default") == 0) {
            std::fputs("fatal: the TLS crypto provider could not be installed\n", stderr);
            std::abort();
        }
    });
}

ralo_runtime::HttpClient http_client() {
    ensure_tls_crypto_provider();
    return ralo_runtime::http_client();
}

ralo_runtime::Task<void> dispatch(std::shared_ptr<Call> call, event::EventSink sink) {
    call->options.thinking_level = call->model.map_thinking_level(call->options.thinking_level);
    // Whatever an adapter makes of a server's words, the call's failure
    // shows none of the secrets the call sent.
    sink = sink.hiding(call_secrets(call->model, call->options));
    const model::Model& model = call->model;
    for (const auto& p : kPlaceholders) {
        if (model.base_url.find(p.text) != std::string::npos) {
            fail_call(model, std::move(sink), std::string(p.message));
            co_return;
        }
    }
    // Every adapter sends tool calls and results only in pairs, the provider
    // data of a reply only to where it came from, and call ids its API takes.
    api::FittingMemo* fitting = call->options.request_memo ? &call->options.request_memo->fitting() : nullptr;
    if (auto sent = api::request_context(call->context, model, fitting)) call->context = CallContext(std::move(*sent));
    const CallRef ref = call;
    // Every api routed here is listed in model::kApis, which the models file
    // is checked against.
    if (model.api == "openai-completions") {
        co_await api::openai_completions::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "openai-responses" || model.api == "openai-codex-responses" ||
        model.api == "azure-openai-responses") {
        co_await api::openai_responses::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "anthropic-messages") {
        co_await api::anthropic::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "google-generative-ai" || model.api == "google-vertex") {
        co_await api::google::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "vesk-messages") {
        co_await api::vesk_messages::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "bedrock-converse-stream") {
        co_await api::bedrock::stream(ref, std::move(sink));
        co_return;
    }
    if (model.api == "cursor-agent") {
        co_await cursor_call(call, std::move(sink));
        co_return;
    }
    fail_call(model, std::move(sink), fmt::format("unsupported api: {}", model.api));
}

event::EventStream stream_simple(const model::Model& model, const types::Context& context,
                                 const StreamOptions& options) {
    ensure_tls_crypto_provider();
    auto [sink, stream] = event::EventStream::channel();
    auto call = std::make_shared<Call>(Call{model, CallContext::of(context, options), options});
    // The caller reads the stream next.
    ralo_runtime::spawn_next(dispatch(std::move(call), std::move(sink)));
    return std::move(stream);
}

}  // namespace ralo_ai::stream
