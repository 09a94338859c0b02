#pragma once

// Who owns a file, as a user namespace shows it. A namespace (a rootless
// container, a sandbox) maps some ids of the system outside it to its own;
// every owner it does not map, root of the system outside among them,
// shows as one id, the overflow uid, so such owners cannot be told apart.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ralo_coding::id_map {

class IdMap {
public:
    // The process's own namespace, read from the system at each call
    // (callers keep the value for the judgements of one look).
    static IdMap current();

    // Whether `uid`, as this process sees it, stands for an owner the
    // namespace does not map: it is the overflow uid and no range of the
    // map holds it.
    bool unmapped(uid_t uid) const noexcept;

private:
    bool known_ = false;
    uid_t overflow_ = 0;
    // Ranges of ids inside the namespace: first id and count.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mapped_;
};

namespace testing {

// Test-only seam: where the map and the overflow uid are read from
// (the system's "/proc/self/uid_map" and "/proc/sys/kernel/overflowuid").
void set_sources(std::string uid_map, std::string overflow_uid);
void reset();

}  // namespace testing

}  // namespace ralo_coding::id_map
