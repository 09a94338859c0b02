#pragma once

// How many CPUs this process may run on: the calling thread's affinity mask
// (what taskset, cpusets and container CPU pins leave us), not the machine's
// CPU count. Pools sized by it keep idle workers from taking wake-ups on CPUs
// the process never gets.

namespace ralo_runtime {

// The CPUs in the calling thread's affinity mask; the machine's count when
// the mask cannot be read; 0 when neither is known.
unsigned available_parallelism() noexcept;

}  // namespace ralo_runtime
