#pragma once

// Test helpers that write what a provider streams: server-sent events, an
// event-stream message, and JSON nested to a given depth.

#include "ralo_ai/aws/event_stream.hpp"
#include "ralo_runtime/tests/support/loopback_server.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ralo_ai::testing {

// {"a":{"a":...{"a":1}...}} with `levels` objects.
inline std::string nested_text(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}');
}

inline std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }

inline std::string named_sse(const std::string& name, const std::string& data) {
    return "event: " + name + "\n" + sse(data);
}

// A whole event-stream body in one chunk.
inline ralo_test::Reply sse_reply(const std::string& body) {
    ralo_test::Reply reply(200);
    reply.header("content-type", "text/event-stream").chunked().chunk(body);
    return reply;
}

// One event of a Bedrock event stream.
inline std::string bedrock_event(std::string_view type, const std::string& payload) {
    return ralo_ai::aws::encode_event_message(
        {{":event-type", std::string(type)}, {":content-type", "application/json"}, {":message-type", "event"}},
        payload);
}

// A whole Bedrock event stream (events of `bedrock_event`) in one chunk.
inline ralo_test::Reply bedrock_reply(const std::string& events) {
    ralo_test::Reply reply(200);
    reply.header("content-type", "application/vnd.amazon.eventstream").chunked().chunk(events);
    return reply;
}

}  // namespace ralo_ai::testing
