#pragma once

namespace ralo_runtime::detail {

// Starts the runtime's workers and the blocking pool's first thread now
// rather than at their first jobs.
void start_threads();

}  // namespace ralo_runtime::detail
