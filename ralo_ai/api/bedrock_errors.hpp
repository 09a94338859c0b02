#pragma once

// Bedrock's refusals in its own words: the exception's name and message,
// from a refused HTTP answer or from an exception inside the event stream,
// and whether the same call may pass when made again.

#include "ralo_ai/aws/event_stream.hpp"

#include "ralo_runtime/http_headers.hpp"
#include "ralo_runtime/secret_mask.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ralo_ai::api::bedrock {

struct ServiceError {
    std::string text;      // "{name}: {message}", or the one that is known
    bool passing = false;  // worth the same call again
};

// Whether the exception named `name` passes: throttling, unavailability,
// the service's own fault, the model timing out, not ready yet, failing
// while it ran, or its stream breaking. The name's first letter may be
// either case (the stream writes "throttlingException", the HTTP answer
// "ThrottlingException"). A request the service does not take, access
// denied or a model not found fail the same way every time.
bool passing_exception(std::string_view name);

// A refused answer: the name from the "x-amzn-ErrorType" header (the part
// before ":"), else the body's "__type" (the part after "#"); the message
// from the body's "message" or "Message", else the body itself (shortened);
// the status's text when neither is there. Passing by the name, or by the
// status (408, 424, 429, 5xx) when no name is given. What the service says
// shows nothing `hidden` knows, hidden before it is shortened.
ServiceError http_service_error(std::uint16_t status, const ralo_runtime::Headers& headers, std::string_view body,
                                const ralo_runtime::SecretMask& hidden = {});

// An exception (":exception-type" and the payload's "message") or an error
// (":error-code" and ":error-message") inside the stream.
ServiceError stream_service_error(const aws::EventMessage& message, const ralo_runtime::SecretMask& hidden = {});

}  // namespace ralo_ai::api::bedrock
