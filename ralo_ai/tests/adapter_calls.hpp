#pragma once

// Test helpers shared by the adapter tests: a recorded body replayed into
// an adapter in pieces of a given size, a reader that cancels its call at
// the first delta, and the request headers of interest as "name: value".

#include "ralo_ai/api/builder.hpp"
#include "ralo_ai/api/exchange.hpp"
#include "ralo_ai/stream_options.hpp"
#include "stream_events.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace ralo_ai::testing {

// Splits `body` into pieces of `piece` bytes (the last may be shorter).
inline ralo_test::Reply sse_in_pieces(const std::string& body, std::size_t piece) {
    ralo_test::Reply reply(200);
    reply.header("content-type", "text/event-stream").chunked();
    for (std::size_t pos = 0; pos < body.size(); pos += piece) reply.chunk(body.substr(pos, piece));
    return reply;
}

// Replays `body` into a fresh adapter of `call` without a server, `piece`
// bytes at a time, then ends the body as the exchange does.
template <class MakeAdapter>
CallRecord replay_body(const stream::CallRef& call, MakeAdapter make_adapter, const std::string& body,
                       std::size_t piece) {
    auto [sink, events] = event::EventStream::channel();
    {
        api::PartialBuilder builder(call->model, std::move(sink));
        auto adapter = make_adapter(call);
        adapter->accepted(builder);
        api::SseBodyReader reader;
        api::StepAnswer answer;
        for (std::size_t pos = 0; pos < body.size() && answer.kind == api::StepAnswer::Kind::Continue; pos += piece) {
            answer = reader.feed(std::string_view(body).substr(pos, piece), *adapter, builder);
        }
        if (answer.kind == api::StepAnswer::Kind::Continue && adapter->flush_at_end()) {
            answer = reader.finish(*adapter, builder);
        }
        if (answer.kind == api::StepAnswer::Kind::Continue) answer = api::StepAnswer::end();
        api::conclude(std::move(answer), builder, *adapter, call->model);
    }
    return collect(std::move(events));
}

// Reads a call's events and cancels its token as soon as the first delta of
// any kind arrives; the call must then end with "Request aborted".
inline CallRecord read_cancelling_at_first_delta(event::EventStream stream, ralo_runtime::CancellationToken token) {
    return ralo_runtime::block_on(
        [](event::EventStream s, ralo_runtime::CancellationToken t) -> ralo_runtime::Task<CallRecord> {
            CallRecord r;
            while (auto e = co_await s.next()) {
                r.lines.push_back(describe_event(*e));
                if (r.lines.back().find("_delta ") != std::string::npos) t.cancel();
                if (const auto* m = e->terminal_message()) r.final = *m;
            }
            co_return r;
        }(std::move(stream), std::move(token)));
}

// The request's headers whose names are in `names`, in the order sent.
inline std::vector<std::string> headers_named(const ralo_test::RecordedRequest& request,
                                              const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& [name, value] : request.headers) {
        if (names.count(name) != 0) out.push_back(name + ": " + value);
    }
    return out;
}

}  // namespace ralo_ai::testing
