/*
 * Opens a session by handing `create_with` two callbacks: one builds from the options with a
 * listener, the other turns events into JSON.
 */
#include "ralo_sdk/event_json.hpp"
#include "ralo_sdk/session.hpp"

namespace ralo_sdk::session {

std::shared_ptr<Session> Session::create(const options::SessionOptions& options) {
    const BuildFn build = [](const options::SessionOptions& o, SessionEventListener listener) {
        return o.build(std::move(listener));
    };
    return create_with(options, build, [](const SessionEvent& e) { return events::session_event_json(e); });
}

}  // namespace ralo_sdk::session
