#include "ralo_ai/api/exchange.hpp"

#include "ralo_ai/api/http_error.hpp"
#include "ralo_ai/api/stream_answer.hpp"
#include "ralo_ai/stream.hpp"

#include "ralo_runtime/error.hpp"
#include "ralo_runtime/http.hpp"
#include "ralo_runtime/sent_secrets.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ralo_ai::api {

namespace exchange_detail {

// Hands each event to the adapter as the parser completes it, until an
// answer other than Continue; the events after that one are dropped.
class Deliver final : public sse::SseSink {
public:
    Deliver(SseAdapter& adapter, PartialBuilder& builder) : adapter_(adapter), builder_(builder) {}

    void on_event(const sse::SseEvent& event) override {
        ++events;
        if (answer.kind == StepAnswer::Kind::Continue) answer = adapter_.on_event(event, builder_);
    }

    StepAnswer answer;
    std::size_t events = 0;

private:
    SseAdapter& adapter_;
    PartialBuilder& builder_;
};

}  // namespace exchange_detail

StepAnswer SseBodyReader::feed(std::string_view chunk, SseAdapter& adapter, PartialBuilder& builder) {
    const void* lf = chunk.empty() ? nullptr : ::memrchr(chunk.data(), '\n', chunk.size());
    if (lf == nullptr) {
        open_line_ += chunk.size();
    } else {
        open_line_ = chunk.size() - (static_cast<const char*>(lf) - chunk.data()) - 1;
    }
    if (open_line_ > kMaxSseLine) {
        return StepAnswer::fail("stream error: server-sent event line longer than 16 MiB");
    }
    exchange_detail::Deliver deliver(adapter, builder);
    parser_.feed(chunk, deliver);
    // With no event delivered nothing was answered, so the bound below is
    // checked before any step as it was.
    since_event_ = deliver.events == 0 ? since_event_ + chunk.size() : open_line_;
    if (since_event_ > kMaxSseEvent) return StepAnswer::fail("stream error: server-sent event larger than 64 MiB");
    return std::move(deliver.answer);
}

StepAnswer SseBodyReader::finish(SseAdapter& adapter, PartialBuilder& builder) {
    exchange_detail::Deliver deliver(adapter, builder);
    parser_.finish(deliver);
    return std::move(deliver.answer);
}

void conclude(StepAnswer answer, PartialBuilder& builder, SseAdapter& adapter, const model::Model& model) {
    switch (answer.kind) {
        case StepAnswer::Kind::Continue:
            return;
        case StepAnswer::Kind::Finish:
            std::move(builder).finish(answer.reason, model);
            return;
        case StepAnswer::Kind::Fail:
            std::move(builder).fail(std::move(answer.text), false, model);
            return;
        case StepAnswer::Kind::End:
            adapter.end_of_body(std::move(builder));
            return;
    }
}

namespace {

constexpr std::string_view kAborted = "Request aborted";

// Awaited in place by run_sse_exchange, whose frame owns the builder and the
// adapter for the whole wait, so the references stay valid.
ralo_runtime::Task<void> exchange(stream::CallRef call, PartialBuilder& builder, SseAdapter& adapter) {
    const model::Model& model = call->model;
    const stream::StreamOptions& options = call->options;
    const ralo_runtime::CancellationToken token = options.cancel_token;

    const std::optional<std::string> secret = stream::call_secret(options);
    // Every secret the request carries, not the key alone, hidden before a
    // text is shortened; what the request itself sends joins it below.
    ralo_runtime::SecretMask hidden = stream::call_secrets(model, options);
    if (!secret) {
        std::move(builder).fail(adapter.missing_credential_text(), false, model);
        co_return;
    }
    auto prepared = adapter.prepare(*secret);
    if (auto* text = std::get_if<std::string>(&prepared)) {
        std::move(builder).fail(std::move(*text), false, model);
        co_return;
    }
    if (co_await adapter.other_transport(builder)) co_return;
    auto& p = std::get<PreparedRequest>(prepared);
    const std::string url = p.url;
    ralo_runtime::Request request;
    request.method = "POST";
    request.url = std::move(p.url);
    request.headers = std::move(p.headers);
    if (p.kept_body) {
        request.body = std::move(p.kept_body);
    } else {
        request.body = std::move(p.body);
    }
    // Read off the request as it leaves, so that no source of a credential
    // (a token fetched for this call, a key in the URL) goes unhidden.
    hidden.add_all(ralo_runtime::sent_secrets(request.url, request.headers));
    builder.hide(hidden);

    std::optional<ralo_runtime::Response> response;
    try {
        response = co_await stream::http_client().send(std::move(request), token);
    } catch (const std::exception& e) {
        std::move(builder).fail(
            hidden.apply(fmt::format("request failed: {}", ralo_runtime::error_message(e))), false, model);
        co_return;
    }
    if (!response) {
        std::move(builder).fail(std::string(kAborted), true, model);
        co_return;
    }
    if (response->status() < 200 || response->status() > 299) {
        const auto status = response->status();
        const auto hint = retry_hint_ms(response->headers());
        auto text = co_await http_error(std::move(*response), token, hidden);
        if (!text) {
            std::move(builder).fail(std::string(kAborted), true, model);
        } else {
            builder.message().transient_failure = is_transient_status(status);
            builder.message().retry_after_ms = hint;
            std::move(builder).fail(std::move(*text), false, model);
        }
        co_return;
    }

    if (auto wrong = not_an_event_stream(response->headers(), "text/event-stream", url, hidden)) {
        std::move(builder).fail(hidden.apply(*wrong), false, model);
        co_return;
    }
    const bool empty_is_final = empty_answer_is_final(response->headers());

    adapter.accepted(builder);
    SseBodyReader reader;
    bool received = false;
    while (true) {
        std::optional<ralo_runtime::BodyChunk> chunk;
        try {
            chunk = co_await response->next_chunk(token);
        } catch (const std::exception& e) {
            // The connection broke inside the body: the reply was cut short.
            std::move(builder).fail_transient(hidden.apply(fmt::format("{}: {}", adapter.read_failure_prefix(),
                                                                       ralo_runtime::error_message(e))),
                                              model);
            co_return;
        }
        if (!chunk) {
            std::move(builder).fail(std::string(kAborted), true, model);
            co_return;
        }
        StepAnswer answer;
        if (chunk->end && !received && empty_is_final) {
            // Not a stream cut short: the server sent nothing, not even
            // the stream's content type.
            std::move(builder).fail(empty_answer_text(url, hidden), false, model);
            co_return;
        }
        received = received || !chunk->data.empty();
        if (chunk->end) {
            if (adapter.flush_at_end()) answer = reader.finish(adapter, builder);
            if (answer.kind == StepAnswer::Kind::Continue) answer = StepAnswer::end();
        } else {
            answer = reader.feed(chunk->data, adapter, builder);
        }
        if (answer.kind == StepAnswer::Kind::Fail) answer.text = hidden.apply(answer.text);
        if (answer.kind != StepAnswer::Kind::Continue) {
            conclude(std::move(answer), builder, adapter, model);
            co_return;
        }
    }
}

}  // namespace

ralo_runtime::Task<void> run_sse_exchange(stream::CallRef call, event::EventSink sink,
                                          std::shared_ptr<SseAdapter> adapter) {
    PartialBuilder builder(call->model, std::move(sink));
    std::string fault;
    try {
        adapter->adjust(builder);
        co_await exchange(call, builder, *adapter);
    } catch (const std::exception& e) {
        fault = ralo_runtime::error_message(e);
    } catch (...) {
        fault = "unknown failure";
    }
    // A fault that escaped an adapter still ends the call with one terminal
    // event (nothing is sent when the builder already ended it).
    if (builder.active()) {
        if (fault.empty()) fault = "adapter ended without a result";
        std::move(builder).fail(fmt::format("model call failed: {}", fault), false, call->model);
    }
}

}  // namespace ralo_ai::api
