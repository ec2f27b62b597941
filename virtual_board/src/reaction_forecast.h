// When a program that waits for the millisecond counter will next act. Between
// its actions such a program polls the same loop after every tick, the same
// number of service calls each time; a tick after which it makes a different
// number of calls is one it reacted to. A program that acts at a steady
// rhythm (a blinking LED, a frame every 500 ms) is expected to act again one
// period after its last action, so a realtime board that sleeps through the
// ticks can wake right then and the action reaches the host on time.
#pragma once

#include <cstdint>
#include <optional>

#include "sim_core/nanos.h"

namespace vboard {

class ReactionForecast {
public:
    using Nanos = simcore::Nanos;

    // Reactions closer together than this belong to one action.
    static constexpr Nanos kActionGap = 20 * simcore::kNanosPerMilli;

    // The program went idle again after `calls` service calls since it last
    // did; that stretch began at board time `began`, at a tick if `onTick`.
    void NoteStretch(Nanos began, bool onTick, std::uint64_t calls);
    // The board time at which the program is expected to act next: one
    // period after its last action, once it has shown a period.
    std::optional<Nanos> NextAction() const
    {
        if (!lastAction_ || !period_) {
            return std::nullopt;
        }
        return *lastAction_ + *period_;
    }
    // Whether the program reacted to a tick in the `span` before `now`.
    bool ReactedWithin(Nanos now, Nanos span) const { return lastReaction_ && now - *lastReaction_ <= span; }

private:
    std::optional<std::uint64_t> lastCalls_;  // calls of the last stretch that began at a tick
    std::optional<Nanos> lastReaction_;
    std::optional<Nanos> lastAction_;  // the first reaction of the last action
    std::optional<Nanos> period_;      // between the last two actions
};

}  // namespace vboard
