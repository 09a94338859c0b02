#pragma once

// What a look through /proc tells about other processes: which process
// groups have a member that still runs, and who holds a pipe open.

#include <sys/types.h>

#include <vector>

namespace ralo_runtime::detail {

// The group ids of the processes running now that are no zombie, sorted,
// each once. A zombie keeps its group in being for the kernel until someone
// reaps it — for ever in a host that inherits orphans and never waits for
// them — yet nothing in such a group can fork or run any more. Walks /proc:
// a blocking call.
std::vector<pid_t> live_group_ids();

// The processes other than this one with a descriptor open on the pipe
// whose inode is `inode`, sorted, as far as this process may look at their
// descriptors. Walks /proc: a blocking call.
std::vector<pid_t> pipe_holders(ino_t inode);

}  // namespace ralo_runtime::detail
