#pragma once

// The engine's part in the host process's exit. The shared pool, the
// blocking pool and the HTTP driver run until the process ends, except on
// this path.

#include <chrono>

namespace ralo_runtime {

// For the host's exit path, once nothing will wait on the engine any more:
// kills the children started with `Command::kill_at_exit` (their process
// groups included), stops the shared pool, the blocking pool and the HTTP
// driver, waits until their threads are out of engine code, and reaps the
// killed children. Afterwards no engine code runs on them while the host
// tears down what they use (OpenSSL's exit handler, the interpreter): tasks
// still suspended are never resumed, and work started later never runs (a
// `block_on` would wait for ever). A thread still busy in one job at
// `grace` is left to it. False when something was left running; only the
// first call acts, and none from a pool thread.
bool stop_for_exit(std::chrono::milliseconds grace);

// True once `stop_for_exit` has begun: a child that ends from here on
// was ended by the host's exit, as a stop would have ended it.
bool exiting() noexcept;

// True in a child forked from a process whose engine had started (its
// shared pool made): the engine's threads, and the children, sessions and
// servers on record there, are its parent's. Nothing of the engine may run
// in such a child: its state may hold locks that threads which do not exist
// here took, and work queued to its pool would never run. A child forked
// before the engine's first use starts an engine of its own.
bool in_forked_child() noexcept;

}  // namespace ralo_runtime
