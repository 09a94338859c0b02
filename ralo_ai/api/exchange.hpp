#pragma once

// The streamed POST that the server-sent-event adapters share: build the
// call's builder, check the credential, send while watching the token,
// check the status, then cut the body into events for the adapter, again
// while watching the token. Each adapter supplies the hooks.

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/event.hpp"
#include "ralo_ai/sse.hpp"
#include "ralo_ai/stream_options.hpp"

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/task.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ralo_ai::api {

// Bounds on what an unfinished part of the body may hold: a line without
// its line feed, and everything received since the last complete event.
// Past either the call fails, so a server cannot grow memory without end.
inline constexpr std::size_t kMaxSseLine = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSseEvent = 64 * 1024 * 1024;

// What an adapter's event step asks for.
struct StepAnswer {
    enum class Kind { Continue, Finish, Fail, End };
    Kind kind = Kind::Continue;
    types::StopReason reason;  // Finish
    std::string text;          // Fail

    static StepAnswer next() { return {}; }
    static StepAnswer finish(types::StopReason r) { return {Kind::Finish, r, {}}; }
    static StepAnswer fail(std::string t) { return {Kind::Fail, {}, std::move(t)}; }
    // The stream is complete: run the adapter's end-of-body step now.
    static StepAnswer end() { return {Kind::End, {}, {}}; }
};

struct PreparedRequest {
    std::string url;
    ralo_runtime::Headers headers;  // sent in this order
    std::string body;               // compact JSON
    // Instead of `body`: one the adapter builds in a buffer it keeps
    // from call to call (held, unchanged, until the transfer ends).
    std::shared_ptr<const std::string> kept_body;
};

// The hooks of one adapter for one call.
class SseAdapter {
public:
    virtual ~SseAdapter() = default;
    // Before the credential check.
    virtual void adjust(PartialBuilder&) {}
    virtual std::string missing_credential_text() const = 0;
    // The request, or an error text that ends the call before sending.
    virtual std::variant<PreparedRequest, std::string> prepare(const std::string& secret) = 0;
    // The server accepted the request: the start rule if the adapter wants
    // it, and a fresh decode state.
    virtual void accepted(PartialBuilder& builder) = 0;
    // After prepare succeeded: a chance to carry the call over another
    // transport first. True when that ended the call (the builder is then
    // consumed); false to go on with the POST.
    virtual ralo_runtime::Task<bool> other_transport(PartialBuilder&) { co_return false; }
    virtual StepAnswer on_event(const sse::SseEvent& event, PartialBuilder& builder) = 0;
    // The body ended (or an event step answered End): finish or fail.
    virtual void end_of_body(PartialBuilder builder) = 0;
    // The words before the transport's text when reading the body fails.
    virtual std::string_view read_failure_prefix() const { return "stream error"; }
    // Whether the event still missing its blank line when the body ends is
    // handed to the adapter before end_of_body (otherwise it is lost).
    virtual bool flush_at_end() const { return false; }
};

// Cuts body chunks into events within the bounds above and hands each to
// the adapter; the events of a chunk after a final answer are dropped. An
// event still without its blank line is delivered only by `finish`.
class SseBodyReader {
public:
    StepAnswer feed(std::string_view chunk, SseAdapter& adapter, PartialBuilder& builder);
    // Ends the input: the pending event, if any, goes to the adapter.
    StepAnswer finish(SseAdapter& adapter, PartialBuilder& builder);

private:
    sse::SseParser parser_;
    std::size_t open_line_ = 0;
    std::size_t since_event_ = 0;
};

// Carries out an answer other than Continue; the builder is then consumed.
void conclude(StepAnswer answer, PartialBuilder& builder, SseAdapter& adapter, const model::Model& model);

// Runs the whole exchange of one call; ends it with exactly one terminal
// event and never throws.
ralo_runtime::Task<void> run_sse_exchange(stream::CallRef call, event::EventSink sink,
                                          std::shared_ptr<SseAdapter> adapter);

}  // namespace ralo_ai::api
