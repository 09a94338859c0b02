#pragma once

// The work in progress that a session's stops reach besides its prompt runs:
// the direct shell commands' processes and the compactions that commands
// asked for. A piece joins when its command is asked, before the command's
// task has run a step, so a stop asked after the command reaches it however
// soon the stop comes; and it leaves once it has ended and stored what it
// stores, which is what `Session::close` waits for.

#include "ralo_runtime/cancel.hpp"
#include "ralo_runtime/task.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ralo_sdk::session {

class StopSet {
public:
    // Shell commands are what "abort_bash" stops; every kind is what
    // `abort` and `close` stop.
    enum class Kind : std::uint8_t { Shell, Other };

    struct State;

    // One piece's place in the set, held by the work for as long as it
    // runs. Dropping it takes the piece out (when no stop took it out
    // before) and marks it ended.
    class Entry {
    public:
        Entry(Entry&& other) noexcept = default;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

        // Cancelled by every stop of the piece's kind asked since it joined.
        const ralo_runtime::CancellationToken& token() const noexcept { return token_; }

    private:
        friend class StopSet;
        Entry(std::shared_ptr<State> state, std::uint64_t key, ralo_runtime::CancellationToken token,
              ralo_runtime::CancellationToken ended);
        void leave() noexcept;

        std::shared_ptr<State> state_;  // null once moved from
        std::uint64_t key_ = 0;
        ralo_runtime::CancellationToken token_;
        ralo_runtime::CancellationToken ended_;
    };

    StopSet();
    StopSet(const StopSet&) = delete;
    StopSet& operator=(const StopSet&) = delete;

    // Puts `token` in the set: every stop of `kind` from now on cancels it.
    Entry join(Kind kind, ralo_runtime::CancellationToken token);
    // Cancels every piece in the set (of every kind, or shell commands
    // only) and takes them out; answers their marks, each cancelled once
    // its piece has ended, and the marks of pieces earlier stops took out
    // that have not ended yet.
    std::vector<ralo_runtime::CancellationToken> stop(bool shell_only);

private:
    std::shared_ptr<State> state_;
};

// Ends once every mark is cancelled.
ralo_runtime::Task<void> all_cancelled(std::vector<ralo_runtime::CancellationToken> marks);

// Blocks the calling thread until every mark is cancelled, for at most
// `limit`; true when they all were. The marks are watched on the runtime,
// while the deadline is the calling thread's own, so the wait ends in time
// even when the runtime runs nothing any more (the host's exit). Never on a
// runtime worker, which the work it waits for may need.
bool wait_all_cancelled(std::vector<ralo_runtime::CancellationToken> marks, std::chrono::milliseconds limit);

}  // namespace ralo_sdk::session
