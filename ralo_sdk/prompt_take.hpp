#pragma once

// The one decision about a prompt accepted for a run: its run takes it into
// the conversation, or its caller withdraws it first. Whichever asks first
// decides, once, and the other learns the answer; so a caller told that
// its prompt was withdrawn can count on the model never getting it, and a
// caller told that it was taken can count on its run having it.

#include <atomic>
#include <cstdint>
#include <memory>

namespace ralo_sdk::session {

class PromptTake {
public:
    // What a caller giving the prompt up learns.
    enum class Answer : std::uint8_t {
        Withdrawn,  // its run never takes it
        Taken,      // its run has it, and goes on
        Ended,      // its run had it and has ended
    };

    PromptTake() : state_(std::make_shared<std::atomic<std::uint8_t>>(kOpen)) {}

    // The run: true when the prompt is its own now (or was already), false
    // when the caller withdrew it first.
    bool take() const noexcept { return decide(kOpen, kTaken) != kWithdrawn; }
    // The run that took the prompt has ended.
    void ended() const noexcept { (void)decide(kTaken, kEnded); }
    // The caller: withdraws the prompt unless its run took it first.
    Answer withdraw() const noexcept {
        switch (decide(kOpen, kWithdrawn)) {
            case kTaken:
                return Answer::Taken;
            case kEnded:
                return Answer::Ended;
            default:
                return Answer::Withdrawn;
        }
    }

private:
    static constexpr std::uint8_t kOpen = 0;
    static constexpr std::uint8_t kTaken = 1;
    static constexpr std::uint8_t kWithdrawn = 2;
    static constexpr std::uint8_t kEnded = 3;

    // Moves `from` to `to`; the state after the call.
    std::uint8_t decide(std::uint8_t from, std::uint8_t to) const noexcept {
        std::uint8_t seen = from;
        if (state_->compare_exchange_strong(seen, to, std::memory_order_acq_rel)) return to;
        return seen;
    }

    std::shared_ptr<std::atomic<std::uint8_t>> state_;  // shared by every copy
};

}  // namespace ralo_sdk::session
