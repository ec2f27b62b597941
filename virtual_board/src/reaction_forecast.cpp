#include "reaction_forecast.h"

namespace vboard {

void ReactionForecast::NoteStretch(Nanos began, bool onTick, std::uint64_t calls)
{
    // Only two stretches in a row that both began at a tick compare: after
    // another event the program may well do something else.
    const bool reacted = onTick && lastCalls_ && *lastCalls_ != calls;
    lastCalls_ = onTick ? std::optional<std::uint64_t>(calls) : std::nullopt;
    if (!reacted) {
        return;
    }
    if (!lastReaction_ || began - *lastReaction_ > kActionGap) {
        if (lastAction_) {
            period_ = began - *lastAction_;
        }
        lastAction_ = began;
    }
    lastReaction_ = began;
}

}  // namespace vboard
