#pragma once

// The door of every model call: `stream_simple` returns the call's event
// stream at once and a task of its own dispatches the call by the model's
// api id to one adapter, which ends it with exactly one terminal event.
// A failed or cancelled call never throws: it is the stream's error event.

#include "ralo_ai/event.hpp"
#include "ralo_ai/model.hpp"
#include "ralo_ai/stream_options.hpp"
#include "ralo_ai/types.hpp"

#include "ralo_runtime/http.hpp"
#include "ralo_runtime/task.hpp"

#include <functional>

namespace ralo_ai::stream {

// The default stream function. Copies its arguments (the copy's token is the
// caller's token), starts the call's task on the shared runtime and returns.
event::EventStream stream_simple(const model::Model& model, const types::Context& context,
                                 const StreamOptions& options);

// The body of a call's task: maps the thinking level, refuses unfilled
// base-URL placeholders and awaits the adapter of the api id ("unsupported
// api: {}" for an unknown one).
ralo_runtime::Task<void> dispatch(std::shared_ptr<Call> call, event::EventSink sink);

// Makes sure the process-wide TLS crypto provider is in place; idempotent
// and safe from any thread.
void ensure_tls_crypto_provider();

// The shared HTTP client of model calls and token requests (30-second
// connect timeout, 90-second idle pool, no other limit).
ralo_runtime::HttpClient http_client();

}  // namespace ralo_ai::stream
