// Every public header of the async kit compiles on its own.
#include "ralo_runtime/async_mutex.hpp"
#include "ralo_runtime/bounded.hpp"
#include "ralo_runtime/broadcast.hpp"
#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/channel.hpp"
#include "ralo_runtime/runtime.hpp"
#include "ralo_runtime/semaphore.hpp"
#include "ralo_runtime/task.hpp"
#include "ralo_runtime/watch.hpp"

#include <gtest/gtest.h>

namespace ralo_runtime {
namespace {

Task<int> add(int a, int b) { co_return a + b; }

TEST(KitRuntime, BlockOnReturnsTheValue) { EXPECT_EQ(block_on(add(2, 3)), 5); }

}  // namespace

// Instantiate the templates once so that header errors show up here.
template class BoundedRunner<int>;
template class BroadcastSender<int>;
template class BroadcastReceiver<int>;
template class WatchSender<int>;
template class WatchReceiver<int>;
template class Sender<int>;
template class Receiver<int>;
template class JoinHandle<int>;
template class JoinHandle<void>;

}  // namespace ralo_runtime
