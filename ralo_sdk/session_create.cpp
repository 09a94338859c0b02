#include "ralo_sdk/event_json.hpp"
#include "ralo_sdk/session.hpp"

#include "ralo_runtime/http_preload.hpp"

namespace ralo_sdk::session {

std::shared_ptr<Session> Session::create(const options::SessionOptions& options) {
    // A session's first prompt goes to a model over HTTP.
    ralo_runtime::preload_http_library();
    const BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return o.build(std::move(listener));
    };
    return create_with(options, build, [](const SessionEvent& e) { return events::session_event_json(e); });
}

}  // namespace ralo_sdk::session
