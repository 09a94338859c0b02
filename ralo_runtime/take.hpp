#pragma once

// The one decision about work a caller may give up: the work takes effect
// (it stores, changes, sends or starts something), or its caller withdraws
// it first. Whichever asks first decides, once, and the other learns the
// answer; so a caller told that its work was withdrawn can count on it
// leaving no trace, and a caller told that it was taken can count on its
// effect. The work asks at the one point where it takes effect, right
// before it does; copies share the decision.

#include <atomic>
#include <cstdint>
#include <memory>

namespace ralo_runtime {

class Take {
public:
    // What a caller giving the work up learns.
    enum class Answer : std::uint8_t {
        Withdrawn,  // the work never takes effect
        Taken,      // the work has taken effect, and goes on
        Ended,      // the work took effect and has ended
    };

    Take() : state_(std::make_shared<std::atomic<std::uint8_t>>(kOpen)) {}

    // The work: true when it may take effect now (or had already), false
    // when its caller withdrew it first.
    bool take() const noexcept { return decide(kOpen, kTaken) != kWithdrawn; }
    // The work that took effect has ended.
    void ended() const noexcept { (void)decide(kTaken, kEnded); }
    // The caller: withdraws the work unless it took effect first.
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

}  // namespace ralo_runtime
